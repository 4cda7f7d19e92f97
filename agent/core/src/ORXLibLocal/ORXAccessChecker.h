// Access checks: may the calling thread's token act on environments with given rights?
//
// Every thread has its own checker, the client context. It settles what needs no rights
// lookup (an empty token is refused; local administrators, the master's administrators and
// administrators of an environment or of its direct parent pass) and hands every other
// environment to a delegate checker made once per thread by the installed factory.
#pragma once

#include <memory>
#include <vector>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCore/ORXEnv.h"
#include "ORXCore/ORXGUID.h"

namespace ORX {

class ORXMessage;

// Per thread only: a checker is used by the thread that owns it, so nothing is locked.
//
// Results are 0 (granted) or 5 (denied); the set check in partial mode may pass a delegate's
// own non-zero result through. Denials that the checker itself decides (an empty token, a
// refused all-or-nothing set, an environment the delegate removed) set the thread's error
// message to "Access is denied".
//
// Invariants: m_creating is true only while createNew() of the factory runs for this checker;
// the delegate (m_checker) is made by the factory and consulted only via accessCheckInternal.
class ORX_LIBLOCAL_API ORXAccessChecker : private boost::noncopyable {
 public:
  // The results of the checks: granted, or refused by the checker itself ("Access is denied").
  // A delegate's own non-zero refusal passes through as it is.
  static constexpr int kGranted = 0;
  static constexpr int kDenied = 5;

  ORXAccessChecker();
  virtual ~ORXAccessChecker();

  // The calling thread's checker, made on its first use there. The thread keeps ownership; the
  // checker is destroyed when the thread ends (or detaches from the module).
  static ORXAccessChecker& getClientContext();

  // True when every check on this thread passes without the delegate (an administrator, or a
  // check made while the delegate is being made).
  bool hasFullAccess();

  // Checks on the local environment (ORXConfiguration::getLocalEID()).
  int accessCheck(int right);
  int accessCheck(const std::vector<int>& rights);

  // Checks on one environment.
  int accessCheck(const ORXEID& eid, int right);
  int accessCheck(const ORXEID& eid, const std::vector<int>& rights);
  // REQUIRES: env is not empty. An empty env is refused with 5.
  int accessCheck(std::shared_ptr<const ORXEnv> env, int right);
  int accessCheck(std::shared_ptr<const ORXEnv> env, const std::vector<int>& rights);

  // Checks on a set. With `allowPartial` the refused environments are removed from `envs` and
  // the result is 0 while one remains; without it any refusal makes the call return 5 ("Access
  // is denied"), `envs` then holding only the granted environments. Exceptions from the
  // factory or the delegate pass to the caller; `envs` then holds only environments the caller
  // administers.
  int accessCheck(ORXEIDSet& envs, int right, bool allowPartial);
  int accessCheck(ORXEIDSet& envs, const std::vector<int>& rights, bool allowPartial);

  // Drops this thread's delegate (released under the agent's own token), so the next check
  // makes a new one from the factory installed then. `message` is not read. Returns 0.
  int reconfigure(ORXMessage* message);

 protected:
  // The delegate's decision on `envs`, the environments that still need one. 0: the
  // environments left in `envs` are granted (refused ones are removed); any other value: none
  // is granted. The base refuses everything with 5 and leaves `envs` as it is.
  virtual int accessCheckInternal(ORXEIDSet& envs, const std::vector<int>& rights);

 private:
  // Whether the delegate must be asked; when false, m_status holds the overall result.
  bool isAvailable();

  std::shared_ptr<ORXAccessChecker> m_checker;
  bool m_creating;
  int m_status;
};

// Safe for concurrent use: createNew() is const and the installed instance is only read.
// Replacing or emptying m_factory must not overlap with checks on other threads.
//
// Makes the delegates of the threads' checkers. The module installs a default factory whose
// delegates refuse everything; a process that wants real rights checks installs a derived
// factory (through m_factory) whose createNew() returns checkers overriding
// accessCheckInternal.
class ORX_LIBLOCAL_API ORXAccessCheckerDataFactory : private boost::noncopyable {
 public:
  ORXAccessCheckerDataFactory();
  // A new delegate, owned by the caller; may be empty (every check then fails with 5).
  virtual std::shared_ptr<ORXAccessChecker> createNew() const;
  virtual ~ORXAccessCheckerDataFactory();

  // The installed factory; the reference stays valid while it is installed. Ends the process
  // when none is installed.
  static const ORXAccessCheckerDataFactory& getInstance();

 protected:
  // The installed factory.
  static std::shared_ptr<ORXAccessCheckerDataFactory> m_factory;
};

}  // namespace ORX
