#include "ORXCore/ORXMemoryMappedFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXForkSafeMutex.h"
#include "ORXCommon/ORXLockWait.h"
#include "ORXCommon/ORXUniqueFd.h"
#include "ORXCommon/internal/ORXSysCall.h"

namespace ORX {

// The in-process half of the file lock. flock(2) locks belong to open file descriptions, and
// views made by remap() share one, so flock alone cannot keep apart two threads of one process.
// A holder may wait long (for another process's flock): a forked child makes it anew instead of
// fork() waiting for it.
struct ORXMemoryMappedFile::FileMutex {
  ORXForkSafeMutex mutex;
  dev_t dev = 0;  // the inode this mutex belongs to: its registry key
  ino_t ino = 0;
};

namespace {

using InodeKey = std::pair<dev_t, ino_t>;

using Registry = std::map<InodeKey, std::weak_ptr<ORXMemoryMappedFile::FileMutex>>;

// The registry of in-process mutexes and its own mutex. Never destroyed: views unmapped during
// static destruction still take them. Its lock is held only for a look-up, so fork()'s prepare
// handler takes it: a child gets the table whole. A forked child keeps the table, and with it one
// mutex per inode for the views it inherited and those it makes; each mutex is made anew,
// unlocked, in the child (ORXForkSafeMutex).
struct RegistryState {
  std::mutex* mutex;
  Registry* table;
};
RegistryState& registryState();

void forkPrepare() {
  registryState().mutex->lock();
}
void forkParent() {
  registryState().mutex->unlock();
}

RegistryState& registryState() {
  static RegistryState state = [] {
    ::pthread_atfork(forkPrepare, forkParent, forkParent);
    return RegistryState{new std::mutex, new Registry};
  }();
  return state;
}

std::mutex& registryMutex() {
  return *registryState().mutex;
}
Registry* registry() {
  return registryState().table;
}

// The in-process mutex of the inode `st` names, made when no view of it has one.
//
// The candidate is made, and an unused one dropped, outside the registry's mutex: making or
// dropping an ORXForkSafeMutex takes the lock of the list of those mutexes, which fork()'s
// prepare handlers also take, one after the other in an order of their own; the two are never
// held together here, so no order between them can deadlock a fork.
std::shared_ptr<ORXMemoryMappedFile::FileMutex> fileMutexOf(const struct stat& st) {
  auto made = std::make_shared<ORXMemoryMappedFile::FileMutex>();
  made->dev = st.st_dev;
  made->ino = st.st_ino;
  std::shared_ptr<ORXMemoryMappedFile::FileMutex> fileMutex;
  {
    std::lock_guard guard(registryMutex());
    auto& slot = (*registry())[InodeKey(st.st_dev, st.st_ino)];
    fileMutex = slot.lock();
    if (!fileMutex) {
      fileMutex = made;
      slot = fileMutex;
    }
  }
  return fileMutex;  // `made`, when another view's was found, goes here, outside the lock
}

// Whether `st` is a file only its owner, the effective user, can change; false with the reason
// in the thread's error message. `oneLink`: also refuse a file with other names (a hard link
// someone else made could be theirs to read or to swap).
bool isOwnedFile(const struct stat& st, const std::string& path, bool oneLink) {
  if (st.st_uid != ::geteuid()) {
    setErrorMessage("'%s' is owned by uid %u, not by this user (uid %u); it is not used",
                    path.c_str(), static_cast<unsigned>(st.st_uid),
                    static_cast<unsigned>(::geteuid()));
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    setErrorMessage("'%s' is writable by group or others (mode %04o); it is not used", path.c_str(),
                    static_cast<unsigned>(st.st_mode & 07777));
    return false;
  }
  if (oneLink && st.st_nlink != 1) {
    setErrorMessage("'%s' has %u links; a shared cache file must have exactly one", path.c_str(),
                    static_cast<unsigned>(st.st_nlink));
    return false;
  }
  return true;
}

constexpr int kLockSpins = 64;

// A new open file description of the file open at `fd` (`st`), through /proc (which reaches a
// file that lost its name), else by `path`; -1 when neither gives the same file. Owned by the
// caller. `access`: O_RDWR or O_RDONLY.
int openMappingDescription(int fd, const struct stat& st, const std::string& path, int access) {
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  for (const char* name : {static_cast<const char*>(proc), path.c_str()}) {
    const int fresh = retryOnEintr([&] {
      return ::open(name, access | O_CLOEXEC | O_NONBLOCK | (name == proc ? 0 : O_NOFOLLOW));
    });
    if (fresh < 0) continue;
    struct stat got;
    if (::fstat(fresh, &got) == 0 && got.st_dev == st.st_dev && got.st_ino == st.st_ino)
      return fresh;
    ::close(fresh);
  }
  return -1;
}

// Makes the file at least `size` bytes long with every block of [0, size) allocated, so that no
// store through a mapping of that length can meet a full disk (SIGBUS). A file shorter than that,
// or one with holes (a sparse copy: cp --sparse, rsync -S, tar -S; fewer blocks than bytes), has
// the whole length reserved; a file without holes costs one fstat.
int ensureSize(int fd, size_t size, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return setSystemError(errno, "fstat", path.c_str());
  const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  if (static_cast<size_t>(st.st_size) >= size && allocated >= size) {
    // Enough blocks in all, yet a hole may still lie inside the length (a file system that
    // cannot tell holes answers the file's end).
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    if (hole < 0 || static_cast<uint64_t>(hole) >= size) return 0;
  }
  const int rc =
      retryOnEintrCode([&] { return ::posix_fallocate(fd, 0, static_cast<off_t>(size)); });
  if (rc != 0) return setSystemError(rc, "posix_fallocate", path.c_str());
  return 0;
}

}  // namespace

ORXMemoryMappedFile::~ORXMemoryMappedFile() {
  unmap();
}

void* ORXMemoryMappedFile::mapDescriptor(size_t size, bool byPath, bool extend) {
  const int fd = m_fd.get();
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    setSystemError(errno, "fstat", m_path.c_str());
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    setErrorMessage("map '%s': not a regular file", m_path.c_str());
    return nullptr;
  }
  // A view made from another (remap) may see the file unlinked already: only the first view,
  // opened by path, needs the single link.
  if (m_ownedOnly && !isOwnedFile(st, m_path, byPath)) {
    return nullptr;
  }
  if (size == 0) size = static_cast<size_t>(st.st_size);
  if (size == 0) {
    setErrorMessage("map '%s': the file is empty", m_path.c_str());
    return nullptr;
  }
  if (extend && !m_readOnly) {
    if (ensureSize(fd, size, m_path) != 0) return nullptr;
  } else if (static_cast<uint64_t>(st.st_size) < size) {
    setErrorMessage("map '%s': the file has %llu bytes, not %zu", m_path.c_str(),
                    static_cast<unsigned long long>(st.st_size), size);
    return nullptr;
  }
  // A mapping holds the open file description it was made through for as long as it lives,
  // in every child that inherits it too, and with the description any flock on it: the lock's
  // description is never mapped. The mapping's own is closed at once; the mapping keeps it.
  const UniqueFd mapping(openMappingDescription(fd, st, m_path, m_readOnly ? O_RDONLY : O_RDWR));
  if (int rc = m_region.mapShared(mapping ? mapping.get() : fd, size,
                                 m_readOnly ? PROT_READ : PROT_READ | PROT_WRITE);
      rc != 0) {
    setSystemError(rc, "mmap", m_path.c_str());
    return nullptr;
  }
  m_fileMutex = fileMutexOf(st);
  return m_region.address();
}

