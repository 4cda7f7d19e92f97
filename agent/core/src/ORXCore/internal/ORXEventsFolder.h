// The events folder of named events, opened and checked once per process and reused.
//
// Internal to ORXNamedEvent; not installed.
//
// A process keeps one open, checked descriptor of the folder it last used. Every operation
// still lstat()s the folder's path and reuses the descriptor only when the path names the same
// folder (device and inode), is not a symbolic link, is owned by the caller's effective user and
// is not writable by group or others; anything else (a folder replaced, removed, turned into a
// symbolic link, its mode or owner changed, another path in the environment) opens and checks the
// path anew, with the refusals and messages of a first open. Handles keep the folder their file
// lives in, so a replaced folder does not strand their unlink on close.
//
// A forked child must not share the parent's descriptor: flock() locks belong to the open file
// description, so two processes locking one description do not exclude each other, and a lock
// the parent holds would live on in the child. The folder's descriptor is a ForkSafeFd, which a
// forked child gets a description of its own of; fork() waits for the folder-locked sections
// running in other threads to end, so the child never inherits the process's section mutex
// locked. A descriptor whose number the application closed or reused is never locked or used
// again: the cached folder is then opened anew by its path. A thread that waits for the folder does not hold that mutex while it waits, so
// fork() on another thread never waits for a folder that a stopped process holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXOwnedFolder.h"

namespace ORX::detail {

// An events folder is an owned folder (made 0700, refused when it is a symbolic link, another
// user's, or writable by others).
using EventsFolder = ORXOwnedFolder;
using EventsFolderPtr = ORXOwnedFolderPtr;

// The checked events folder at `path` for a caller of effective user `euid`, made 0700 when
// missing. With `privateParent`, the folder that holds it must be a private folder of `euid`
// too (see ORXOwnedFolder::isPrivate), checked before anything is made in it. The folder is
// shared: callers keep the returned pointer for as long as they use its descriptor. Returns 0
// and sets `out`, or an errno value (the refusals of ORXOwnedFolder::open) with the thread's
// error message set. Safe for concurrent use.
int acquireEventsFolder(const std::string& path, uid_t euid, EventsFolderPtr& out,
                        bool privateParent);

// The deadline by which every folder lock wait of the calling thread gives up, set by an
// ORXEventWaitBound; time_point::max() when none is set.
std::chrono::steady_clock::time_point threadWaitDeadline() noexcept;
void setThreadWaitDeadline(std::chrono::steady_clock::time_point deadline) noexcept;

// Holds the exclusive lock of an events folder among processes (flock on the folder) and among
// the threads of this process (a process-wide mutex, since threads share the descriptor and
// with it the flock). Per thread only.
//
// Holders keep the lock for a few system calls (a sweep of stale event files, for a few
// milliseconds at most). A process that holds it for longer is stuck
// (stopped, or a stranger holding it on purpose), so no caller waits for it without a bound.
class EventsFolderLock : private boost::noncopyable {
 public:
  // How long lock() waits for the folder before it gives up.
  static constexpr int kWaitMs = 3000;

  EventsFolderLock() = default;
  ~EventsFolderLock();
  // Takes the lock, waiting at most kWaitMs, and never past the thread's wait deadline; 0, or
  // an errno value with the thread's error message set (ETIMEDOUT when the folder stayed
  // locked; a spent deadline still tries once). REQUIRES: not held by this object.
  int lock(const EventsFolder& folder);
  // Takes the lock only when it is free now: 0, EWOULDBLOCK (message set) when another thread or
  // process holds it, or another errno value. REQUIRES: not held by this object.
  int tryLock(const EventsFolder& folder);

 private:
  // One attempt at both halves: 0 with the lock held, EWOULDBLOCK with `byThread` telling which
  // half was busy, or another errno value. Holds nothing when it fails.
  int attempt(const EventsFolder& folder, bool& byThread);

  const EventsFolder* m_folder = nullptr;  // non-null while held
};

}  // namespace ORX::detail
