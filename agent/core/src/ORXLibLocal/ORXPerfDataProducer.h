// The producer of performance cache files, for the orxlocal tool and the tests: makes a file of
// the layout in ORXPerfDataCacheFile.h with its initial state (lock word 0, both counters 0 in
// every class). The writer and reader only open existing files; this is what makes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ORXCommon/ORXExport.h"
#include "ORXCore/ORXGUID.h"

namespace ORX::perfproducer {

// Makes the cache file at `path` with one class per entry of `recordSizes` (each at least 1
// byte; the file must stay below 4 GiB). Class k's description is `descriptionLengths[k]` bytes
// long (at least 24; 24 when the list is shorter), the bytes past its fields zero. The file is
// built under a reserved temporary name in the same folder and renamed over `path`, so
// processes that have the old file mapped keep it whole. Returns 0, or an errno value with the
// reason in the thread's error message.
ORX_LIBLOCAL_API int createFile(const std::string& path, const std::vector<uint32_t>& recordSizes,
               const std::vector<uint32_t>& descriptionLengths = {});

// The same for the file that ORXPerfDataLayout names for `eid` and `name`; makes the perfdata
// folder (0700) when it is missing. EINVAL when the EID or the name is refused.
ORX_LIBLOCAL_API int createFile(const ORXEID& eid, const std::string& name, const std::vector<uint32_t>& recordSizes,
               const std::vector<uint32_t>& descriptionLengths = {});

}  // namespace ORX::perfproducer
