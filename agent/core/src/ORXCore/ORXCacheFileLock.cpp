#include "ORXCore/ORXCacheFileLock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "ORXCommon/ORXError.h"
#include "ORXCore/ORXEventsFolder.h"

namespace ORX {

// One cache line: the lock's word and the sequence share it with nothing else.
struct alignas(64) ORXCacheFileLock::Object {
  uint32_t magic;
  uint32_t mutexSize;
  uint32_t ready;
  uint32_t reserved;
  pthread_mutex_t mutex;
  // Odd while a holder may be changing the file (from lock to unlock); see readBegin.
  uint64_t sequence;
};

namespace {

// "MXRO" in the file: an ORX lock with a sequence. Objects of the build before the sequence
// ("LXRO") are made afresh, so no process locks without moving the sequence.
constexpr uint32_t kMagic = 0x4F52584D;
constexpr int kOpenAttempts = 8;

}  // namespace

std::string ORXCacheFileLock::objectName(FileId id) {
  char name[64];
  std::snprintf(name, sizeof name, "cache-%llx-%llx", static_cast<unsigned long long>(id.first),
                static_cast<unsigned long long>(id.second));
  return name;
}

namespace {

int retryFlock(int fd, int operation) {
  while (::flock(fd, operation) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

// The checked folder of lock objects, made 0700 when missing.
int lockFolder(detail::EventsFolderPtr& folder) {
  return detail::acquireEventsFolder(ORXCacheFileLock::folderPath(), ::geteuid(), folder);
}

int initialise(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  const int rc = ::pthread_mutex_init(mutex, &attr);
  ::pthread_mutexattr_destroy(&attr);
  return rc;
}

}  // namespace

std::string ORXCacheFileLock::folderPath() {
  const char* dir = std::getenv("ORX_LOCK_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  const uid_t euid = ::geteuid();
  if (euid == 0) return "/run/tekagent-locks";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/tekagent-locks";
  return "/dev/shm/tekagent-locks-" + std::to_string(euid);
}

struct ORXCacheFileLock::Mapping {
  Object* object;
  ~Mapping() { ::munmap(object, sizeof(Object)); }
};

namespace {

// The process's mappings of lock objects, by cache file. Entries die with their last holder. The
// mutex is never held across anything that takes another lock, and a forked child unlocks it.
std::mutex g_mappingsMutex;
std::map<ORXCacheFileLock::FileId, std::weak_ptr<ORXCacheFileLock::Mapping>> g_mappings;

void mappingsPrepare() {
  g_mappingsMutex.lock();
}
void mappingsRelease() {
  g_mappingsMutex.unlock();
}
[[maybe_unused]] const bool g_mappingsForkSafe =
    ::pthread_atfork(mappingsPrepare, mappingsRelease, mappingsRelease) == 0;

}  // namespace

ORXCacheFileLock::~ORXCacheFileLock() = default;

ORXCacheFileLock::Object* ORXCacheFileLock::object() const {
  static_assert(sizeof(Object) == 64);
  static_assert(offsetof(Object, mutex) == 16);
  static_assert(offsetof(Object, sequence) == 56);
  return m_mapping ? m_mapping->object : nullptr;
}

int ORXCacheFileLock::open(FileId id, const std::string& path) {
  m_mapping.reset();
  m_id = id;
  m_path = path;
  {
    std::lock_guard<std::mutex> guard(g_mappingsMutex);
    auto it = g_mappings.find(id);
    if (it != g_mappings.end()) m_mapping = it->second.lock();
  }
  if (m_mapping && __atomic_load_n(&m_mapping->object->magic, __ATOMIC_ACQUIRE) == kMagic) return 0;
  std::shared_ptr<Mapping> fresh;
  if (int rc = mapObject(fresh); rc != 0) {
    m_mapping.reset();
    return rc;
  }
  std::lock_guard<std::mutex> guard(g_mappingsMutex);
  std::weak_ptr<Mapping>& slot = g_mappings[id];
  std::shared_ptr<Mapping> existing = slot.lock();
  // Another thread mapped it meanwhile: one address per process, so use that one.
  if (existing && existing != m_mapping &&
      __atomic_load_n(&existing->object->magic, __ATOMIC_ACQUIRE) == kMagic) {
    m_mapping = std::move(existing);
  } else {
    m_mapping = std::move(fresh);
    slot = m_mapping;
  }
  return 0;
}

int ORXCacheFileLock::mapObject(std::shared_ptr<Mapping>& out) {
  const std::string& path = m_path;
  detail::EventsFolderPtr folder;
  if (int rc = lockFolder(folder); rc != 0) return rc;
  const std::string name = objectName(m_id);
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd;
    do {
      fd = ::openat(folder->fd(), name.c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return setSystemError(errno, "open lock object of", path.c_str());
    // The mapping keeps the open file description, and with it the flock, alive after the
    // descriptor is closed: the flock is let go by hand.
    struct Closer {
      int fd;
      ~Closer() {
        ::flock(fd, LOCK_UN);
        ::close(fd);
      }
    } closer{fd};
    // Sized and initialised under the object's flock, so two openers cannot both make it.
    if (int rc = retryFlock(fd, LOCK_EX); rc != 0)
      return setSystemError(rc, "flock lock object of", path.c_str());
    struct stat st;
    if (::fstat(fd, &st) != 0) return setSystemError(errno, "fstat lock object of", path.c_str());
    if (st.st_nlink == 0) continue;  // removed (its file was replaced) while we opened it
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        (st.st_mode & 077) != 0) {
      setErrorMessage(
          "lock object '%s/%s' of '%s' is not a private file of this user; it is not used",
          folder->path().c_str(), name.c_str(), path.c_str());
      return EPERM;
    }
    if (st.st_size != 0 && st.st_size != static_cast<off_t>(sizeof(Object))) {
      // Damaged: made afresh. Whoever mapped it finds its magic gone at the next lock.
      ::unlinkat(folder->fd(), name.c_str(), 0);
      continue;
    }
    if (st.st_size == 0 && ::ftruncate(fd, sizeof(Object)) != 0)
      return setSystemError(errno, "size lock object of", path.c_str());
    void* p = ::mmap(nullptr, sizeof(Object), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return setSystemError(errno, "map lock object of", path.c_str());
    auto mapping = std::make_shared<Mapping>();
    mapping->object = static_cast<Object*>(p);
    Object* o = mapping->object;
    if (o->ready == 1 && o->magic == kMagic && o->mutexSize == sizeof(pthread_mutex_t)) {
      out = std::move(mapping);
      return 0;
    }
    if (o->ready == 1) {  // initialised, but not as this build would: made afresh
      ::unlinkat(folder->fd(), name.c_str(), 0);
      continue;
    }
    // A maker that died before it finished left it unready; nobody can be using its mutex.
    if (int rc = initialise(&o->mutex); rc != 0)
      return setSystemError(rc, "initialise lock of", path.c_str());
    o->magic = kMagic;
    o->mutexSize = sizeof(pthread_mutex_t);
    __atomic_store_n(&o->ready, 1u, __ATOMIC_RELEASE);
    out = std::move(mapping);
    return 0;
  }
  setErrorMessage("lock object of '%s' keeps being replaced", path.c_str());
  return EAGAIN;
}

int ORXCacheFileLock::lock() {
  Object* o = object();
  if (o == nullptr) {
    setErrorMessage("lock of '%s' is not open", m_path.c_str());
    return EBADF;
  }
  // An object damaged or replaced since it was mapped is refused; the next opening of the cache
  // file maps the one there now.
  if (__atomic_load_n(&o->magic, __ATOMIC_ACQUIRE) != kMagic) {
    setErrorMessage("lock object of '%s' was damaged after it was opened", m_path.c_str());
    return EBADF;
  }
  int rc = ::pthread_mutex_lock(&o->mutex);
  if (rc == EOWNERDEAD) {
    // The holder died inside its hold; the file says (dirty mark) whether it left work half
    // done, which the cache repairs before anything reads it.
    ::pthread_mutex_consistent(&o->mutex);
    rc = 0;
  }
  if (rc != 0) return setSystemError(rc, "lock", m_path.c_str());
  // Odd from here to unlock. A holder that died left it odd already; it stays so until this
  // holder, which repairs what the dead one left, lets go.
  const uint64_t sequence = __atomic_load_n(&o->sequence, __ATOMIC_RELAXED);
  __atomic_store_n(&o->sequence, sequence | 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  return 0;
}

void ORXCacheFileLock::unlock() {
  if (Object* o = object()) {
    // Every store of the hold is visible before the sequence says it is over.
    const uint64_t sequence = __atomic_load_n(&o->sequence, __ATOMIC_RELAXED);
    __atomic_store_n(&o->sequence, sequence + 1, __ATOMIC_RELEASE);
    ::pthread_mutex_unlock(&o->mutex);
  }
}

uint64_t ORXCacheFileLock::readBegin() const {
  const Object* o = object();
  if (o == nullptr || __atomic_load_n(&o->magic, __ATOMIC_RELAXED) != kMagic) return 1;
  return __atomic_load_n(&o->sequence, __ATOMIC_ACQUIRE);
}

bool ORXCacheFileLock::readEnd(uint64_t begin) const {
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return (begin & 1) == 0 && __atomic_load_n(&object()->sequence, __ATOMIC_RELAXED) == begin;
}

void ORXCacheFileLock::remove(FileId id) {
  {
    std::lock_guard<std::mutex> guard(g_mappingsMutex);
    g_mappings.erase(id);
  }
  detail::EventsFolderPtr folder;
  if (lockFolder(folder) != 0) return;
  ::unlinkat(folder->fd(), objectName(id).c_str(), 0);
}

}  // namespace ORX