void ORXMemoryMappedFile::claimInUse() {
  if (!m_ownedOnly || !m_fd) return;
  // Only a sweeper's test takes the exclusive lock, for a moment: the wait is short, and
  // bounded. The fork handler takes the claim again on a child's own description.
  m_fd.claimShared();
}

int ORXMemoryMappedFile::open(const std::string& path, const tFileMappingOptions& options) {
  assert(!m_region && !m_fd);
  m_path = path;
  m_ownedOnly = options.ownedOnly;
  m_readOnly = options.readOnly;
  // O_NONBLOCK: a FIFO planted at the path must be refused, never waited on.
  int flags = (m_readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (options.disposition == kMapOpenOrCreate && !m_readOnly) flags |= O_CREAT;
  struct stat st;
  // A file replaced at the path (renamed over, removed) between the open and the fstat has no
  // links left: open the one there now.
  for (int attempt = 0;; ++attempt) {
    if (int rc = m_fd.open([&] { return ::open(path.c_str(), flags, 0600); }, path,
                           m_readOnly ? ForkSafeAccess::kReadOnly : ForkSafeAccess::kReadWrite);
        rc != 0)
      return rc;
    if (::fstat(m_fd.get(), &st) != 0) {
      const int rc = setSystemError(errno, "fstat", path.c_str());
      m_fd.reset();
      return rc;
    }
    if (st.st_nlink != 0 || attempt == 8) break;
  }
  if (!S_ISREG(st.st_mode)) {
    m_fd.reset();
    setErrorMessage("'%s' is not a regular file", path.c_str());
    return EINVAL;
  }
  if (m_ownedOnly && !isOwnedFile(st, path, true)) {
    m_fd.reset();
    return EPERM;
  }
  m_fileMutex = fileMutexOf(st);
  m_detached.store(false, std::memory_order_relaxed);
  claimInUse();
  return 0;
}

void* ORXMemoryMappedFile::mapOpened(size_t size, bool extend) {
  assert(!m_region && m_fd);
  return mapDescriptor(size, false, extend);
}

int ORXMemoryMappedFile::state(FileState& out) const {
  out = FileState{};
  if (!m_fd) {
    setErrorMessage("'%s' is not open", m_path.c_str());
    return EBADF;
  }
  const std::pair<dev_t, ino_t> id = fileId();
  struct stat st;
  if (::lstat(m_path.c_str(), &st) == 0 && st.st_dev == id.first && st.st_ino == id.second) {
    out.atPath = true;
    out.size = static_cast<uint64_t>(st.st_size);
    return 0;
  }
  if (::fstat(m_fd.get(), &st) != 0) return setSystemError(errno, "fstat", m_path.c_str());
  out.size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int ORXMemoryMappedFile::heldState(FileState& out) {
  out = FileState{};
  if (!m_fd) {
    setErrorMessage("'%s' is not open", m_path.c_str());
    return EBADF;
  }
  // The identity check of the descriptor is this fstat: a number the application took is
  // lost here and never used again.
  struct stat st;
  if (int rc = m_fd.check(&st); rc != 0) return rc;
  out.size = static_cast<uint64_t>(st.st_size);
  if (st.st_nlink == 0) {
    m_pathSeen = false;
    return 0;
  }
  const int64_t ctime =
      static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const int64_t nowNanos = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  if (m_pathSeen && ctime == m_ctimeAtPath && nowNanos - m_pathSeenAt < kPathRecheckNanos) {
    out.atPath = true;
    return 0;
  }
  const std::pair<dev_t, ino_t> id = fileId();
  struct stat named;
  m_pathSeen =
      ::lstat(m_path.c_str(), &named) == 0 && named.st_dev == id.first && named.st_ino == id.second;
  m_ctimeAtPath = ctime;
  m_pathSeenAt = nowNanos;
  out.atPath = m_pathSeen;
  return 0;
}

void* ORXMemoryMappedFile::map(const std::string& path, size_t size,
                               const tFileMappingOptions& options, void* address) {
  assert(!m_region && address == nullptr);
  (void)address;
  if (open(path, options) != 0) return nullptr;
  void* memory = mapOpened(size, true);
  if (memory == nullptr) unmap();
  return memory;
}

void* ORXMemoryMappedFile::remap(size_t size, void* address, const ORXMemoryMappedFile& other) {
  assert(!m_region && address == nullptr);
  (void)address;
  m_path = other.m_path;
  m_ownedOnly = other.m_ownedOnly;
  m_readOnly = other.m_readOnly;
  if (!other.m_fd) {
    setErrorMessage("remap '%s': the other view is not mapped", m_path.c_str());
    return nullptr;
  }
  // A duplicate of the other's descriptor: the same open file description, and so the same
  // flock, until a fork or a lost number gives either a description of its own.
  if (m_fd.duplicate(other.m_fd) != 0) return nullptr;
  void* memory = mapDescriptor(size, false);
  if (memory == nullptr) m_fd.reset();
  return memory;
}

int ORXMemoryMappedFile::reserveMapped() {
  if (m_readOnly || !m_region) return 0;
  return ensureSize(m_fd.get(), m_region.size(), m_path);
}

void ORXMemoryMappedFile::unmap() {
  if (holdsLock()) unlock();
  m_locked = false;
  m_region.reset();
  // Closed only while the number still names the file (ForkSafeFd::reset): a number the
  // application closed and reused for a file of its own is not ours to close.
  m_fd.reset();
  m_detached.store(false, std::memory_order_relaxed);
  if (m_fileMutex) {
    // The last view of an inode drops its registry entry, so the registry does not grow with
    // every file a long-lived process has mapped. A view made meanwhile keeps a live entry.
    const InodeKey key(m_fileMutex->dev, m_fileMutex->ino);
    m_fileMutex.reset();
    std::lock_guard guard(registryMutex());
    auto it = registry()->find(key);
    if (it != registry()->end() && it->second.expired()) registry()->erase(it);
  }
}

std::pair<dev_t, ino_t> ORXMemoryMappedFile::fileId() const {
  if (!m_fileMutex) return {0, 0};
  return {m_fileMutex->dev, m_fileMutex->ino};
}

bool ORXMemoryMappedFile::isFileAt(const std::string& path) const {
  struct stat mine, there;
  if (!m_fd || ::fstat(m_fd.get(), &mine) != 0 || ::lstat(path.c_str(), &there) != 0) return false;
  return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

int ORXMemoryMappedFile::keepDescriptor() {
  if (m_detached.load(std::memory_order_relaxed)) {
    setErrorMessage(
        "lock '%s': this view's file cannot be reached any more (its descriptor was taken by the "
        "application and the path names another file)",
        m_path.c_str());
    return ESTALE;
  }
  if (m_fd.check() == 0) return 0;
  const std::string lost = getErrorMessage();
  const int rc = m_fd.reopen();
  if (rc == 0) return 0;
  if (rc == ESTALE) {
    // The new descriptor names another file than the one mapped here: it is not this view's.
    m_fd.reset();
    m_detached.store(true, std::memory_order_relaxed);
    setErrorMessage("lock '%s': %s, and the path names another file now", m_path.c_str(),
                    lost.c_str());
  }
  return rc;
}

int ORXMemoryMappedFile::lock(bool tryOnly) {
  return lockWithin(tryOnly ? 0 : kDefaultLockWaitNanos);
}

namespace {

// Takes `mutex` by `deadline` (monotonicNanos()). The waits are slices on the system clock,
// whose timed lock every sanitizer knows; the monotonic deadline alone decides when to give up,
// so a change of the system clock neither stretches nor ends the wait.
bool lockMutexBy(ORXMutex& mutex, int64_t deadline) ORX_NO_THREAD_SAFETY_ANALYSIS {
  if (mutex.try_lock()) return true;
  constexpr int64_t kSliceNanos = 50'000'000;
  for (int64_t left = deadline - monotonicNanos(); left > 0; left = deadline - monotonicNanos()) {
    const auto slice = std::chrono::nanoseconds(std::min(left, kSliceNanos));
    if (mutex.try_lock_until(std::chrono::system_clock::now() + slice)) return true;
  }
  return false;
}

}  // namespace

int ORXMemoryMappedFile::lockWithin(int64_t waitNanos) {
  if (!m_fileMutex) {
    setErrorMessage("lock '%s': the file is not mapped", m_path.c_str());
    return EBADF;
  }
  const bool tryOnly = waitNanos <= 0;
  const int64_t deadline = tryOnly ? 0 : monotonicNanos() + waitNanos;
  if (!(tryOnly ? m_fileMutex->mutex.try_lock() : lockMutexBy(m_fileMutex->mutex, deadline))) {
    if (tryOnly) {
      setErrorMessage("lock '%s': held by another thread", m_path.c_str());
      return EWOULDBLOCK;
    }
    setErrorMessage("lock '%s': held by another thread of this process (pid %d); gave up after %s",
                    m_path.c_str(), static_cast<int>(::getpid()), waitText(waitNanos).c_str());
    return ETIMEDOUT;
  }
  // Before the flock: a number the application closed or reused is never locked.
  if (int rc = keepDescriptor(); rc != 0) {
    m_fileMutex->mutex.unlock();
    return rc;
  }
  // Holders keep the lock for a few microseconds, far less than a sleep and wake-up in the
  // kernel costs, so a waiter first retries without pausing for a short while.
  int rc = lockFile(m_fd.get(), LOCK_EX | LOCK_NB);
  for (int spin = 0; !tryOnly && rc == EWOULDBLOCK && spin < kLockSpins; ++spin) {
    sched_yield();
    rc = lockFile(m_fd.get(), LOCK_EX | LOCK_NB);
  }
  if (rc == EWOULDBLOCK) {
    const std::pair<dev_t, ino_t> id = fileId();
    // The bound counts from the start of the whole wait, the in-process half's included.
    rc = lockFileWithin(m_fd.get(), LOCK_EX, tryOnly ? 0 : waitNanos, m_path,
                        FileId{id.first, id.second}, tryOnly ? 0 : deadline - waitNanos);
  } else if (rc != 0) {
    rc = setSystemError(rc, "flock", m_path.c_str());
  }
  if (rc != 0) {
    m_fileMutex->mutex.unlock();
    return rc;
  }
  m_locked = true;
  m_lockedForks = m_fd.forkCount();
  return 0;
}

int ORXMemoryMappedFile::unlock() {
  if (!holdsLock()) {
    // Taken before a fork: the flock is the parent's and the mutex was made anew.
    m_locked = false;
    return 0;
  }
  // A number found lost during the hold is -1 here: nothing of the application's is unlocked.
  const int fd = m_fd.get();
  const int rc = fd >= 0 ? lockFile(fd, LOCK_UN) : 0;
  m_locked = false;
  m_fileMutex->mutex.unlock();
  return rc == 0 ? 0 : setSystemError(rc, "flock unlock", m_path.c_str());
}

void ORXMemoryMappedFile::lockThreads() {
  m_fileMutex->mutex.lock();
}

void ORXMemoryMappedFile::unlockThreads() {
  m_fileMutex->mutex.unlock();
}

int ORXMemoryMappedFile::syncMemory() {
  if (!m_region) return 0;
  if (::msync(m_region.address(), m_region.size(), MS_ASYNC) != 0)
    return setSystemError(errno, "msync", m_path.c_str());
  return 0;
}

size_t ORXMemoryMappedFile::getMemoryPageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

int readWholeFile(int fd, const std::string& path, std::string& bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return setSystemError(errno, "fstat", path.c_str());
  bytes.assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = retryOnEintr([&] {
      return ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    });
    if (n < 0) return setSystemError(errno, "read", path.c_str());
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return 0;
}

int openSharedLocked(const std::string& path, bool ownedOnly, UniqueFd& locked, int64_t waitNanos) {
  const int fd = retryOnEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
  if (fd < 0) return setSystemError(errno, "open", path.c_str());
  UniqueFd closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return setSystemError(errno, "fstat", path.c_str());
  if (!S_ISREG(st.st_mode)) {
    setErrorMessage("'%s' is not a regular file", path.c_str());
    return EINVAL;
  }
  if (ownedOnly && !isOwnedFile(st, path, false)) return EPERM;
  // Every writer holds the file's flock exclusively while it changes the file, so a shared one
  // waits for the writer inside and keeps the others out while it is held. It writes nothing,
  // and the kernel drops it should this process die.
  if (int rc = lockFileWithin(fd, LOCK_SH, waitNanos, path, FileId{st.st_dev, st.st_ino}); rc != 0)
    return rc;
  locked = std::move(closer);
  return 0;
}

int readLockedFile(const std::string& path, bool ownedOnly, std::string& bytes, int64_t waitNanos) {
  UniqueFd fd;
  if (int rc = openSharedLocked(path, ownedOnly, fd, waitNanos); rc != 0) return rc;
  const int rc = readWholeFile(fd.get(), path, bytes);
  lockFile(fd.get(), LOCK_UN);
  return rc;
}

int ORXMemoryMappedFile::removeLockedCacheFile(const std::string& path, int /*code*/) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return setSystemError(errno, "unlink", path.c_str());
  return 0;
}

}  // namespace ORX
