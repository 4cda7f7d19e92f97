// Waiting for a file lock with a bound, and naming the process that holds it.
//
// flock(2) has no timeout, so a bounded wait polls: one try without waiting, then bursts of tries
// apart by pauses that double up to a millisecond (LockBackoff), until the bound. A lock that is
// free is taken by the first try, at the cost of one flock call, as without a bound.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "ORXCommon/ORXExport.h"
#include "ORXCommon/ORXFiles.h"

namespace ORX {

// Nanoseconds on the monotonic clock, for deadlines.
ORX_COMMON_API int64_t monotonicNanos();

// The pauses of a polling wait: from a few microseconds (holders usually let go within them)
// doubling up to kMaxPauseNanos, so a long wait costs next to no processor time. Per thread only.
class ORX_COMMON_API LockBackoff {
 public:
  static constexpr int64_t kFirstPauseNanos = 20'000;
  static constexpr int64_t kMaxPauseNanos = 1'000'000;

  // Sleeps for the next pause, never past `deadline` (monotonicNanos()).
  void pauseUntil(int64_t deadline);

 private:
  int64_t m_pause = kFirstPauseNanos;
};

// Who holds a lock on the file `id`, in words for a message: "process 1234 (orxlocal)", with
// ", stopped" when the kernel says it is stopped or traced; "this process (pid 1234, orxlocal)";
// "process 1234, which ended while it was named" or "process 1234, which let go of the lock while
// it was named" when /proc/locks no longer names it after its command was read (a process id
// that was reused meanwhile is never named as the holder); "a process of another PID namespace";
// "no process: the lock is free now"; or "a process that cannot be named (/proc/locks: ...)"
// when /proc/locks cannot be read. `exclusive`: only LOCK_EX locks count. Never fails.
ORX_COMMON_API std::string describeLockHolder(FileId id, bool exclusive);

// Called once per wait, on the waiting thread, when a bounded wait for a lock has lasted
// kLockWaitNoticeNanos: the path of the file and its holder (describeLockHolder). For a tool that
// tells its user what it waits for.
using LockWaitObserver = void (*)(const char* path, const char* holder);
inline constexpr int64_t kLockWaitNoticeNanos = 1'000'000'000;
// Installs `observer` for the whole process (null: none). Safe for concurrent use.
ORX_COMMON_API void setLockWaitObserver(LockWaitObserver observer);

// Asked between the pauses of every bounded wait for a lock: when it answers true, the wait
// ends at once with ECANCELED (a tool's user asked it to stop, and nothing is to be done under
// the lock any more). Installs `stop` for the whole process (null: none). Safe for concurrent use.
using LockWaitStop = bool (*)();
ORX_COMMON_API void setLockWaitStop(LockWaitStop stop);

// flock(2) on `fd` with `operation` (LOCK_EX or LOCK_SH), waiting at most `waitNanos` for a
// holder to let go (0 tries once). `path` and `id` name the file for the observer and for the
// message. 0 when the lock is held; ETIMEDOUT when the bound passed, with the thread's error
// message naming the holder and the bound ("lock 'P': held by process 1234 (orxlocal); gave up
// after 10 s"); ECANCELED when the LockWaitStop asked to stop; EWOULDBLOCK when a try once found it held (the message names the holder too);
// or another errno value with the message set. `startedAt` (monotonicNanos(); 0: now) is when
// the caller's wait began, for a caller that waited for something else first: the bound, the
// notice and the message then count from there.
ORX_COMMON_API int lockFileWithin(int fd, int operation, int64_t waitNanos, const std::string& path,
                                  FileId id, int64_t startedAt = 0);

// "10 s", "250 ms": a bound in words.
ORX_COMMON_API std::string waitText(int64_t nanos);

}  // namespace ORX
