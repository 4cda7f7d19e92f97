#include "ORXLibLocal/internal/ORXPerfFileDescriptor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cassert>
#include <cerrno>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"

namespace ORX::detail {
namespace {

constexpr const char* kWhat = "perf cache";

}  // namespace

int PerfFileDescriptor::open(const std::string& path, const ORXMemoryMappedFile& view) {
  assert(!m_fd);
  if (int rc = m_fd.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0,
                         ForkSafeAccess::kReadOnly);
      rc != 0)
    return rc;
  struct stat own {};
  struct stat named {};
  if (m_fd.check(&own) != 0 || ::stat(path.c_str(), &named) != 0) {
    const int rc = setSystemError(errno, "examine perf cache", path.c_str());
    m_fd.reset();
    return rc;
  }
  // The descriptor names what the path names, and the mapping is of what the path names: with
  // both looked up just now, the descriptor is of the mapped file unless the path was switched
  // back and forth in between, which only shows as a size check of the wrong file.
  if (!sameFile(own, named) || !view.isFileAt(path)) {
    setErrorMessage("perf cache '%s': replaced while it was being opened", path.c_str());
    m_fd.reset();
    return ESTALE;
  }
  m_id = FileId{own.st_dev, own.st_ino};
  m_path = path;
  return 0;
}

int PerfFileDescriptor::ensure() {
  if (m_fd.check() == 0) return 0;
  if (!m_fd.lost()) return ESTALE;
  // The application closed or reused the number: the file is opened anew by its path, and a
  // writer's lock, which went with the old description, is taken again.
  const int rc = m_fd.reopen();
  if (rc != 0) {
    if (rc == ESTALE)
      setErrorMessage(
          "perf cache '%s': its descriptor was closed by the application, and the path "
          "names another file now",
          m_path.c_str());
    m_fd.reset();
    m_writersLock = false;
    return ESTALE;
  }
  if (!m_writersLock) return 0;
  if (lockFile(m_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    setErrorMessage(
        "perf cache '%s': its descriptor was closed by the application, and another "
        "writer holds the file now",
        m_path.c_str());
    m_fd.reset();
    m_writersLock = false;
    return ESTALE;
  }
  m_lockForks = m_fd.forkCount();
  return 0;
}

int PerfFileDescriptor::checkSize(size_t size) {
  // A descriptor given up earlier (lost, and its path naming another file) stays failed.
  if (int rc = ensure(); rc != 0) return rc;
  return checkFileSize(m_fd.get(), size, kWhat, m_path);
}

int PerfFileDescriptor::lockWriters() {
  assert(m_fd && !m_writersLock);
  if (int rc = ensure(); rc != 0) return rc;
  if (int rc = lockFile(m_fd.get(), LOCK_EX | LOCK_NB); rc != 0) {
    if (rc == EWOULDBLOCK) {
      setErrorMessage("perf cache '%s': in use by another writer", m_path.c_str());
      return rc;
    }
    return setSystemError(rc, "flock perf cache", m_path.c_str());
  }
  m_writersLock = true;
  m_lockForks = m_fd.forkCount();
  return 0;
}

int PerfFileDescriptor::removeIfAt(const std::string& path) const {
  assert(m_fd);
  // A name no cache file can have (those begin with an EID's text).
  return removeIfSameFile(path, m_id, ".perfdata-stale", kWhat);
}

void PerfFileDescriptor::close() {
  m_writersLock = false;
  m_fd.reset();  // drops the lock with the last descriptor of its description
}

}  // namespace ORX::detail
