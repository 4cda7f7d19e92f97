// A file mapped shared between processes, with an exclusive lock among processes and threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCommon/ORXForkSafeFd.h"
#include "ORXCommon/ORXMappedRegion.h"
#include "ORXCommon/ORXThreadAnnotations.h"
#include "ORXCommon/ORXUniqueFd.h"

namespace ORX {

// Four small integers. The second value selects how the file is opened: 2 opens it or creates
// it, 1 opens an existing file only. The others are accepted and carry no meaning here.
struct tFileMappingOptions {
  int access = 7;
  int disposition = 2;
  int share = 1;
  int flags = 1;
  // A file that holds state shared with other processes of this user only (the SID cache):
  // refused unless it is a regular file owned by the effective user, with one link and not
  // writable by group or others. Checked before anything is written to it.
  bool ownedOnly = false;
  // Opened and mapped for reading only (a reader of a file it never writes, which may lie on a
  // read-only mount): nothing is created or extended, and the mapping faults on any write. The
  // lock still works (flock needs no write access).
  bool readOnly = false;
};

inline constexpr int kMapOpenOrCreate = 2;
inline constexpr int kMapOpenExisting = 1;

// One view of a file. One thread at a time per object, except lock(): threads that share a
// view may all call it, and one at a time holds the lock and may then use the view. lock()
// keeps apart all views of one file, in this and every other process.
//
// The view owns its descriptor and its mapping and releases both in unmap() and in the
// destructor. New files are 0600; paths that are symbolic links are refused.
//
// Forks and descriptors. The descriptor is a ForkSafeFd: a forked child gives up the parent's
// open file description (and with it the parent's flock) at the fork, and a lock a parent
// thread held at the fork does not count as held in the child. The application may close the
// number or reuse it for a file of its own (close_range, dup2): lock() checks first, by device
// and inode, that the number still names the file, and when it does not, it opens the file
// again by its path, never touching the lost number. When the path names another file by then,
// the view is detached: nothing can lock its file any more, and lock() fails with ESTALE.
class ORX_CORE_API ORXMemoryMappedFile : private boost::noncopyable {
 public:
  ORXMemoryMappedFile() = default;
  ~ORXMemoryMappedFile();

  // Maps `path` shared at `size` bytes (0: the file's present size, which must not be 0),
  // creating the file when options.disposition is 2. A file shorter than `size` is extended
  // with zero bytes, its space reserved first, so a full disk is an error here and never a
  // SIGBUS later. Returns the base address, or null with the reason in the thread's error
  // message. `address` must be null. REQUIRES: nothing mapped.
  void* map(const std::string& path, size_t size, const tFileMappingOptions& options,
            void* address);

  // The two halves of map(), for an opener that must look at a file before it decides to
  // extend it: open() opens (or creates) `path` without mapping or extending it, with the
  // checks of `options`; mapOpened() then maps it at `size` bytes (0: its present size),
  // extending it only when `extend` is set. A file of a SID cache (options.ownedOnly) is held
  // in use from open() until the last view of its descriptor goes: a shared OFD lock over the
  // whole file, which a process sweeping stale private files tests for.
  // open: 0 or an errno value; mapOpened: the base address or null. Both set the thread's
  // error message on failure. REQUIRES: nothing open (open), opened and not mapped (mapOpened).
  int open(const std::string& path, const tFileMappingOptions& options);
  void* mapOpened(size_t size, bool extend);
  // The descriptor of the view (-1 when none), for reads that must not go through the mapping.
  int descriptor() const { return m_fd.get(); }
  // Whether the view lost its file for good (see above): lock() fails with ESTALE.
  bool detached() const { return m_detached.load(std::memory_order_relaxed); }

