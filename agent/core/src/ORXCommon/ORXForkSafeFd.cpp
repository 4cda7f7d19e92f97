#include "ORXCommon/ORXForkSafeFd.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXLockWait.h"
#include "ORXCommon/internal/ORXSysCall.h"

namespace ORX {

struct ForkSafeFd::Entry {
  // The number, written by its owner and by the fork handler (which runs while no other
  // thread exists); -1 when none or lost.
  std::atomic<int> fd{-1};
  std::atomic<bool> lost{false};
  std::atomic<uint64_t> forks{0};
  dev_t dev = 0;
  ino_t ino = 0;
  int flags = 0;  // what open(2) was given, less what only a creation means
  ForkSafeAccess access = ForkSafeAccess::kReadWrite;
  bool claimed = false;
  std::string path;
};

namespace {

using Entry = ForkSafeFd::Entry;

// The registry and its lock. Recursive, so that an opener run under it (open(opener)) may use
// other ForkSafeFds. Taken in fork()'s prepare handler: no thread is between an open and its
// registration, or inside a close, when the child is made. Never destroyed, since descriptors
// closed during static destruction still take it.
//
// The recursion is counted here over a plain mutex, not left to a recursive pthread mutex: that
// one knows its owner by the kernel's thread id, which the forking thread's copy in the child
// does not share, so the child's unlock would be refused and the lock kept for ever. The thread
// handle (pthread_self) is the same in the child.
class RegistryLock {
 public:
  void lock() {
    const std::thread::id self = std::this_thread::get_id();
    if (m_owner.load(std::memory_order_relaxed) == self) {
      ++m_depth;
      return;
    }
    m_mutex.lock();
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
  }
  void unlock() {
    if (--m_depth != 0) return;
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
  }

 private:
  std::mutex m_mutex;
  // Written by the holder only; another thread reads it to learn that it is not the holder.
  std::atomic<std::thread::id> m_owner{};
  int m_depth = 0;  // guarded by m_mutex
};

struct Registry {
  RegistryLock mutex;
  std::set<Entry*> entries;
};

void forkPrepare();
void forkParent();
void forkChild();

Registry& registry() {
  static Registry* r = [] {
    auto* made = new Registry;
    ::pthread_atfork(forkPrepare, forkParent, forkChild);
    return made;
  }();
  return *r;
}

void forkPrepare() {
  registry().mutex.lock();
}

// Registered when the library loads, before the application can have threads: registered by a
// first use on one thread while another forks, the handlers could miss that fork's prepare step.
const bool g_registeredAtLoad = (registry(), true);
void forkParent() {
  registry().mutex.unlock();
}

int claimWholeFile(int fd, bool wait) {
  struct flock claim {};
  claim.l_type = F_RDLCK;
  claim.l_whence = SEEK_SET;
  if (!wait) return retryOnEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &claim); }) == 0 ? 0 : errno;
  // A bounded wait, by the clock: the exclusive lock that conflicts is a sweeper's test of a
  // moment.
  const int64_t deadline =
      monotonicNanos() + static_cast<int64_t>(ForkSafeFd::kClaimWaitMillis) * 1'000'000;
  LockBackoff backoff;
  for (;;) {
    if (retryOnEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &claim); }) == 0) return 0;
    const int rc = errno;
    if ((rc != EAGAIN && rc != EACCES) || monotonicNanos() >= deadline) return rc;
    backoff.pauseUntil(deadline);
  }
}

// A new description of the file `entry` names, for the child: through /proc first, which
// reaches a file that lost its name, then by the path. -1 when neither gives the same file.
// Only async-signal-safe calls: the child of a multi-threaded parent runs here.
int openOwnDescription(const Entry& entry, int fd) {
  int flags = entry.flags | O_CLOEXEC;
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  int fresh = retryOnEintr([&] { return ::open(proc, flags & ~O_NOFOLLOW); });
  if (fresh < 0)
    fresh = retryOnEintr([&] { return ::open(entry.path.c_str(), flags | O_NOFOLLOW); });
  if (fresh < 0) return -1;
  struct stat st;
  if (::fstat(fresh, &st) != 0 || st.st_dev != entry.dev || st.st_ino != entry.ino) {
    ::close(fresh);
    return -1;
  }
  return fresh;
}

