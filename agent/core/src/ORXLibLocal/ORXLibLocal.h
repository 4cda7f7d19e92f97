// The front door of the library: including this header brings every service a module calls.
//
//   local requests            ORXLibLocal/ORXRequestLocal.h    ORXRequestLocal,
//   ORXRequestContextLocalPrototype SID cache                 ORXLibLocal/ORXSIDCache.h
//   initSIDCache, sidCache, ORXSIDCachePrototype performance cache ORXLibLocal/ORXPerfDataCache.h
//   ORXPerfDataLayout, ORXPerfDataCacheWriter/Reader
//                             ORXLibLocal/ORXPerfDataProducer.h  perfproducer::createFile
//   access control and audit  ORXLibLocal/ORXAccessChecker.h   ORXAccessChecker,
//   ORXAccessCheckerDataFactory
//                             ORXLibLocal/ORXAuditor.h         ORXAuditor
//   vocabularies              ORXLibLocal/ORXVocCacheLocal.h   vocCacheLocal, ORXVocCacheLocal
//   pipes and IP addresses    ORXLibLocal/ORXChildEnvPipeFactory.h  getChildEnvPipeFactory
//                             ORXLibLocal/IPAutoAllocation.h   IPAutoAllocation::Utility
//   logging and errors        ORXCommon/ORXLog.h, ORXCommon/ORXError.h
//
// A module that needs only one service may include that service's header alone.
#pragma once

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXExport.h"
#include "ORXCommon/ORXLog.h"
#include "ORXLibLocal/IPAutoAllocation.h"
#include "ORXLibLocal/ORXAccessChecker.h"
#include "ORXLibLocal/ORXAuditor.h"
#include "ORXLibLocal/ORXChildEnvPipeFactory.h"
#include "ORXLibLocal/ORXPerfDataCache.h"
#include "ORXLibLocal/ORXPerfDataProducer.h"
#include "ORXLibLocal/ORXRequestLocal.h"
#include "ORXLibLocal/ORXSIDCache.h"
#include "ORXLibLocal/ORXVocCacheLocal.h"

namespace ORX {

// "MAJOR.MINOR.PATCH" of the loaded library.
ORX_LIBLOCAL_API const char* libraryVersion();

}  // namespace ORX