  // What the path and the descriptor say of the file now: whether `path` still names it, and
  // its size. One lstat and, the first time, one fstat. 0, or an errno value with the thread's
  // error message set (the path being gone is not an error: atPath is then false).
  struct FileState {
    bool atPath = false;
    uint64_t size = 0;
  };
  int state(FileState& out) const;
  // The same, as a holder of the lock needs it at every hold, for less: one fstat of the
  // descriptor, which gives the size and tells a file that lost its last link (removed, or
  // another file moved over its name), and the lstat of the path only when the file's status
  // changed (its ctime: a rename sets it) since the last lstat found it at the path, or when
  // that lstat is kPathRecheckNanos old. So a file renamed away is seen at the next hold, unless
  // its status changed earlier within the same tick of the file system's clock; then within
  // kPathRecheckNanos. REQUIRES: the lock is held through this view (it keeps what it saw).
  static constexpr int64_t kPathRecheckNanos = 100'000'000;
  int heldState(FileState& out);

  // Maps the file of `other` at `size` bytes through its descriptor (a renamed or removed path
  // does not matter), extending the file as map() does. `other` keeps its own view. Returns
  // the base address or null. REQUIRES: nothing mapped here; `other` mapped.
  void* remap(size_t size, void* address, const ORXMemoryMappedFile& other);

  // Allocates every block of the mapped length that the file lacks (a sparse file's holes), as
  // map() does for the length it adds, so that no store through the view meets a full disk.
  // 0, or an errno value (ENOSPC: the file system has no room) with the thread's error message
  // set. Harmless on a view for reading only. REQUIRES: mapped.
  int reserveMapped();

  // Ends the view and closes the descriptor. Harmless when nothing is mapped.
  void unmap();

  // True when `path` names the file this view maps (same device and inode). REQUIRES: mapped.
  bool isFileAt(const std::string& path) const;
  // The device and inode of the mapped file; {0, 0} when nothing is mapped.
  std::pair<dev_t, ino_t> fileId() const;

  void* getMemory() const { return m_region.address(); }
  size_t getSize() const { return m_region.size(); }
  const std::string& getPath() const { return m_path; }

  // The exclusive lock of the file: a process-wide mutex of the file (by device and inode)
  // plus flock(LOCK_EX) on this view's descriptor, which the kernel drops when the holder
  // dies. With `tryOnly` false it waits at most kDefaultLockWaitNanos; with true it fails at
  // once with EWOULDBLOCK when the lock is held elsewhere. Returns 0 when held, else an errno
  // value with the thread's error message set (ESTALE: the view is detached). REQUIRES: mapped;
  // this thread does not hold the lock of this file already.
  // (The mutex is held from lock() to unlock(), across calls: the analysis cannot follow it.)
  static constexpr int64_t kDefaultLockWaitNanos = 10'000'000'000;
  int lock(bool tryOnly) ORX_NO_THREAD_SAFETY_ANALYSIS;
  // The same lock, waiting at most `waitNanos` for the threads of this process and then for
  // other processes to let go (0 tries once). ETIMEDOUT when the bound passed (EWOULDBLOCK for a
  // try), with the thread's error message naming the holder: a thread of this process, or the
  // process that /proc/locks names (ORXLockWait.h).
  int lockWithin(int64_t waitNanos) ORX_NO_THREAD_SAFETY_ANALYSIS;
  // Releases the lock taken through this view. Returns 0, or an errno value.
  int unlock() ORX_NO_THREAD_SAFETY_ANALYSIS;
  // The in-process half of the lock alone: keeps out every thread of this process that would
  // use a view of this file, and no other process. For a thread that leaves the file (a
  // detached view included) or only waits for this process's users. REQUIRES: as for lock().
  void lockThreads() ORX_NO_THREAD_SAFETY_ANALYSIS;
  void unlockThreads() ORX_NO_THREAD_SAFETY_ANALYSIS;

  // Writes the view back to the file: msync(MS_ASYNC), which hands its changed pages to the
  // kernel's write-back and does not wait for the disk. (The view's bytes are the file's for
  // every other mapping and every read at once: one page cache.) Nothing here is durable against
  // a crash of the machine; what must be is synced on its own (a damaged file's kept copy).
  // Returns 0 or an errno value.
  int syncMemory();

