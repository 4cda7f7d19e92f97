#include "ORXCore/ORXMemoryMappedFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/internal/ORXSysCall.h"

namespace ORX {

// The in-process half of the file lock. flock(2) locks belong to open file descriptions, and
// views made by remap() share one, so flock alone cannot keep apart two threads of one process.
struct ORXMemoryMappedFile::FileMutex {
  std::mutex mutex;
  dev_t dev = 0;  // the inode this mutex belongs to: its registry key
  ino_t ino = 0;
};

namespace {

using InodeKey = std::pair<dev_t, ino_t>;

using Registry = std::map<InodeKey, std::weak_ptr<ORXMemoryMappedFile::FileMutex>>;

// The registry of in-process mutexes and its own mutex. Never destroyed: views unmapped during
// static destruction still take them. A forked child gets fresh ones (see forkChild), since a
// thread of the parent may have held the old ones at the fork, and that thread is not in the
// child to release them.
struct RegistryState {
  std::mutex* mutex;
  Registry* table;
};
RegistryState& registryState();

// Bumped in every forked child: a view opened in an earlier generation shares its open file
// description (and its flock) with the parent.
std::atomic<uint64_t> g_forkGeneration{0};

void forkPrepare() {
  registryState().mutex->lock();
}
void forkParent() {
  registryState().mutex->unlock();
}
void forkChild() {
  // The forking thread holds the registry's mutex (forkPrepare) and goes on in the child. The
  // registry's entries are the parent's: their mutexes may be held by parent threads the child
  // does not have, so the child starts an empty registry (the old one is never freed).
  registryState().table = new Registry;
  g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
  registryState().mutex->unlock();
}

RegistryState& registryState() {
  static RegistryState state = [] {
    ::pthread_atfork(forkPrepare, forkParent, forkChild);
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
std::shared_ptr<ORXMemoryMappedFile::FileMutex> fileMutexOf(const struct stat& st) {
  std::lock_guard guard(registryMutex());
  auto& slot = (*registry())[InodeKey(st.st_dev, st.st_ino)];
  std::shared_ptr<ORXMemoryMappedFile::FileMutex> fileMutex = slot.lock();
  if (!fileMutex) {
    fileMutex = std::make_shared<ORXMemoryMappedFile::FileMutex>();
    fileMutex->dev = st.st_dev;
    fileMutex->ino = st.st_ino;
    slot = fileMutex;
  }
  return fileMutex;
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

// Makes the file at least `size` bytes long, reserving the space.
int ensureSize(int fd, size_t size, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return setSystemError(errno, "fstat", path.c_str());
  if (static_cast<size_t>(st.st_size) >= size) return 0;
  const int rc =
      retryOnEintrCode([&] { return ::posix_fallocate(fd, 0, static_cast<off_t>(size)); });
  if (rc != 0) return setSystemError(rc, "posix_fallocate", path.c_str());
  return 0;
}

}  // namespace

ORXMemoryMappedFile::~ORXMemoryMappedFile() {
  if (m_locked) unlock();
  unmap();
}

void* ORXMemoryMappedFile::mapDescriptor(int descriptor, size_t size, bool byPath, bool extend) {
  UniqueFd owned(descriptor);  // closed on every failure below; the view keeps it on success
  const int fd = owned.get();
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
  if (extend) {
    if (ensureSize(fd, size, m_path) != 0) return nullptr;
  } else if (static_cast<uint64_t>(st.st_size) < size) {
    setErrorMessage("map '%s': the file has %llu bytes, not %zu", m_path.c_str(),
                    static_cast<unsigned long long>(st.st_size), size);
    return nullptr;
  }
  if (int rc = m_region.mapShared(fd, size, PROT_READ | PROT_WRITE); rc != 0) {
    setSystemError(rc, "mmap", m_path.c_str());
    return nullptr;
  }
  m_fd = std::move(owned);
  m_fileMutex = fileMutexOf(st);
  m_forkGeneration = g_forkGeneration.load(std::memory_order_relaxed);
  return m_region.address();
}

void ORXMemoryMappedFile::claimInUse() {
  if (!m_ownedOnly || !m_fd) return;
  struct flock claim {};
  claim.l_type = F_RDLCK;
  claim.l_whence = SEEK_SET;
  // Only a sweeper's test takes the exclusive lock, for a moment: waiting for it is short.
  retryOnEintr([&] { return ::fcntl(m_fd.get(), F_OFD_SETLKW, &claim); });
}

int ORXMemoryMappedFile::open(const std::string& path, const tFileMappingOptions& options) {
  assert(!m_region && !m_fd);
  m_path = path;
  m_ownedOnly = options.ownedOnly;
  // O_NONBLOCK: a FIFO planted at the path must be refused, never waited on.
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (options.disposition == kMapOpenOrCreate) flags |= O_CREAT;
  UniqueFd owned;
  struct stat st;
  // A file replaced at the path (renamed over, removed) between the open and the fstat has no
  // links left: open the one there now.
  for (int attempt = 0;; ++attempt) {
    const int fd = retryOnEintr([&] { return ::open(path.c_str(), flags, 0600); });
    if (fd < 0) return setSystemError(errno, "open", path.c_str());
    owned.reset(fd);
    if (::fstat(fd, &st) != 0) return setSystemError(errno, "fstat", path.c_str());
    if (st.st_nlink != 0 || attempt == 8) break;
  }
  if (!S_ISREG(st.st_mode)) {
    setErrorMessage("'%s' is not a regular file", path.c_str());
    return EINVAL;
  }
  if (m_ownedOnly && !isOwnedFile(st, path, true)) return EPERM;
  m_fd = std::move(owned);
  m_fileMutex = fileMutexOf(st);
  m_forkGeneration = g_forkGeneration.load(std::memory_order_relaxed);
  claimInUse();
  return 0;
}

void* ORXMemoryMappedFile::mapOpened(size_t size, bool extend) {
  assert(!m_region && m_fd);
  // mapDescriptor takes over the descriptor it is given: a duplicate, which shares the open
  // file description (and with it the in-use claim), so a failure leaves this one open.
  const int fd = ::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    setSystemError(errno, "dup", m_path.c_str());
    return nullptr;
  }
  return mapDescriptor(fd, size, false, extend);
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
  struct stat st;
  if (::fstat(m_fd.get(), &st) != 0) return setSystemError(errno, "fstat", m_path.c_str());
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
  if (!other.m_fd) {
    setErrorMessage("remap '%s': the other view is not mapped", m_path.c_str());
    return nullptr;
  }
  int fd = ::fcntl(other.m_fd.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    setSystemError(errno, "dup", m_path.c_str());
    return nullptr;
  }
  return mapDescriptor(fd, size, false);
}

void ORXMemoryMappedFile::unmap() {
  if (m_locked) unlock();
  m_region.reset();
  // A number the application closed and reused for a file of its own is not ours to close.
  struct stat st {};
  if (m_fd && m_fileMutex &&
      (::fstat(m_fd.get(), &st) != 0 || st.st_dev != m_fileMutex->dev ||
       st.st_ino != m_fileMutex->ino))
    (void)m_fd.release();
  m_fd.reset();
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

int ORXMemoryMappedFile::reattachAfterFork() {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", m_fd.get());
  const int fd = retryOnEintr([&] { return ::open(proc, O_RDWR | O_CLOEXEC); });
  UniqueFd reopened(fd);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0)
    return setSystemError(errno, "reopen after fork", m_path.c_str());
  // The inherited description stays with the parent; its mutex may be held by a parent thread
  // that the child does not have, so it is neither taken nor destroyed here.
  static auto* inherited = new std::vector<std::shared_ptr<FileMutex>>;
  inherited->push_back(std::move(m_fileMutex));
  m_fd = std::move(reopened);
  m_fileMutex = fileMutexOf(st);
  m_locked = false;
  m_forkGeneration = g_forkGeneration.load(std::memory_order_relaxed);
  claimInUse();
  return 0;
}

bool ORXMemoryMappedFile::isFileAt(const std::string& path) const {
  struct stat mine, there;
  if (!m_fd || ::fstat(m_fd.get(), &mine) != 0 || ::lstat(path.c_str(), &there) != 0) return false;
  return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

int ORXMemoryMappedFile::lock(bool tryOnly) {
  if (!m_fd) {
    setErrorMessage("lock '%s': the file is not mapped", m_path.c_str());
    return EBADF;
  }
  if (m_forkGeneration != g_forkGeneration.load(std::memory_order_relaxed)) {
    if (int rc = reattachAfterFork(); rc != 0) return rc;
  }
  if (tryOnly) {
    if (!m_fileMutex->mutex.try_lock()) {
      setErrorMessage("lock '%s': held by another thread", m_path.c_str());
      return EWOULDBLOCK;
    }
  } else {
    m_fileMutex->mutex.lock();
  }
  // Holders keep the lock for a few microseconds, far less than a sleep and wake-up in the
  // kernel costs, so a waiter first retries without blocking for a short while.
  int rc = lockFile(m_fd.get(), LOCK_EX | LOCK_NB);
  for (int spin = 0; !tryOnly && rc == EWOULDBLOCK && spin < kLockSpins; ++spin) {
    sched_yield();
    rc = lockFile(m_fd.get(), LOCK_EX | LOCK_NB);
  }
  if (!tryOnly && rc == EWOULDBLOCK) rc = lockFile(m_fd.get(), LOCK_EX);
  if (rc != 0) {
    m_fileMutex->mutex.unlock();
    if (rc == EWOULDBLOCK) {
      setErrorMessage("lock '%s': held by another process", m_path.c_str());
      return rc;
    }
    return setSystemError(rc, "flock", m_path.c_str());
  }
  m_locked = true;
  return 0;
}

int ORXMemoryMappedFile::unlock() {
  if (!m_locked) return 0;
  int rc = lockFile(m_fd.get(), LOCK_UN);
  m_locked = false;
  m_fileMutex->mutex.unlock();
  return rc == 0 ? 0 : setSystemError(rc, "flock unlock", m_path.c_str());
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

int readLockedFile(const std::string& path, bool ownedOnly, std::string& bytes) {
  const int fd = retryOnEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
  if (fd < 0) return setSystemError(errno, "open", path.c_str());
  const UniqueFd closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return setSystemError(errno, "fstat", path.c_str());
  if (!S_ISREG(st.st_mode)) {
    setErrorMessage("'%s' is not a regular file", path.c_str());
    return EINVAL;
  }
  if (ownedOnly && !isOwnedFile(st, path, false)) return EPERM;
  // Every writer holds the file's flock exclusively while it changes the file, so a shared one
  // waits for the writer inside and keeps the others out until the copy is taken. It writes
  // nothing, and the kernel drops it should this process die.
  if (int rc = lockFile(fd, LOCK_SH); rc != 0) return setSystemError(rc, "flock", path.c_str());
  const int rc = readWholeFile(fd, path, bytes);
  lockFile(fd, LOCK_UN);
  return rc;
}

int ORXMemoryMappedFile::removeLockedCacheFile(const std::string& path, int /*code*/) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return setSystemError(errno, "unlink", path.c_str());
  return 0;
}

}  // namespace ORX
