#include "ORXCore/ORXPrivateCacheFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"

namespace ORX {

namespace {

// mkstemp's suffix: a dot and six characters of [A-Za-z0-9].
constexpr size_t kSuffixLength = 6;

int openNoFollow(const std::string& path, int extraFlags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | extraFlags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Takes the claim lock on `fd`: shared (a claim) or exclusive (a stale test), waiting or not.
int lockClaim(int fd, short type, bool wait) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// True when `path` names the file open at `fd`.
bool pathNamesDescriptor(const std::string& path, int fd) {
  struct stat byPath, byFd;
  if (::lstat(path.c_str(), &byPath) != 0 || ::fstat(fd, &byFd) != 0) return false;
  return byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

bool isSuffixChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Splits "<folder>/<base>.XXXXXX" into the folder and the name prefix "<base>."; false when
// `path` is not named like a private file.
bool splitPrivateName(const std::string& path, std::string* folder, std::string* prefix) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  *folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  if (folder->empty()) folder->push_back('/');
  if (name.size() < kSuffixLength + 2 || name[name.size() - kSuffixLength - 1] != '.') return false;
  for (size_t i = name.size() - kSuffixLength; i < name.size(); ++i)
    if (!isSuffixChar(name[i])) return false;
  *prefix = name.substr(0, name.size() - kSuffixLength);
  return true;
}

}  // namespace

std::unique_ptr<ORXPrivateCacheFile> ORXPrivateCacheFile::claim(const std::string& path) {
  // A stale-file sweep in another process may remove the path between our open and our lock;
  // the sweep removes only what it locked exclusively, so after our lock is granted the path
  // either still names our file (claimed now, safe from sweeps) or is gone and we make it anew.
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd(openNoFollow(path, 0));
    if (!fd && errno == ENOENT) fd.reset(openNoFollow(path, O_CREAT | O_EXCL));
    if (!fd) {
      if (errno == EEXIST) continue;
      setSystemError(errno, "open", path.c_str());
      return nullptr;
    }
    int rc = lockClaim(fd.get(), F_RDLCK, true);
    if (rc != 0) {
      setSystemError(rc, "fcntl(F_OFD_SETLKW)", path.c_str());
      return nullptr;
    }
    if (pathNamesDescriptor(path, fd.get()))
      return std::unique_ptr<ORXPrivateCacheFile>(new ORXPrivateCacheFile(path, std::move(fd)));
  }
  setErrorMessage("claim '%s': the file keeps being replaced", path.c_str());
  return nullptr;
}

int ORXPrivateCacheFile::removeStaleSiblings(const std::string& path) {
  std::string folder, prefix;
  if (!splitPrivateName(path, &folder, &prefix)) return 0;
  const size_t slash = path.rfind('/');
  const std::string own = slash == std::string::npos ? path : path.substr(slash + 1);
  int removed = 0;
  OpenDir dir(folder, false);
  while (dir.read()) {
    const std::string& name = dir.name();
    std::string full = folder + "/" + name, sameFolder, samePrefix;
    if (name == own || !splitPrivateName(full, &sameFolder, &samePrefix) || samePrefix != prefix)
      continue;
    const UniqueFd fd(openNoFollow(full, O_NONBLOCK));
    if (!fd) continue;
    struct stat st;
    // Only our own regular files, and only when no process claims them.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        lockClaim(fd.get(), F_WRLCK, false) == 0 && pathNamesDescriptor(full, fd.get()) &&
        ::unlink(full.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

ORXPrivateCacheFile::ORXPrivateCacheFile(std::string path, UniqueFd fd)
    : m_path(std::move(path)), m_fd(std::move(fd)), m_pid(::getpid()) {}

ORXPrivateCacheFile::~ORXPrivateCacheFile() = default;

int ORXPrivateCacheFile::remove() {
  struct stat st;
  if (::getpid() != m_pid || !pathNamesDescriptor(m_path, m_fd.get()) ||
      ::fstat(m_fd.get(), &st) != 0)
    return 0;
  if (::unlink(m_path.c_str()) != 0 && errno != ENOENT)
    return setSystemError(errno, "unlink", m_path.c_str());
  return 0;
}

}  // namespace ORX
