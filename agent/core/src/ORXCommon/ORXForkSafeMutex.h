// ORXForkSafeMutex: an ORXMutex that a forked child never inherits locked.
#pragma once

#include "ORXCommon/ORXExport.h"
#include "ORXCommon/ORXMutex.h"

namespace ORX {

// Safe for concurrent use, like ORXMutex, and usable with ORXMutexLock.
//
// fork() copies a mutex as it is: one that a thread of the parent held is locked for good in
// the child, where that thread does not run, and the child's first lock hangs. Every
// ORXForkSafeMutex is listed in a process-wide list, and pthread_atfork's child handler makes
// each one anew, unlocked. What a mutex guards may then be as a parent thread left it halfway:
// use it for a lock whose holder may wait long (for a file lock, say), where fork() must not wait
// for it, and only over state that a half-done change leaves usable (a pointer, a count that
// may only run high), or over no state at all.
class ORX_COMMON_API ORX_CAPABILITY("mutex") ORXForkSafeMutex : public ORXMutex {
 public:
  ORXForkSafeMutex();
  ~ORXForkSafeMutex();
  ORXForkSafeMutex(const ORXForkSafeMutex&) = delete;
  ORXForkSafeMutex& operator=(const ORXForkSafeMutex&) = delete;

 private:
  friend struct ORXForkSafeMutexList;
  ORXForkSafeMutex* m_prev = nullptr;  // the list's links, under its own lock
  ORXForkSafeMutex* m_next = nullptr;
};

}  // namespace ORX
