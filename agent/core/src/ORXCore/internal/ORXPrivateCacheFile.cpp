#include "ORXCore/internal/ORXPrivateCacheFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/internal/ORXSysCall.h"
#include "ORXCore/internal/ORXCacheFileLayout.h"
#include "ORXCore/internal/ORXCacheFiles.h"

namespace ORX {

namespace {

// What sets private file names apart: "<base>" + kInfix + six letters or digits.
constexpr const char* kInfix = ".private.";
constexpr size_t kInfixLength = 9;
constexpr size_t kSuffixLength = 6;
static_assert(std::char_traits<char>::length(kInfix) == kInfixLength);

int openNoFollow(const std::string& path, int extraFlags) {
  return retryOnEintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | extraFlags, 0600); });
}

// Splits `path` into its folder and the prefix "<base>.private." of its name; false when it is
// not named like a private file.
bool splitPrivateName(const std::string& path, std::string& folder, std::string& prefix) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  if (name.size() < kInfixLength + kSuffixLength) return false;
  prefix = name.substr(0, name.size() - kSuffixLength);
  return prefix.compare(prefix.size() - kInfixLength, kInfixLength, kInfix) == 0 &&
         hasRandomSuffix(name, prefix);
}

// Whether the file open at `fd` (of `size` bytes) is what a private file of ours can be: a
// cache file (its magic in place, whatever else is damaged), or nothing yet (empty, or the
// zero bytes of a file mapped and never formatted). Anything else is somebody else's.
bool holdsCacheOrNothing(int fd, off_t size) {
  char head[cachefile::kHeaderSize];
  const size_t want = static_cast<size_t>(std::min<off_t>(size, sizeof head));
  const ssize_t n = retryOnEintr([&] { return ::pread(fd, head, want, 0); });
  if (n == static_cast<ssize_t>(want) && cachefile::holdsMagic(head, want)) return true;
  return isZeroRange(fd, 0, static_cast<uint64_t>(size));
}

}  // namespace

int ORXPrivateCacheFile::reserveName(const std::string& base, std::string& name) {
  // generateTmpName adds ".XXXXXX".
  return TemporaryFile::generateTmpName(name, base + std::string(kInfix, kInfixLength - 1));
}

std::unique_ptr<ORXPrivateCacheFile> ORXPrivateCacheFile::claim(const std::string& path) {
  // A stale-file sweep in another process may remove the path between our open and our lock;
  // the sweep removes only what it locked exclusively, so after our lock is granted the path
  // either still names our file (claimed now, safe from sweeps) or is gone and we make it anew.
  for (int attempt = 0; attempt < 8; ++attempt) {
    ForkSafeFd fd;
    const int rc = fd.open(
        [&] {
          const int opened = openNoFollow(path, 0);
          return opened >= 0 || errno != ENOENT ? opened : openNoFollow(path, O_CREAT | O_EXCL);
        },
        path, ForkSafeAccess::kReadWrite);
    if (rc == EEXIST) continue;
    if (rc != 0 || fd.claimShared() != 0) return nullptr;
    if (pathNamesDescriptor(path, fd.get()))
      return std::unique_ptr<ORXPrivateCacheFile>(new ORXPrivateCacheFile(path, std::move(fd)));
  }
  setErrorMessage("claim '%s': the file keeps being replaced", path.c_str());
  return nullptr;
}

int ORXPrivateCacheFile::removeStaleSiblings(const std::string& path) {
  std::string folder, prefix;
  if (!splitPrivateName(path, folder, prefix)) return 0;
  const std::string own = path.substr(folder.size());
  int removed = 0;
  OpenDir dir(folder.empty() ? std::string(".") : folder, false);
  while (dir.read()) {
    if (dir.name() == own || !hasRandomSuffix(dir.name(), prefix)) continue;
    // A second link would be a name that is not ours to take away with it.
    if (removeUnusedFile(folder + dir.name(), [](int fd, const struct stat& st) {
          return st.st_nlink == 1 && holdsCacheOrNothing(fd, st.st_size);
        }))
      ++removed;
  }
  return removed;
}

ORXPrivateCacheFile::ORXPrivateCacheFile(std::string path, ForkSafeFd fd)
    : m_path(std::move(path)), m_fd(std::move(fd)), m_pid(::getpid()) {}

ORXPrivateCacheFile::~ORXPrivateCacheFile() = default;

int ORXPrivateCacheFile::replaceWith(const std::string& made) {
  ForkSafeFd fd;
  int rc = fd.open([&] { return openNoFollow(made, 0); }, made, ForkSafeAccess::kReadWrite);
  if (rc == 0) rc = fd.claimShared();
  if (rc != 0) {
    discardReplacementFile(made);
    return rc;
  }
  if (rc = moveReplacementIntoPlace(made, m_path); rc != 0) return rc;
  m_fd = std::move(fd);  // the old file is unlinked; its claim goes with its descriptor
  return 0;
}

int ORXPrivateCacheFile::remove() {
  if (::getpid() != m_pid) return 0;
  // A claim whose number the application took is opened again, to prove the path is ours.
  if (m_fd.check() != 0 && m_fd.reopen() != 0) return 0;
  if (!pathNamesDescriptor(m_path, m_fd.get())) return 0;
  if (::unlink(m_path.c_str()) != 0 && errno != ENOENT)
    return setSystemError(errno, "unlink", m_path.c_str());
  return 0;
}

}  // namespace ORX
