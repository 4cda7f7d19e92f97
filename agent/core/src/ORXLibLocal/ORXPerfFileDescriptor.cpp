#include "ORXLibLocal/ORXPerfFileDescriptor.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <filesystem>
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

int flockRetry(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

int PerfFileDescriptor::open(const std::string& path, const ORXMemoryMappedFile& view) {
  assert(!m_fd);
  UniqueFd fd;
  while (!fd) {
    fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd && errno != EINTR) return setSystemError(errno, "open perf cache", path.c_str());
  }
  struct stat own {};
  struct stat named {};
  if (::fstat(fd.get(), &own) != 0 || ::stat(path.c_str(), &named) != 0)
    return setSystemError(errno, "examine perf cache", path.c_str());
  // The descriptor names what the path names, and the mapping is of what the path names: with
  // both looked up just now, the descriptor is of the mapped file unless the path was switched
  // back and forth in between, which only shows as a size check of the wrong file.
  if (own.st_dev != named.st_dev || own.st_ino != named.st_ino || !view.isFileAt(path)) {
    setErrorMessage("perf cache '%s': replaced while it was being opened", path.c_str());
    return ESTALE;
  }
  m_fd = std::move(fd);
  m_dev = own.st_dev;
  m_ino = own.st_ino;
  m_path = path;
  return 0;
}

int PerfFileDescriptor::checkSize(size_t size) const {
  assert(m_fd);
  struct stat st {};
  if (::fstat(m_fd.get(), &st) != 0)
    return setSystemError(errno, "examine perf cache", m_path.c_str());
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) < size) {
    setErrorMessage("perf cache '%s': cut short to %lld bytes under its %zu-byte mapping",
                    m_path.c_str(), static_cast<long long>(st.st_size), size);
    return EIO;
  }
  return 0;
}

int PerfFileDescriptor::lockWriters() {
  assert(m_fd && !m_writersLock);
  // Registered first: a fork() between taking the lock and registering it would leave the lock
  // in the child.
  PerfDescriptorRegistry::add(this);
  if (int rc = flockRetry(m_fd.get(), LOCK_EX | LOCK_NB); rc != 0) {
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
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // A reserved name in the same folder, which no cache file can have (those begin with an
  // EID's text); the rename below replaces the empty file reserved there.
  std::string aside;
  if (int rc = TemporaryFile::generateTmpName(
          aside, (folder.empty() ? std::string(".") : folder) + "/.perfdata-stale");
      rc != 0)
    return rc;
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    const int error = errno;
    ::unlink(aside.c_str());
    if (error == ENOENT) return 0;  // gone already
    return setSystemError(error, "move aside perf cache", path.c_str());
  }
  struct stat st {};
  if (::lstat(aside.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino) {
    if (::unlink(aside.c_str()) != 0)
      return setSystemError(errno, "remove perf cache", aside.c_str());
    return 0;
  }
  // Another file took the path since it was checked: it goes back, unless a still newer one
  // is there by now, which replaced it in any case.
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    ::unlink(aside.c_str());
    if (error != EEXIST) return setSystemError(error, "put back perf cache", path.c_str());
  }
  setErrorMessage("perf cache '%s': replaced by a new file; the new file is kept", path.c_str());
  return EEXIST;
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
