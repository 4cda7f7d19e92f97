#include "ORXCore/internal/ORXCacheReadView.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/internal/ORXSysCall.h"
#include "ORXCore/ORXMemoryMappedFile.h"

namespace ORX {

namespace {

// Copies the first `size` bytes of `from` into the empty file `to`: in the kernel where it can
// (copy_file_range, else sendfile, which need no buffer here), else through a small buffer.
// 0, or the errno value of the call that failed (EIO when `from` ends before `size`).
int copyBytes(int from, int to, size_t size) {
  enum class Way { kRange, kSendfile, kBuffer } way = Way::kRange;
  std::vector<char> buffer;
  off_t done = 0;
  while (static_cast<size_t>(done) < size) {
    const size_t want = std::min<size_t>(size - static_cast<size_t>(done), size_t{1} << 30);
    ssize_t n = -1;
    switch (way) {
      case Way::kRange: {
        off_t in = done, out = done;
        n = retryOnEintr([&] { return ::copy_file_range(from, &in, to, &out, want, 0); });
        break;
      }
      case Way::kSendfile: {
        // sendfile writes at the file offset of `to`, which every way leaves at `done`.
        off_t in = done;
        n = retryOnEintr([&] { return ::sendfile(to, from, &in, want); });
        break;
      }
      case Way::kBuffer: {
        buffer.resize(size_t{1} << 20);
        n = retryOnEintr([&] {
          return ::pread(from, buffer.data(), std::min(want, buffer.size()), done);
        });
        if (n > 0) {
          for (ssize_t written = 0; written < n;) {
            const ssize_t w = retryOnEintr([&] {
              return ::pwrite(to, buffer.data() + written, static_cast<size_t>(n - written),
                              done + written);
            });
            if (w < 0) return errno;
            written += w;
          }
        }
        break;
      }
    }
    if (n < 0) {
      const int code = errno;
      // A pair of files the kernel cannot copy between this way: the next way, from where the
      // copy got to. Anything else (no room left, a read error) is the copy's failure.
      const bool unsupported = code == EXDEV || code == EINVAL || code == ENOSYS ||
                               code == EOPNOTSUPP || code == ENOTSUP;
      if (!unsupported || way == Way::kBuffer) return code;
      way = way == Way::kRange ? Way::kSendfile : Way::kBuffer;
      if (::lseek(to, done, SEEK_SET) < 0) return errno;
      continue;
    }
    if (n == 0) return EIO;  // shorter than its size under the lock: nothing may cut it short
    done += n;
    if (way != Way::kSendfile && ::lseek(to, done, SEEK_SET) < 0) return errno;
  }
  return 0;
}

// The folder of `path` ("." for a bare name).
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new, empty private file: unlinked and never to be linked (O_EXCL), 0600, in `folder`; or,
// with an empty folder, an anonymous memory file. The descriptor, or -1 with errno set.
int openPrivateFile(const std::string& folder) {
  if (folder.empty())
    return retryOnEintr([] { return ::memfd_create("orxlocal-read-copy", MFD_CLOEXEC); });
  return retryOnEintr([&] {
    return ::open(folder.c_str(), O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  });
}

}  // namespace

ORXCacheReadView::~ORXCacheReadView() {
  close();
}

void ORXCacheReadView::close() {
  m_region.reset();  // before the descriptor, whose closing drops the lock
  m_fd.reset();
  m_detached = false;
}

int ORXCacheReadView::open(const std::string& path, bool ownedOnly, int64_t waitNanos) {
  UniqueFd fd;
  if (int rc = openSharedLocked(path, ownedOnly, fd, waitNanos); rc != 0) return rc;
  // The size under the lock: no writer can change it until the lock is given back.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return setSystemError(errno, "fstat", path.c_str());
  ORXMappedRegion region;
  if (st.st_size > 0) {
    if (int rc = region.mapShared(fd.get(), static_cast<size_t>(st.st_size), PROT_READ); rc != 0)
      return setSystemError(rc, "mmap", path.c_str());
    ::madvise(region.address(), region.size(), MADV_RANDOM);  // a hint; ignored on failure
  }
  m_path = path;
  m_fd = std::move(fd);
  m_region = std::move(region);
  return 0;
}

void ORXCacheReadView::releaseResident() const {
  if (m_region) ::madvise(m_region.address(), m_region.size(), MADV_DONTNEED);
}

int ORXCacheReadView::copyInto(std::string& bytes) const {
  return readWholeFile(m_fd.get(), m_path, bytes);
}

}  // namespace ORX

namespace ORX {

int ORXCacheReadView::detach() {
  if (m_detached) return 0;
  const size_t size = m_region.size();
  std::vector<std::string> places{folderOf(m_path)};
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') places.push_back(tmp);
  places.push_back("/tmp");
  places.push_back("");  // an anonymous memory file, the last resort
  // The last place's failure is the one told: each is tried only when the one before failed.
  int failed = 0;
  std::string failedWhere;
  for (const std::string& place : places) {
    const int fd = openPrivateFile(place);
    if (fd < 0) {
      failed = errno;
      failedWhere = place.empty() ? "memory" : place;
      continue;
    }
    UniqueFd copy(fd);
    if (int rc = copyBytes(m_fd.get(), copy.get(), size); rc != 0) {
      // The place has no room (or fails otherwise); the copy made so far goes with its descriptor.
      failed = rc;
      failedWhere = place.empty() ? "memory" : place;
      continue;
    }
    ORXMappedRegion region;
    if (size > 0) {
      if (int rc = region.mapShared(copy.get(), size, PROT_READ); rc != 0)
        return setSystemError(rc, "mmap", m_path.c_str());
    }
    m_region = std::move(region);  // unmaps the file
    m_fd = std::move(copy);        // closes the file, which gives back its lock
    m_detached = true;
    return 0;
  }
  setErrorMessage("cannot make a private copy of its %zu bytes to read without holding its "
                  "lock: %s (the last place tried: %s)",
                  size, std::strerror(failed), failedWhere.c_str());
  return failed;
}

}  // namespace ORX
