// Every load-time static of the module, in the order they are made; unloading (or exit)
// destroys them in the reverse order. Within one source the language guarantees that order.
#include "ORXLibLocal/internal/ORXLibLocalStatics.h"

#include <memory>

#include "ORXLibLocal/ORXAccessChecker.h"
#include "ORXLibLocal/ORXAuditor.h"
#include "ORXLibLocal/internal/ORXLibLocalEntry.h"

namespace ORX {

// 1. The SID cache: the instance pointer, then its path.
constinit ORXMutex detail::g_sidCacheMutex;
ORXSIDCachePtr detail::g_sidCacheInstance;
std::string detail::g_sidCachePath;

// 2. The access checker: the holder of the threads' checkers, then the factory of their
// delegates.
ORXTLS<ORXAccessChecker> detail::g_clientContexts;
std::shared_ptr<ORXAccessCheckerDataFactory> ORXAccessCheckerDataFactory::m_factory(
    new ORXAccessCheckerDataFactory());

// 3. The auditor's holder.
ORXTLS<ORXAuditor> detail::g_auditors;

namespace {

// 4. Made after every other static of the module and so destroyed before any of them: the
// unloading thread's checker (and its delegate) goes while the factory still exists.
struct ProcessDetach {
  ProcessDetach() { moduleEntryPoint(ORXModuleNotification::processAttach); }
  ~ProcessDetach() { moduleEntryPoint(ORXModuleNotification::processDetach); }
} s_processDetach;

}  // namespace
}  // namespace ORX
