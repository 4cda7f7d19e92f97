// The module's load-time statics: the objects made when the module loads and destroyed when it
// unloads. Internal: not installed. All of them are defined in ORXLibLocalStatics.cpp, in the
// order they must be made, so the language fixes that order (and its reverse at unload) rather
// than the order of the sources in the build.
#pragma once

#include <string>

#include "ORXCommon/ORXMutex.h"
#include "ORXCommon/ORXTLS.h"
#include "ORXLibLocal/ORXSIDCache.h"

namespace ORX {

class ORXAccessChecker;
class ORXAuditor;

namespace detail {

// sidCache and initSIDCache. The mutex is constant-initialised and never destroyed, so it
// outlives the instance and the path.
extern ORXMutex g_sidCacheMutex;
extern ORXSIDCachePtr g_sidCacheInstance ORX_GUARDED_BY(g_sidCacheMutex);
extern std::string g_sidCachePath ORX_GUARDED_BY(g_sidCacheMutex);

// Each thread's access checker (ORXAccessChecker::getClientContext).
extern ORXTLS<ORXAccessChecker> g_clientContexts;

// Each thread's auditor (ORXAuditor::get).
extern ORXTLS<ORXAuditor> g_auditors;

}  // namespace detail
}  // namespace ORX
