#include "ORXLibLocal/ORXAccessChecker.h"

#include <utility>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXLog.h"
#include "ORXCommon/ORXTLS.h"
#include "ORXCore/ORXConfiguration.h"
#include "ORXCore/ORXToken.h"
#include "ORXLibLocal/internal/ORXLibLocalEntry.h"
#include "ORXLibLocal/internal/ORXLibLocalStatics.h"

namespace ORX {

namespace {

// The line of getInstance's fatal record (no factory installed); fixed, since readers of the log
// know it.
constexpr int kLineNoFactory = 178;
constexpr const char* kAccessDenied = "Access is denied";

}  // namespace

namespace detail {
void destroyClientContext() {
  g_clientContexts.destroyInstance();
}
}  // namespace detail

// ---- ORXAccessChecker ----

ORXAccessChecker::ORXAccessChecker() : m_checker(), m_creating(false), m_status(kGranted) {}

ORXAccessChecker::~ORXAccessChecker() {
  // The delegate is released after it left m_checker: its destructor may run checks, and none
  // may see it (or copy it) while it is being destroyed.
  std::shared_ptr<ORXAccessChecker> delegate = std::move(m_checker);
  delegate.reset();
}

ORXAccessChecker& ORXAccessChecker::getClientContext() {
  detail::armThreadDetach();
  return detail::g_clientContexts.get();
}

bool ORXAccessChecker::hasFullAccess() {
  return !isAvailable() && m_status == kGranted;
}

int ORXAccessChecker::accessCheck(int right) {
  return accessCheck(ORXConfiguration::getLocalEID(), right);
}

int ORXAccessChecker::accessCheck(const std::vector<int>& rights) {
  return accessCheck(ORXConfiguration::getLocalEID(), rights);
}

int ORXAccessChecker::accessCheck(const ORXEID& eid, int right) {
  return accessCheck(eid, std::vector<int>{right});
}

int ORXAccessChecker::accessCheck(const ORXEID& eid, const std::vector<int>& rights) {
  ORXEIDSet envs{eid};
  if (accessCheck(envs, rights, true) != kGranted) return kDenied;
  if (envs.count(eid) != 0) return kGranted;
  // The delegate answered 0 but took the environment out: that is a refusal.
  setErrorMessage("%s", kAccessDenied);
  return kDenied;
}

int ORXAccessChecker::accessCheck(std::shared_ptr<const ORXEnv> env, int right) {
  return accessCheck(std::move(env), std::vector<int>{right});
}

int ORXAccessChecker::accessCheck(std::shared_ptr<const ORXEnv> env,
                                  const std::vector<int>& rights) {
  if (!env) {
    setErrorMessage("%s: no environment was given", kAccessDenied);
    return kDenied;
  }
  return accessCheck(env->getEID(), rights);
}

int ORXAccessChecker::accessCheck(ORXEIDSet& envs, int right, bool allowPartial) {
  return accessCheck(envs, std::vector<int>{right}, allowPartial);
}

int ORXAccessChecker::accessCheck(ORXEIDSet& envs, const std::vector<int>& rights,
                                  bool allowPartial) {
  if (!isAvailable()) return m_status;

  // Administrators of an environment, or of its direct parent when the environments are
  // known, need no rights lookup.
  const ORXToken token = ORXToken::getCurrent();
  const std::shared_ptr<const EnvValuesList> list = envCache().getEnvList();
  auto administers = [&](const ORXEID& eid) {
    if (token.isEnvAdministrators(eid)) return true;
    if (!list) return false;
    std::shared_ptr<const ORXEnv> env = list->getEnv(eid);
    return env && token.isEnvAdministrators(env->getParentEID());
  };
  ORXEIDSet pending;
  for (const ORXEID& eid : envs) {
    if (!administers(eid)) pending.insert(pending.end(), eid);
  }
  if (pending.empty()) return kGranted;

  const size_t noted = envs.size();
  for (const ORXEID& eid : pending) envs.erase(eid);
  // Only the administered environments are in `envs` while the delegate decides, so an
  // exception from it grants nothing. The local reference keeps the delegate alive should it
  // reconfigure this checker from inside its own check.
  const std::shared_ptr<ORXAccessChecker> delegate = m_checker;
  const int result = delegate->accessCheckInternal(pending, rights);
  if (result == kGranted) envs.insert(pending.begin(), pending.end());

  if (!allowPartial && envs.size() != noted) {
    setErrorMessage("%s", kAccessDenied);
    return kDenied;
  }
  return envs.empty() ? result : kGranted;
}

int ORXAccessChecker::reconfigure(ORXMessage* /*message*/) {
  if (m_checker) {
    // The delegate is released as the agent itself.
    ORXTokenHolder holder(ORXToken::getAgentToken());
    m_checker.reset();
  }
  return kGranted;
}

int ORXAccessChecker::accessCheckInternal(ORXEIDSet& /*envs*/, const std::vector<int>& /*rights*/) {
  return kDenied;
}

bool ORXAccessChecker::isAvailable() {
  m_status = kGranted;
  const ORXToken token = ORXToken::getCurrent();
  if (token.isEmpty()) {
    setErrorMessage("%s", kAccessDenied);
    m_status = kDenied;
    return false;
  }
  if (token.isLocalAdministrators()) return false;

  ORXEID master;
  ORXConfiguration::getLocalConfig().getMaster(master);
  if (master.isValid() && token.isEnvAdministrators(master)) return false;

  if (!m_checker && !m_creating) {
    // m_creating is cleared on every way out, an exception from the factory included: left
    // set, it would let every later check on this thread pass as one made during creation.
    struct CreatingMark {
      bool& flag;
      explicit CreatingMark(bool& f) : flag(f) { flag = true; }
      ~CreatingMark() { flag = false; }
    } mark(m_creating);
    m_checker = ORXAccessCheckerDataFactory::getInstance().createNew();
  }
  if (!m_checker) {
    // Either the factory made no delegate (denied, retried on the next check) or this check
    // runs while the delegate is being made (m_status stays 0: it passes).
    if (!m_creating) m_status = kDenied;
    return false;
  }
  return true;
}

// ---- ORXAccessCheckerDataFactory ----

ORXAccessCheckerDataFactory::ORXAccessCheckerDataFactory() = default;

ORXAccessCheckerDataFactory::~ORXAccessCheckerDataFactory() = default;

std::shared_ptr<ORXAccessChecker> ORXAccessCheckerDataFactory::createNew() const {
  return std::shared_ptr<ORXAccessChecker>(new ORXAccessChecker());
}

const ORXAccessCheckerDataFactory& ORXAccessCheckerDataFactory::getInstance() {
  if (!m_factory) {
    ORX::abort("ORXLibLocal", "agent/core/src/ORXLibLocal/ORXAccessChecker", kLineNoFactory,
               "ORX::ORXAccessCheckerDataFactory::getInstance",
               "ORX::ORXAccessCheckerDataFactory::getInstance");
  }
  return *m_factory;
}

}  // namespace ORX
