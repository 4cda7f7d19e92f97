#include "ORXCore/ORXMemoryMappedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <map>
#include <utility>

#include "ORXCommon/ORXError.h"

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

// Never destroyed, like the registry: views unmapped during static destruction still take it.
std::mutex& registryMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::map<InodeKey, std::weak_ptr<ORXMemoryMappedFile::FileMutex>>* registry() {
  // Never destroyed: views may outlive static destruction.
  static auto* table = new std::map<InodeKey, std::weak_ptr<ORXMemoryMappedFile::FileMutex>>;
  return table;
}

constexpr int kLockSpins = 64;

int retryFlock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Makes the file at least `size` bytes long, reserving the space.
int ensureSize(int fd, size_t size, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return setSystemError(errno, "fstat", path.c_str());
  if (static_cast<size_t>(st.st_size) >= size) return 0;
  int rc;
  do {
    rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (rc == EINTR);
  if (rc != 0) return setSystemError(rc, "posix_fallocate", path.c_str());
  return 0;
}

}  // namespace

ORXMemoryMappedFile::~ORXMemoryMappedFile() {
  if (m_locked) unlock();
  unmap();
}

void* ORXMemoryMappedFile::mapDescriptor(int fd, size_t size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    setSystemError(errno, "fstat", m_path.c_str());
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    setErrorMessage("map '%s': not a regular file", m_path.c_str());
    ::close(fd);
    return nullptr;
  }
  if (size == 0) size = static_cast<size_t>(st.st_size);
  if (size == 0) {
    setErrorMessage("map '%s': the file is empty", m_path.c_str());
    ::close(fd);
    return nullptr;
  }
  if (ensureSize(fd, size, m_path) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    setSystemError(errno, "mmap", m_path.c_str());
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<FileMutex> fileMutex;
  {
    std::lock_guard guard(registryMutex());
    auto& slot = (*registry())[InodeKey(st.st_dev, st.st_ino)];
    fileMutex = slot.lock();
    if (!fileMutex) {
      fileMutex = std::make_shared<FileMutex>();
      fileMutex->dev = st.st_dev;
      fileMutex->ino = st.st_ino;
      slot = fileMutex;
    }
  }
  m_fd = fd;
  m_memory = memory;
  m_size = size;
  m_fileMutex = std::move(fileMutex);
  return m_memory;
}

void* ORXMemoryMappedFile::map(const std::string& path, size_t size,
                               const tFileMappingOptions& options, void* address) {
  assert(m_memory == nullptr && address == nullptr);
  (void)address;
  m_path = path;
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (options.disposition == kMapOpenOrCreate) flags |= O_CREAT;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    setSystemError(errno, "open", path.c_str());
    return nullptr;
  }
  return mapDescriptor(fd, size);
}

void* ORXMemoryMappedFile::remap(size_t size, void* address, const ORXMemoryMappedFile& other) {
  assert(m_memory == nullptr && address == nullptr);
  (void)address;
  m_path = other.m_path;
  if (other.m_fd < 0) {
    setErrorMessage("remap '%s': the other view is not mapped", m_path.c_str());
    return nullptr;
  }
  int fd = ::fcntl(other.m_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    setSystemError(errno, "dup", m_path.c_str());
    return nullptr;
  }
  return mapDescriptor(fd, size);
}

void ORXMemoryMappedFile::unmap() {
  if (m_locked) unlock();
  if (m_memory != nullptr) ::munmap(m_memory, m_size);
  if (m_fd >= 0) ::close(m_fd);
  m_memory = nullptr;
  m_size = 0;
  m_fd = -1;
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

bool ORXMemoryMappedFile::isFileAt(const std::string& path) const {
  struct stat mine, there;
  if (m_fd < 0 || ::fstat(m_fd, &mine) != 0 || ::lstat(path.c_str(), &there) != 0) return false;
  return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

int ORXMemoryMappedFile::lock(bool tryOnly) {
  if (m_fd < 0) {
    setErrorMessage("lock '%s': the file is not mapped", m_path.c_str());
    return EBADF;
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
  int rc = retryFlock(m_fd, LOCK_EX | LOCK_NB);
  for (int spin = 0; !tryOnly && rc == EWOULDBLOCK && spin < kLockSpins; ++spin) {
    sched_yield();
    rc = retryFlock(m_fd, LOCK_EX | LOCK_NB);
  }
  if (!tryOnly && rc == EWOULDBLOCK) rc = retryFlock(m_fd, LOCK_EX);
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
  int rc = retryFlock(m_fd, LOCK_UN);
  m_locked = false;
  m_fileMutex->mutex.unlock();
  return rc == 0 ? 0 : setSystemError(rc, "flock unlock", m_path.c_str());
}

int ORXMemoryMappedFile::syncMemory() {
  if (m_memory == nullptr) return 0;
  if (::msync(m_memory, m_size, MS_SYNC) != 0) return setSystemError(errno, "msync", m_path.c_str());
  return 0;
}

size_t ORXMemoryMappedFile::getMemoryPageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

int ORXMemoryMappedFile::removeLockedCacheFile(const std::string& path, int /*code*/) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return setSystemError(errno, "unlink", path.c_str());
  return 0;
}

}  // namespace ORX