void forkChild() {
  Registry& r = registry();
  for (Entry* entry : r.entries) {
    const int fd = entry->fd.load(std::memory_order_relaxed);
    // Every listed descriptor counts every fork, a lost one too: a hold taken through it before
    // the fork is not held in the child either.
    entry->forks.fetch_add(1, std::memory_order_relaxed);
    if (fd < 0 || entry->lost.load(std::memory_order_relaxed)) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != entry->dev || st.st_ino != entry->ino) {
      // The application took the number before the fork: it is not ours to touch.
      entry->lost.store(true, std::memory_order_relaxed);
      entry->fd.store(-1, std::memory_order_relaxed);
      continue;
    }
    const int fresh = openOwnDescription(*entry, fd);
    if (fresh >= 0 && ::dup3(fresh, fd, O_CLOEXEC) == fd) {
      ::close(fresh);
      if (entry->claimed) claimWholeFile(fd, false);
      continue;
    }
    // No description of our own: the child must not keep the parent's, so the number goes.
    if (fresh >= 0) ::close(fresh);
    ::close(fd);
    entry->lost.store(true, std::memory_order_relaxed);
    entry->fd.store(-1, std::memory_order_relaxed);
  }
  r.mutex.unlock();
}

// Fills in and lists `entry` for the descriptor `fd`; closes `fd` on failure. Under the lock.
int enlist(Entry& entry, int fd, const std::string& path, int flags, ForkSafeAccess access) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int rc = setSystemError(errno, "fstat", path.c_str());
    ::close(fd);
    return rc;
  }
  entry.fd.store(fd, std::memory_order_relaxed);
  entry.lost.store(false, std::memory_order_relaxed);
  entry.dev = st.st_dev;
  entry.ino = st.st_ino;
  entry.flags = flags & ~(O_CREAT | O_EXCL | O_TRUNC);
  entry.access = access;
  entry.path = path;
  registry().entries.insert(&entry);
  return 0;
}

int accessFlags(ForkSafeAccess access) {
  switch (access) {
    case ForkSafeAccess::kReadWrite:
      return O_RDWR;
    case ForkSafeAccess::kReadOnly:
      return O_RDONLY;
    case ForkSafeAccess::kDirectory:
      return O_RDONLY | O_DIRECTORY;
  }
  return O_RDONLY;
}

}  // namespace

ForkSafeFd::ForkSafeFd(ForkSafeFd&& other) noexcept : m_entry(other.m_entry) {
  other.m_entry = nullptr;
}

ForkSafeFd& ForkSafeFd::operator=(ForkSafeFd&& other) noexcept {
  if (this != &other) {
    reset();
    m_entry = other.m_entry;
    other.m_entry = nullptr;
  }
  return *this;
}

int ForkSafeFd::open(const std::string& path, int flags, mode_t mode, ForkSafeAccess access) {
  return open([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }, path, access, flags);
}

int ForkSafeFd::open(const std::function<int()>& opener, const std::string& path,
                     ForkSafeAccess access) {
  return open(opener, path, access, accessFlags(access) | O_NOFOLLOW | O_NONBLOCK);
}

int ForkSafeFd::open(const std::function<int()>& opener, const std::string& path,
                     ForkSafeAccess access, int flags) {
  reset();
  auto entry = std::make_unique<Entry>();
  std::lock_guard guard(registry().mutex);
  errno = 0;
  const int fd = retryOnEintr([&] { return opener(); });
  if (fd < 0) {
    if (errno == 0) return EINVAL;  // the opener set the message
    return setSystemError(errno, "open", path.c_str());
  }
  if (int rc = enlist(*entry, fd, path, flags, access); rc != 0) return rc;
  m_entry = entry.release();
  return 0;
}