  static size_t getMemoryPageSize();

  // Removes the cache file at `path` that a process left locked or damaged (`code` says why
  // the caller gave up on it), so that a new file can be made there. Views already mapped keep
  // the old file. Returns 0 or an errno value (a missing file counts as removed).
  static int removeLockedCacheFile(const std::string& path, int code);

  // The in-process half of the lock, shared by the views of one inode (defined in the source).
  struct FileMutex;

 private:
  // Maps m_fd; on failure m_fd stays open. `byPath`: the view was opened by path.
  void* mapDescriptor(size_t size, bool byPath, bool extend = true);
  // Marks the file in use (see open()); best effort.
  void claimInUse();
  // Makes m_fd name the view's file again when the application took its number: 0, or ESTALE
  // (the view is detached now) or another errno value. REQUIRES: the in-process mutex.
  int keepDescriptor();
  // Whether this process holds the lock taken through this view: a lock taken before a fork
  // belongs to the parent.
  bool holdsLock() const { return m_locked && m_lockedForks == m_fd.forkCount(); }

  std::string m_path;
  ForkSafeFd m_fd;
  ORXMappedRegion m_region;

  std::shared_ptr<FileMutex> m_fileMutex;  // shared by every view of the same inode
  bool m_locked = false;
  uint64_t m_lockedForks = 0;  // m_fd.forkCount() when m_locked was set
  bool m_ownedOnly = false;
  bool m_readOnly = false;
  std::atomic<bool> m_detached{false};  // set under the in-process mutex
  // What heldState saw when the path last named the file: its ctime, and when it looked.
  int64_t m_ctimeAtPath = 0;
  int64_t m_pathSeenAt = 0;
  bool m_pathSeen = false;
};

// Reads the `size` bytes of the file at `fd` from its start into `bytes` with pread, never
// through a mapping, so a file cut short by someone else is a short read and never a SIGBUS.
// 0 or an errno value (the thread's error message names `path`).
ORX_CORE_API int readWholeFile(int fd, const std::string& path, std::string& bytes);

// Opens the file at `path` read-only into `locked` and takes a shared flock of it, which keeps
// out every writer (they hold it exclusively) until `locked` is closed or unlocked. The one place
// a reader of a cache file waits for its lock. The file must be a regular file (a FIFO or folder
// is refused, never waited on) and, with `ownedOnly`, pass the checks of
// tFileMappingOptions::ownedOnly. Returns 0, or an errno value with the thread's error message
// set (ENOENT when there is no file); `locked` is left alone on failure. The lock is waited for at
// most `waitNanos` (lockFileWithin: ETIMEDOUT past it, the message naming the writer that holds
// the file).
ORX_CORE_API int openSharedLocked(const std::string& path, bool ownedOnly, UniqueFd& locked,
                                  int64_t waitNanos = ORXMemoryMappedFile::kDefaultLockWaitNanos);

// Reads the whole file at `path` into `bytes` under a shared flock of the file, which keeps out
// every writer (they hold it exclusively), so the copy is one consistent state; the file is
// opened read-only and nothing in it is written, created or extended. Returns 0, or an errno value
// with the thread's error message set (ENOENT when there is no file). The file must be a regular
// file (a FIFO or folder is refused, never waited on) and, with `ownedOnly`, pass the checks of
// tFileMappingOptions::ownedOnly.
// The shared lock is waited for at most `waitNanos` (lockFileWithin: ETIMEDOUT past it, the
// message naming the writer that holds the file).
ORX_CORE_API int readLockedFile(const std::string& path, bool ownedOnly, std::string& bytes,
                                int64_t waitNanos = ORXMemoryMappedFile::kDefaultLockWaitNanos);

}  // namespace ORX
