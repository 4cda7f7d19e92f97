#include "ORXCore/ORXToken.h"

#include <unistd.h>

#include <cassert>
#include <string>
#include <vector>

#include "ORXCommon/ORXOutlivingThreadLocal.h"

namespace ORX {

struct ORXToken::Entries {
  ORXSID user;
  std::set<ORXSID> groups;
  ORXEIDSet administeredEnvs;
};

namespace {

ORXSID unixSID(int kind, unsigned long id) {
  return ORXSID("S-1-22-" + std::to_string(kind) + "-" + std::to_string(id));
}

// The thread's current token when a holder is active; null selects the thread's default.
thread_local const ORXToken* t_held = nullptr;

// The thread's default token, built from its credentials on first use. It outlives the thread's
// thread_locals and storage cleanups, whose destructors (a checker's delegate, an auditor's
// receiver) may still ask for the thread's token while it ends.
struct DefaultToken {
  ORXToken token = ORXToken::fromProcessCredentials();
};

ORXOutlivingThreadLocal<DefaultToken>& defaultTokens() {
  static ORXOutlivingThreadLocal<DefaultToken> holder;
  return holder;
}

}  // namespace

ORXToken::ORXToken() {
  // Empty tokens share one record, so making one costs no allocation.
  static const std::shared_ptr<const Entries> empty = std::make_shared<const Entries>();
  m_entries = empty;
}

ORXToken::ORXToken(const ORXSID& user, std::set<ORXSID> groups, ORXEIDSet administeredEnvs)
    : m_entries(std::make_shared<const Entries>(
          Entries{user, std::move(groups), std::move(administeredEnvs)})) {}

ORXToken ORXToken::fromProcessCredentials() {
  const uid_t uid = ::geteuid();
  std::set<ORXSID> groups;
  groups.insert(unixSID(2, ::getegid()));
  // The list may grow between the two calls; ask again until it fits.
  std::vector<gid_t> supplementary;
  for (;;) {
    int count = ::getgroups(0, nullptr);
    if (count <= 0) break;
    supplementary.resize(static_cast<size_t>(count));
    count = ::getgroups(count, supplementary.data());
    if (count >= 0) {
      supplementary.resize(static_cast<size_t>(count));
      break;
    }
  }
  for (gid_t gid : supplementary) groups.insert(unixSID(2, gid));
  if (uid == 0) groups.insert(localAdministratorsSID());
  return ORXToken(unixSID(1, uid), std::move(groups));
}

ORXToken ORXToken::getCurrent() {
  if (t_held != nullptr) return *t_held;
  return defaultTokens().get().token;
}

ORXToken ORXToken::getAgentToken() {
  return fromProcessCredentials();
}

ORXSID ORXToken::localAdministratorsSID() {
  return ORXSID::createWellKnownSID(ORXSID::kAdministrators);
}

bool ORXToken::isEmpty() const {
  return !m_entries->user.isValid() && m_entries->groups.empty() &&
         m_entries->administeredEnvs.empty();
}

bool ORXToken::isLocalAdministrators() const {
  static const ORXSID administrators = localAdministratorsSID();
  return m_entries->groups.count(administrators) != 0;
}

bool ORXToken::isEnvAdministrators(const ORXEID& eid) const {
  return eid.isValid() && m_entries->administeredEnvs.count(eid) != 0;
}

const ORXSID& ORXToken::getUser() const {
  return m_entries->user;
}
const std::set<ORXSID>& ORXToken::getGroups() const {
  return m_entries->groups;
}
const ORXEIDSet& ORXToken::getAdministeredEnvs() const {
  return m_entries->administeredEnvs;
}

bool operator==(const ORXToken& a, const ORXToken& b) {
  if (a.m_entries == b.m_entries) return true;
  return a.m_entries->user == b.m_entries->user && a.m_entries->groups == b.m_entries->groups &&
         a.m_entries->administeredEnvs == b.m_entries->administeredEnvs;
}

ORXTokenHolder::ORXTokenHolder(const ORXToken& token) : m_token(token), m_previous(t_held) {
  t_held = &m_token;
}

ORXTokenHolder::~ORXTokenHolder() {
  assert(t_held == &m_token && "token holders end in the reverse order of their making");
  t_held = m_previous;
}

}  // namespace ORX
