#include "ORXCore/internal/ORXCacheReadView.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

#include "ORXCommon/ORXError.h"
#include "ORXCore/ORXMemoryMappedFile.h"

namespace ORX {

ORXCacheReadView::~ORXCacheReadView() {
  close();
}

void ORXCacheReadView::close() {
  m_region.reset();  // before the descriptor, whose closing drops the lock
  m_fd.reset();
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
