#include "ORXLibLocal/internal/ORXPerfFileDescriptor.h"

#include <pthread.h>
#include <sys/file.h>

#include <cassert>
#include <cerrno>
#include <mutex>
#include <set>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"

namespace ORX::detail {

// The descriptors of this process that hold a writer's lock, closed in a forked child. The
// mutex is held across fork(), so the child never inherits the set in the middle of a change.
struct PerfDescriptorRegistry {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // Guarded by mutex().
  static std::set<PerfFileDescriptor*>& holders() {
    static std::set<PerfFileDescriptor*> s;
    return s;
  }

  static void prepare() { mutex().lock(); }
  static void parent() { mutex().unlock(); }
  static void child() {
    for (PerfFileDescriptor* d : holders()) {
      d->m_fd.reset();  // the parent's copy keeps the description and its lock
      d->m_writersLock = false;
    }
    holders().clear();
    mutex().unlock();
  }

  static void add(PerfFileDescriptor* d) {
    static const bool registered = ::pthread_atfork(prepare, parent, child) == 0;
    (void)registered;
    std::lock_guard guard(mutex());
    holders().insert(d);
  }
  static void remove(PerfFileDescriptor* d) {
    std::lock_guard guard(mutex());
    holders().erase(d);
  }
};

namespace {

constexpr const char* kWhat = "perf cache";

}  // namespace

int PerfFileDescriptor::open(const std::string& path, const ORXMemoryMappedFile& view) {
  assert(!m_fd);
  UniqueFd fd;
  FileId id;
  if (int rc = openReadOnlyAt(path, kWhat, fd, id); rc != 0) return rc;
  // The descriptor names what the path names, and the mapping is of what the path names: with
  // both looked up just now, the descriptor is of the mapped file unless the path was switched
  // back and forth in between, which only shows as a size check of the wrong file.
  if (!view.isFileAt(path)) {
    setErrorMessage("perf cache '%s': replaced while it was being opened", path.c_str());
    return ESTALE;
  }
  m_fd = std::move(fd);
  m_id = id;
  m_path = path;
  return 0;
}

int PerfFileDescriptor::checkSize(size_t size) const {
  assert(m_fd);
  return checkFileSize(m_fd.get(), size, kWhat, m_path);
}

int PerfFileDescriptor::lockWriters() {
  assert(m_fd && !m_writersLock);
  // Registered first: a fork() between taking the lock and registering it would leave the lock
  // in the child.
  PerfDescriptorRegistry::add(this);
  if (int rc = lockFile(m_fd.get(), LOCK_EX | LOCK_NB); rc != 0) {
    PerfDescriptorRegistry::remove(this);
    if (rc == EWOULDBLOCK) {
      setErrorMessage("perf cache '%s': in use by another writer", m_path.c_str());
      return rc;
    }
    return setSystemError(rc, "flock perf cache", m_path.c_str());
  }
  m_writersLock = true;
  return 0;
}

int PerfFileDescriptor::removeIfAt(const std::string& path) const {
  assert(m_fd);
  // A name no cache file can have (those begin with an EID's text).
  return removeIfSameFile(path, m_id, ".perfdata-stale", kWhat);
}

void PerfFileDescriptor::close() {
  // A holder leaves the registry and closes under its mutex, so no fork() in between can hand
  // the child a copy of the lock that the parent is about to drop.
  std::unique_lock<std::mutex> guard;
  if (m_writersLock) {
    guard = std::unique_lock<std::mutex>(PerfDescriptorRegistry::mutex());
    PerfDescriptorRegistry::holders().erase(this);
  }
  m_writersLock = false;
  m_fd.reset();  // drops the lock with the last descriptor of its description
}

}  // namespace ORX::detail
