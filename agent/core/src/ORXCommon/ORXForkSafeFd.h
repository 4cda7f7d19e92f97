// ForkSafeFd: a descriptor whose open file description carries a lock, kept by this process
// alone across fork() and never used once the application took its number away.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ORXCommon/ORXExport.h"

namespace ORX {

// How a forked child opens a description of its own of the same file.
enum class ForkSafeAccess {
  kReadWrite,  // a regular file opened for reading and writing
  kReadOnly,   // a regular file opened for reading
  kDirectory,  // a folder (its descriptor carries the folder's flock)
};

// One thread at a time per object; the fork handler runs beside every object.
//
// A flock(2) or OFD lock belongs to an open file description, and fork() gives the child a
// reference to every description of the parent: a lock the parent holds then lives on for as
// long as a child keeps its copy, whatever the child does. Every ForkSafeFd is listed in a
// process-wide registry, and a handler run in every forked child, before fork() returns there,
// replaces the child's copy of each with a new description of the same file under the same
// number (or, when none can be opened, closes it and marks it lost). So the parent's locks end
// with the parent, and an object inherited by the child goes on naming its file; any lock it
// held, it holds no longer (forkCount() tells so). Programs run by exec inherit nothing:
// every descriptor is close-on-exec.
//
// The application owns the descriptor table: it may close our number (close_range, a daemon's
// loop over every descriptor) and reuse it for a file of its own, or dup2 another file over it.
// check() tells, by device and inode, whether the number still names the file it was opened
// on; once it does not, the number is lost: get() answers -1, and nothing here closes, locks,
// reads or writes it again. reopen() then opens the file anew by its path.
class ORX_COMMON_API ForkSafeFd {
 public:
  ForkSafeFd() = default;
  ~ForkSafeFd() { reset(); }
  ForkSafeFd(ForkSafeFd&& other) noexcept;
  ForkSafeFd& operator=(ForkSafeFd&& other) noexcept;
  ForkSafeFd(const ForkSafeFd&) = delete;
  ForkSafeFd& operator=(const ForkSafeFd&) = delete;

  // Opens `path` with `flags` (O_CLOEXEC is added) and `mode` and takes the descriptor. The
  // open and the registration are one step for fork(): no child can inherit the description
  // before it is listed. 0, or an errno value with the thread's error message set.
  // REQUIRES: nothing held here.
  int open(const std::string& path, int flags, mode_t mode, ForkSafeAccess access);
  // The same for a descriptor `opener` makes (the caller's own checks around open(2)); it
  // returns the new descriptor, or -1 with errno set (or with the message already set, when it
  // sets errno to 0). `path` names the file for the messages and for reopen().
  int open(const std::function<int()>& opener, const std::string& path, ForkSafeAccess access);
  // A second descriptor of the file `other` holds: a duplicate sharing its description
  // (F_DUPFD_CLOEXEC), listed as this one's own. 0 or an errno value. REQUIRES: nothing held.
  int duplicate(const ForkSafeFd& other);

  // The descriptor, -1 when none or lost. Owned here.
  int get() const noexcept;
  explicit operator bool() const noexcept { return get() >= 0; }
  const std::string& path() const noexcept;

  // Whether the number still names the file it was opened on (one fstat): 0 with `st` (when
  // given) filled in; ESTALE, with the thread's error message naming the number and the path,
  // when it was closed or reused, after which it is lost; EBADF when nothing is held.
  int check(struct stat* st = nullptr);
  // Whether check() found the number lost (or the fork handler could not replace it).
  bool lost() const noexcept;
  // How many forked children, counting this process's own making, replaced this descriptor's
  // description: a holder that saw another count took its lock on a description that is now
  // the parent's.
  uint64_t forkCount() const noexcept;

  // Opens the file anew by its path, with the flags it was opened with, as this object's
  // descriptor, forgetting a lost number without closing it. 0 when the path names the same
  // file (device and inode) as before; ESTALE when it names another file by now (the caller
  // follows it: the new descriptor is held all the same); or another errno value.
  int reopen();

  // Takes a shared OFD lock over the whole file through this description, and has the fork
  // handler take it again on the child's new description. It excludes no reader or writer of
  // the file: it tells a process that tests for it that the file is in use. An exclusive one,
  // which its takers hold only for a test, is waited for at most kClaimWaitMillis. 0, or an
  // errno value with the message set (EWOULDBLOCK past the wait). REQUIRES: held.
  static constexpr int kClaimWaitMillis = 1000;
  int claimShared();

  // Closes the descriptor when it is still ours, forgets it when lost. Harmless when empty.
  void reset() noexcept;

  // Registers the fork handlers now (the first use does so too). fork() runs prepare handlers
  // in the reverse order of their registration: a module whose own prepare handler takes a lock
  // under which ForkSafeFds are opened or closed registers its handlers after calling this, so
  // that fork() takes that lock first and the registry's after it, as those threads do.
  static void registerForkHandlers();

  struct Entry;

 private:
  // `flags`: what reopen() and the fork handler open the file with.
  int open(const std::function<int()>& opener, const std::string& path, ForkSafeAccess access,
           int flags);

  Entry* m_entry = nullptr;
};

// The device and inode of `st`, for comparing identities.
inline bool sameFile(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace ORX