int ForkSafeFd::duplicate(const ForkSafeFd& other) {
  reset();
  if (other.get() < 0) {
    setErrorMessage("'%s': no descriptor to duplicate", other.path().c_str());
    return EBADF;
  }
  auto entry = std::make_unique<Entry>();
  std::lock_guard guard(registry().mutex);
  const int fd = ::fcntl(other.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return setSystemError(errno, "dup", other.path().c_str());
  if (int rc = enlist(*entry, fd, other.m_entry->path, other.m_entry->flags, other.m_entry->access);
      rc != 0)
    return rc;
  // The duplicate shares the description and with it the claim, which a child's new
  // description of this number must then take again.
  entry->claimed = other.m_entry->claimed;
  m_entry = entry.release();
  return 0;
}

int ForkSafeFd::get() const noexcept {
  return m_entry ? m_entry->fd.load(std::memory_order_relaxed) : -1;
}

const std::string& ForkSafeFd::path() const noexcept {
  static const std::string none;
  return m_entry ? m_entry->path : none;
}

bool ForkSafeFd::lost() const noexcept {
  return m_entry && m_entry->lost.load(std::memory_order_relaxed);
}

uint64_t ForkSafeFd::forkCount() const noexcept {
  return m_entry ? m_entry->forks.load(std::memory_order_relaxed) : 0;
}

int ForkSafeFd::check(struct stat* out) {
  if (!m_entry) {
    setErrorMessage("no descriptor is open");
    return EBADF;
  }
  const int fd = get();
  if (fd < 0) {
    setErrorMessage("'%s': its descriptor was closed or reused by the application",
                    m_entry->path.c_str());
    return ESTALE;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_dev == m_entry->dev && st.st_ino == m_entry->ino) {
    if (out != nullptr) *out = st;
    return 0;
  }
  m_entry->lost.store(true, std::memory_order_relaxed);
  m_entry->fd.store(-1, std::memory_order_relaxed);
  setErrorMessage(
      "'%s': descriptor %d no longer names the file (closed or reused by the application); it "
      "is not used again",
      m_entry->path.c_str(), fd);
  return ESTALE;
}

int ForkSafeFd::reopen() {
  if (!m_entry) {
    setErrorMessage("no descriptor to open again");
    return EBADF;
  }
  Entry& entry = *m_entry;
  std::unique_lock guard(registry().mutex);
  const int fd = retryOnEintr(
      [&] { return ::open(entry.path.c_str(), entry.flags | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) return setSystemError(errno, "open again", entry.path.c_str());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int rc = setSystemError(errno, "fstat", entry.path.c_str());
    ::close(fd);
    return rc;
  }
  // The old number, when still ours, is closed; a lost one is only forgotten.
  const int old = entry.fd.load(std::memory_order_relaxed);
  if (old >= 0 && !entry.lost.load(std::memory_order_relaxed)) {
    struct stat was;
    if (::fstat(old, &was) == 0 && was.st_dev == entry.dev && was.st_ino == entry.ino) ::close(old);
  }
  const bool same = st.st_dev == entry.dev && st.st_ino == entry.ino;
  entry.fd.store(fd, std::memory_order_relaxed);
  entry.lost.store(false, std::memory_order_relaxed);
  entry.dev = st.st_dev;
  entry.ino = st.st_ino;
  guard.unlock();  // the claim may wait, and fork() must not wait with it
  if (entry.claimed) claimWholeFile(fd, true);
  if (!same) {
    setErrorMessage("'%s' names another file by now", entry.path.c_str());
    return ESTALE;
  }
  return 0;
}

int ForkSafeFd::claimShared() {
  const int fd = get();
  if (fd < 0) {
    setErrorMessage("'%s': no descriptor to claim the file through", path().c_str());
    return EBADF;
  }
  if (int rc = claimWholeFile(fd, true); rc != 0) {
    if (rc == EAGAIN || rc == EACCES) {
      setErrorMessage("'%s': another process has held a test lock on it for over %d ms",
                      m_entry->path.c_str(), kClaimWaitMillis);
      return EWOULDBLOCK;
    }
    return setSystemError(rc, "fcntl(F_OFD_SETLK)", m_entry->path.c_str());
  }
  std::lock_guard guard(registry().mutex);
  m_entry->claimed = true;
  return 0;
}

void ForkSafeFd::registerForkHandlers() {
  (void)registry();
}

void ForkSafeFd::reset() noexcept {
  if (!m_entry) return;
  Registry& r = registry();
  {
    // Out of the list and closed in one step for fork(): a child made in between would keep a
    // copy of the description, and with it a lock the parent is about to drop.
    std::lock_guard guard(r.mutex);
    r.entries.erase(m_entry);
    const int fd = m_entry->fd.load(std::memory_order_relaxed);
    if (fd >= 0 && !m_entry->lost.load(std::memory_order_relaxed)) {
      struct stat st;
      if (::fstat(fd, &st) == 0 && st.st_dev == m_entry->dev && st.st_ino == m_entry->ino)
        ::close(fd);
    }
  }
  delete m_entry;
  m_entry = nullptr;
}

}  // namespace ORX
