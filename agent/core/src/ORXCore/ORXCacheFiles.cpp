#include "ORXCore/ORXCacheFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXUniqueFd.h"

namespace ORX {
namespace {

// "<folder>/" (or "" for a bare name) and the file name of `path`.
void splitPath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

int writeAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// Removes all but the newest `keep` damaged copies of `path` (their names sort by time).
void pruneDamagedCopies(const std::string& path, int keep) {
  std::string folder, name;
  splitPath(path, folder, name);
  const std::string prefix = name + ".damaged-";
  std::vector<std::string> copies;
  OpenDir dir(folder.empty() ? std::string(".") : folder, false);
  while (dir.read())
    if (dir.name().compare(0, prefix.size(), prefix) == 0) copies.push_back(dir.name());
  std::sort(copies.begin(), copies.end());
  for (size_t i = 0; i + keep < copies.size(); ++i) ::unlink((folder + copies[i]).c_str());
}

}  // namespace

int checkOwnedFolder(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return setSystemError(errno, "stat folder", path.c_str());
  if (!S_ISDIR(st.st_mode)) {
    setErrorMessage("'%s' is not a folder", path.c_str());
    return ENOTDIR;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    setErrorMessage(
        "folder '%s' is owned by uid %u with mode %04o; cache files are kept only in a "
        "folder of this user (uid %u) that group and others cannot write",
        path.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
        static_cast<unsigned>(::geteuid()));
    return EPERM;
  }
  return 0;
}

int makeReplacementFile(const std::string& path, std::string& made) {
  // Replacements are built only under the lock of the file they replace, which the caller
  // holds: one found now was left by a replacer that died.
  std::string folder, base;
  splitPath(path, folder, base);
  const std::string prefix = base + ".new-";
  OpenDir dir(folder.empty() ? std::string(".") : folder, false);
  while (dir.read())
    if (dir.name().size() == prefix.size() + 6 && dir.name().compare(0, prefix.size(), prefix) == 0)
      ::unlink((folder + dir.name()).c_str());
  std::string name = path + ".new-XXXXXX";
  const UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return setSystemError(errno, "create replacement for", path.c_str());
  made = name;
  return 0;
}

void discardReplacementFile(const std::string& made) {
  ::unlink(made.c_str());
}

int moveReplacementIntoPlace(const std::string& made, const std::string& path) {
  if (::rename(made.c_str(), path.c_str()) == 0) return 0;
  const int rc = setSystemError(errno, "rename replacement onto", path.c_str());
  ::unlink(made.c_str());
  return rc;
}

int keepDamagedCopy(const std::string& path, const void* bytes, size_t size, int keep,
                    std::string& aside) {
  // The UTC time to the microsecond, fixed width: the names sort in the order they were made.
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc;
  ::gmtime_r(&now.tv_sec, &utc);
  char seconds[32], stamp[64];
  std::strftime(seconds, sizeof seconds, "%Y%m%dT%H%M%S", &utc);
  std::snprintf(stamp, sizeof stamp, "%s.%06dZ", seconds, static_cast<int>(now.tv_nsec / 1000));
  const std::string base = path + ".damaged-" + stamp;
  UniqueFd fd;
  for (int n = 0; n < 100 && !fd; ++n) {
    aside = n == 0 ? base : base + "-" + std::to_string(n);
    do {
      fd.reset(::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    } while (!fd && errno == EINTR);
    if (!fd && errno != EEXIST) return setSystemError(errno, "keep damaged copy", aside.c_str());
  }
  if (!fd) return setSystemError(EEXIST, "keep damaged copy", base.c_str());
  const int rc = writeAll(fd.get(), static_cast<const char*>(bytes), size);
  fd.reset();
  if (rc != 0) {
    ::unlink(aside.c_str());
    return setSystemError(rc, "write damaged copy", aside.c_str());
  }
  pruneDamagedCopies(path, keep);
  return 0;
}

namespace {

// fsync(2), retried when interrupted: 0 or an errno value.
int syncFile(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

int replaceFileWith(const std::string& path, const void* bytes, size_t size) {
  // A name of its own ("copy", not the "new" of cache replacements, whose leftovers the
  // replacers remove), reserved atomically.
  std::string made = path + ".copy-XXXXXX";
  int fd;
  do {
    fd = ::mkostemp(made.data(), O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return setSystemError(errno, "create a copy beside", path.c_str());
  int rc;
  {
    const UniqueFd copy(fd);
    rc = writeAll(fd, static_cast<const char*>(bytes), size);
    if (rc == 0) rc = syncFile(fd);
  }
  if (rc != 0) {
    ::unlink(made.c_str());
    return setSystemError(rc, "write", made.c_str());
  }
  if (::rename(made.c_str(), path.c_str()) != 0) {
    rc = setSystemError(errno, "rename the copy onto", path.c_str());
    ::unlink(made.c_str());
    return rc;
  }
  // The rename lasts through a crash once the folder is synced too; a folder that cannot be
  // opened for that (no read right) leaves the file in place all the same.
  std::string folder, name;
  splitPath(path, folder, name);
  int dir;
  do {
    dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir < 0 && errno == EINTR);
  if (const UniqueFd folderFd(dir); folderFd) syncFile(dir);
  return 0;
}

}  // namespace ORX
