// The file operations behind replacing a shared cache file that failed: a new file made beside
// it under a private name, a copy of the failed file kept aside, and the rename into place.
#pragma once

#include <cstddef>
#include <string>

#include "ORXCommon/ORXExport.h"

namespace ORX {

// Whether the folder `path` may hold cache files this user trusts: a folder (not a symbolic
// link) owned by the effective user and not writable by group or others. 0, or an errno value
// with the reason (owner and mode) in the thread's error message.
ORX_CORE_API int checkOwnedFolder(const std::string& path);

// Creates an empty file "<path>.new-XXXXXX" beside `path` (O_EXCL, 0600) for a replacement to
// be built in, after removing those a replacer that died left there; `made` receives its name.
// REQUIRES: the caller holds the lock of the file at `path`. Returns 0, or an errno value with the
// thread's error message set. The caller renames it into place or removes it.
ORX_CORE_API int makeReplacementFile(const std::string& path, std::string& made);

// Removes a replacement that was not finished.
ORX_CORE_API void discardReplacementFile(const std::string& made);

// Moves `made` to `path` in one step (rename), so that a process opening `path` finds either
// the old file or the finished new one. Returns 0 or an errno value; on failure `made` is
// removed.
ORX_CORE_API int moveReplacementIntoPlace(const std::string& made, const std::string& path);

// Puts a file holding the `size` bytes at `bytes` at `path` in one step: they are written to a
// new file "<path>.copy-XXXXXX" beside it (O_EXCL, 0600) and synced, then it is renamed onto
// `path` and the folder synced, so `path` names either what it named before or the whole new
// file. Returns 0, or an errno value with the thread's error message set (the new file is then
// removed).
ORX_CORE_API int replaceFileWith(const std::string& path, const void* bytes, size_t size);

// Writes `size` bytes at `bytes` to a new file "<path>.damaged-<UTC time>" (0600; a number is
// added when the name is taken) and keeps only the newest `keep` such copies of `path`.
// `aside` receives the name. Returns 0 or an errno value with the thread's error message set.
ORX_CORE_API int keepDamagedCopy(const std::string& path, const void* bytes, size_t size, int keep,
                                 std::string& aside);

}  // namespace ORX
