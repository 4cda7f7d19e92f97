// How long the cache's operations wait: writers and openings for the file lock, look-ups for a
// writer inside a change. Read once from the environment, and settable by a tool.
//
//   ORX_SID_LOCK_WAIT       seconds (a decimal fraction allowed: "0.5"), above 0 and at most
//                           86400; default 10. Writers, openings, values lists and the tool's
//                           copies under the lock give up past it with the lock's failure code.
//   ORX_SID_LOOKUP_WAIT_MS  milliseconds, 1 to 60000; default 500. A look-up answers as when the
//                           record is absent past it.
//
// A value that is not such a number (empty, text, 0, negative, too large) is refused: the default
// holds, and one level 1 record names the variable and the value. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "ORXCore/ORXMemoryMappedFile.h"

namespace ORX::cachewait {

// The view's own default: one bound whichever way a wait is asked for.
inline constexpr int64_t kDefaultLockWaitNanos = ORXMemoryMappedFile::kDefaultLockWaitNanos;
inline constexpr int64_t kMaxLockWaitNanos = 86'400'000'000'000;
inline constexpr int64_t kDefaultLookupWaitNanos = 500'000'000;
inline constexpr int64_t kMaxLookupWaitNanos = 60'000'000'000;

inline constexpr const char* kLockWaitVariable = "ORX_SID_LOCK_WAIT";
inline constexpr const char* kLookupWaitVariable = "ORX_SID_LOOKUP_WAIT_MS";
inline constexpr const char* kSource = "agent/core/src/ORXCore/internal/ORXCacheWaits";
inline constexpr int kLineBadSetting = 60;  // the level 1 record of a refused setting

// The bound of a wait for the lock: the tool's setting, else ORX_SID_LOCK_WAIT, else the default.
int64_t lockWaitNanos();
// The bound of a look-up's wait for a writer inside a change.
int64_t lookupWaitNanos();
// Sets the lock's bound for the rest of the process (the tool's --wait). REQUIRES: 0 < nanos <=
// kMaxLockWaitNanos.
void setLockWaitNanos(int64_t nanos);

// Parses a number of seconds as ORX_SID_LOCK_WAIT takes it: true with `nanos` set, or false.
bool parseSeconds(const std::string& text, int64_t& nanos);
// Parses a number of milliseconds as ORX_SID_LOOKUP_WAIT_MS takes it: true with `nanos` set.
bool parseMilliseconds(const std::string& text, int64_t& nanos);

}  // namespace ORX::cachewait
