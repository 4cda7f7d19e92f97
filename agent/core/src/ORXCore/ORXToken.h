// Security tokens: who the calling thread acts as.
//
// A token is a user SID, a set of group SIDs and the environments whose administrators group it
// belongs to. By default a thread acts with a token built from its credentials (user SID
// "S-1-22-1-<euid>", group SIDs "S-1-22-2-<gid>" for the effective and supplementary groups;
// uid 0 also carries the local administrators group "S-1-5-32-544"). ORXTokenHolder replaces
// the thread's token for a scope.
#pragma once

#include <memory>
#include <set>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCore/ORXGUID.h"
#include "ORXCore/ORXSID.h"

namespace ORX {

// Value type; safe for concurrent use (the entries are immutable and shared between copies, so
// copying is cheap).
class ORX_CORE_API ORXToken {
 public:
  // An empty token: no entries at all.
  ORXToken();
  // A token of `user` in `groups`, administering the environments `administeredEnvs`.
  ORXToken(const ORXSID& user, std::set<ORXSID> groups, ORXEIDSet administeredEnvs = {});

  // The calling thread's token: the innermost ORXTokenHolder's, else the thread's default,
  // built from its credentials on the thread's first call.
  static ORXToken getCurrent();
  // The agent's own token: the credentials of the process, whatever the thread holds.
  static ORXToken getAgentToken();
  // A token built now from the calling thread's effective uid, gid and supplementary groups.
  static ORXToken fromProcessCredentials();
  // The SID of the local administrators group, "S-1-5-32-544".
  static ORXSID localAdministratorsSID();

  // True when the token holds no entries: no user, no group and no administered environment.
  bool isEmpty() const;
  // True when the local administrators group is among the groups.
  bool isLocalAdministrators() const;
  // True when the token belongs to the administrators of environment `eid` (never for an
  // invalid identifier).
  bool isEnvAdministrators(const ORXEID& eid) const;

  const ORXSID& getUser() const;
  const std::set<ORXSID>& getGroups() const;
  const ORXEIDSet& getAdministeredEnvs() const;

  friend ORX_CORE_API bool operator==(const ORXToken& a, const ORXToken& b);

 private:
  struct Entries;
  std::shared_ptr<const Entries> m_entries;  // never null
};

// Per thread only: makes `token` the calling thread's token while it lives, and restores the
// previous one when destroyed. Holders nest and must end in the reverse order of their making,
// on the thread that made them.
class ORX_CORE_API ORXTokenHolder : private boost::noncopyable {
 public:
  explicit ORXTokenHolder(const ORXToken& token);
  ~ORXTokenHolder();

 private:
  ORXToken m_token;
  const ORXToken* m_previous;
};

}  // namespace ORX
