#include "ORXCore/internal/ORXCacheFiles.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXOwnedFolder.h"
#include "ORXCommon/ORXUniqueFd.h"
#include "ORXCommon/internal/ORXSysCall.h"

namespace ORX {
namespace {

// mkstemp's suffix: six characters of [A-Za-z0-9].
constexpr size_t kSuffixLength = 6;
// What keeps a copy aside while it is written, where unnamed files are not to be had. Not a
// ".damaged-" name: only complete copies carry one.
constexpr const char* kPartInfix = ".damaged.part-";
constexpr const char* kDamagedInfix = ".damaged-";
// Bytes read and written at a time when a copy is made from a descriptor.
constexpr size_t kCopyChunk = 1 << 20;

// "<folder>/" (or "" for a bare name) and the file name of `path`.
void splitPath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
  std::string folder, name;
  splitPath(path, folder, name);
  return folder.empty() ? std::string(".") : folder;
}

int openRetry(const std::string& path, int flags, mode_t mode = 0) {
  return retryOnEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
}

// mkostemp(3) on "<prefix>XXXXXX", retried when interrupted; `name` receives the name. Each
// try starts from the template again: mkostemp fills in the X's before it opens.
int makeTemporary(const std::string& prefix, std::string& name) {
  return retryOnEintr([&] {
    name = prefix + "XXXXXX";
    return ::mkostemp(name.data(), O_CLOEXEC);
  });
}

// fsync(2), retried when interrupted: 0 or an errno value.
int syncFile(int fd) {
  return retryOnEintr([&] { return ::fsync(fd); }) == 0 ? 0 : errno;
}

// Makes the names made in the folder of `path` last through a crash. A folder that cannot be
// opened for that (no read right) leaves them in place all the same.
void syncFolderOf(const std::string& path) {
  if (const UniqueFd folder(openRetry(folderOf(path), O_RDONLY | O_DIRECTORY)); folder)
    syncFile(folder.get());
}

// The UTC time to the microsecond, fixed width, so that names carrying it sort in the order
// they were made.
std::string utcStamp() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc;
  ::gmtime_r(&now.tv_sec, &utc);
  char seconds[32], stamp[64];
  std::strftime(seconds, sizeof seconds, "%Y%m%dT%H%M%S", &utc);
  std::snprintf(stamp, sizeof stamp, "%s.%06dZ", seconds, static_cast<int>(now.tv_nsec / 1000));
  return stamp;
}

// Writes the bytes of a copy to the descriptor it is given, from its start: 0, or an errno
// value with the thread's error message set.
using CopySource = std::function<int(int out)>;

// Removes the oldest damaged copies of `path` (their names sort by time) until fewer than
// `keep` are left, room for one more. 0, or an errno value with the thread's error message
// set when the room could not be made.
int makeRoomForCopy(const std::string& path, int keep) {
  std::string folder, name;
  splitPath(path, folder, name);
  const std::string prefix = name + kDamagedInfix;
  std::vector<std::string> copies;
  OpenDir dir(folder.empty() ? std::string(".") : folder, false);
  while (dir.read())
    if (dir.name().compare(0, prefix.size(), prefix) == 0) copies.push_back(dir.name());
  std::sort(copies.begin(), copies.end());
  size_t left = copies.size();
  for (const std::string& copy : copies) {
    if (left < static_cast<size_t>(keep)) break;
    if (::unlink((folder + copy).c_str()) == 0 || errno == ENOENT) {
      --left;
    } else {
      return setSystemError(errno, "remove old damaged copy", (folder + copy).c_str());
    }
  }
  return 0;
}

// Gives a complete copy the first free name of "<path>.damaged-<stamp>", "...-1", ...:
// `link(name)` makes the name, or fails with EEXIST when it is taken. 0 with `aside` set, or
// the errno value `link` gave.
int nameCopy(const std::string& path, const std::function<int(const std::string&)>& link,
             std::string& aside) {
  const std::string base = path + kDamagedInfix + utcStamp();
  for (int n = 0; n < 100; ++n) {
    const std::string name = n == 0 ? base : base + "-" + std::to_string(n);
    const int rc = link(name);
    if (rc == 0) aside = name;
    if (rc != EEXIST) return rc;
  }
  return EEXIST;
}

// The copy in an unnamed file of the folder, linked into place once complete. EOPNOTSUPP, with
// nothing changed, when the file system has no unnamed files or they cannot be linked.
int keepUnnamed(const std::string& path, const CopySource& source, int keep, std::string& aside) {
  const UniqueFd copy(openRetry(folderOf(path), O_TMPFILE | O_RDWR, 0600));
  if (!copy) return EOPNOTSUPP;  // any reason: the other way tells it, if it is not this one
  if (int rc = source(copy.get()); rc != 0) return rc;
  if (int rc = syncFile(copy.get()); rc != 0)
    return setSystemError(rc, "sync damaged copy of", path.c_str());
  if (int rc = makeRoomForCopy(path, keep); rc != 0) return rc;
  // linkat(AT_EMPTY_PATH) would need CAP_DAC_READ_SEARCH; the descriptor's /proc link does not.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", copy.get());
  const int rc = nameCopy(
      path,
      [&](const std::string& name) {
        return ::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
      },
      aside);
  if (rc == EEXIST) return setSystemError(rc, "name damaged copy of", path.c_str());
  return rc == 0 ? 0 : EOPNOTSUPP;
}

// Removes the partial copies of `path` whose keepers died: those nobody holds locked.
void removePartialCopies(const std::string& path) {
  std::string folder, name;
  splitPath(path, folder, name);
  const std::string prefix = name + kPartInfix;
  OpenDir dir(folder.empty() ? std::string(".") : folder, false);
  while (dir.read())
    if (hasRandomSuffix(dir.name(), prefix))
      removeUnusedFile(folder + dir.name(), [](int, const struct stat&) { return true; });
}

// The copy in "<path>.damaged.part-XXXXXX", held locked while it is written and renamed into
// place once complete; a keeper killed before then leaves it for the next one to remove.
int keepNamed(const std::string& path, const CopySource& source, int keep, std::string& aside) {
  removePartialCopies(path);
  std::string part;
  const UniqueFd copy(makeTemporary(path + kPartInfix, part));
  if (!copy) return setSystemError(errno, "create damaged copy beside", path.c_str());
  int rc = lockWholeFile(copy.get(), F_WRLCK, false);
  if (rc != 0) rc = setSystemError(rc, "lock", part.c_str());
  if (rc == 0) rc = source(copy.get());
  if (rc == 0 && (rc = syncFile(copy.get())) != 0)
    rc = setSystemError(rc, "sync damaged copy", part.c_str());
  if (rc == 0) rc = makeRoomForCopy(path, keep);
  if (rc == 0) {
    // link(2) takes only a free name; without hard links, rename(2) once the name is seen free
    // (keepers of one path run one at a time).
    bool moved = false;
    rc = nameCopy(
        path,
        [&](const std::string& name) {
          if (::link(part.c_str(), name.c_str()) == 0) return 0;
          if (errno == EEXIST) return EEXIST;
          struct stat st;
          if (::lstat(name.c_str(), &st) == 0) return EEXIST;
          if (::rename(part.c_str(), name.c_str()) != 0) return errno;
          moved = true;
          return 0;
        },
        aside);
    if (rc != 0) rc = setSystemError(rc, "name damaged copy of", path.c_str());
    if (moved) return rc;
  }
  ::unlink(part.c_str());
  return rc;
}

int keepCopy(const std::string& path, const CopySource& source, int keep, std::string& aside,
             bool unnamed) {
  assert(keep >= 1);
  aside.clear();
  int rc = unnamed ? keepUnnamed(path, source, keep, aside) : EOPNOTSUPP;
  if (rc == EOPNOTSUPP) rc = keepNamed(path, source, keep, aside);
  if (rc == 0) syncFolderOf(path);
  return rc;
}

// The bytes of the file open at `in`, from 0 up to its size when the copy starts.
CopySource sourceOf(const std::string& path, int in) {
  return [&path, in](int out) {
    struct stat st;
    if (::fstat(in, &st) != 0) return setSystemError(errno, "stat", path.c_str());
    std::vector<char> buffer(std::min<uint64_t>(kCopyChunk, static_cast<uint64_t>(st.st_size)));
    for (off_t offset = 0; offset < st.st_size;) {
      const size_t want = std::min<uint64_t>(buffer.size(), st.st_size - offset);
      const ssize_t n = retryOnEintr([&] { return ::pread(in, buffer.data(), want, offset); });
      if (n < 0) return setSystemError(errno, "read", path.c_str());
      if (n == 0) break;  // cut short meanwhile: the copy holds what there is
      if (int rc = writeAllTo(out, buffer.data(), static_cast<size_t>(n)); rc != 0)
        return setSystemError(rc, "write damaged copy of", path.c_str());
      offset += n;
    }
    return 0;
  };
}

// What marks the file open at `fd` as checked in this boot; empty when the boot cannot be told
// (no /proc), the file cannot be looked at, or its file system tells neither an inode's
// generation nor its birth time. Device and inode alone name a place, not a file: a file
// removed and a copy made in its place (rm; cp -a, which copies the attribute too) may get the
// same inode number at once. The generation (FS_IOC_GETVERSION: ext4, xfs, btrfs) and the birth
// time (statx) are the inode's own and a copy cannot carry them. The mark begins with its
// version, so a mark of an earlier form never matches and such a file is checked in full once.
std::string checkedMark(int fd) {
  // The boot's identity does not change while the process runs: read once.
  static const std::string boot = [] {
    std::string id;
    const UniqueFd in(openRetry("/proc/sys/kernel/random/boot_id", O_RDONLY));
    if (!in) return id;
    char text[64];
    const ssize_t n = retryOnEintr([&] { return ::read(in.get(), text, sizeof text); });
    if (n > 0) id.assign(text, static_cast<size_t>(n));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
  }();
  struct stat st;
  if (boot.empty() || ::fstat(fd, &st) != 0) return {};
  std::string born;
  int generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0)
    born += " g" + std::to_string(static_cast<unsigned>(generation));
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0)
    born += " b" + std::to_string(static_cast<long long>(sx.stx_btime.tv_sec)) + "." +
            std::to_string(static_cast<unsigned>(sx.stx_btime.tv_nsec));
  if (born.empty()) return {};
  return "2 " + boot + " " + std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
         std::to_string(static_cast<unsigned long long>(st.st_ino)) + born;
}

}  // namespace

bool checkedInThisBoot(int fd) {
  const std::string mark = checkedMark(fd);
  if (mark.empty()) return false;
  char stored[128];
  const ssize_t n =
      retryOnEintr([&] { return ::fgetxattr(fd, kCheckedAttribute, stored, sizeof stored); });
  return n == static_cast<ssize_t>(mark.size()) && std::memcmp(stored, mark.data(), mark.size()) == 0;
}

void markCheckedInThisBoot(int fd) {
  const std::string mark = checkedMark(fd);
  if (mark.empty()) return;
  // A failure only costs the next opening a full check.
  (void)retryOnEintr(
      [&] { return ::fsetxattr(fd, kCheckedAttribute, mark.data(), mark.size(), 0); });
}

bool pathNamesDescriptor(const std::string& path, int fd) {
  struct stat byPath, byFd;
  if (::lstat(path.c_str(), &byPath) != 0 || ::fstat(fd, &byFd) != 0) return false;
  return byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

bool hasRandomSuffix(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kSuffixLength || name.compare(0, prefix.size(), prefix) != 0)
    return false;
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      });
}

int lockWholeFile(int fd, short type, bool wait) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  const int command = wait ? F_OFD_SETLKW : F_OFD_SETLK;
  if (retryOnEintr([&] { return ::fcntl(fd, command, &lock); }) != 0) return errno;
  return 0;
}

bool removeUnusedFile(const std::string& path,
                      const std::function<bool(int fd, const struct stat& st)>& accept) {
  // lstat first, so that nothing but a regular file is ever opened (a FIFO or a device could
  // block or act on the open); O_NOFOLLOW and the inode compared keep it the same file.
  struct stat byPath, st;
  if (::lstat(path.c_str(), &byPath) != 0 || !S_ISREG(byPath.st_mode) ||
      byPath.st_uid != ::geteuid())
    return false;
  const UniqueFd fd(openRetry(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK));
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != byPath.st_dev ||
      st.st_ino != byPath.st_ino || !S_ISREG(st.st_mode))
    return false;
  if (lockWholeFile(fd.get(), F_WRLCK, false) != 0) return false;
  return accept(fd.get(), st) && pathNamesDescriptor(path, fd.get()) && ::unlink(path.c_str()) == 0;
}

int checkOwnedFolder(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return setSystemError(errno, "stat folder", path.c_str());
  if (!S_ISDIR(st.st_mode)) {
    setErrorMessage("'%s' is not a folder", path.c_str());
    return ENOTDIR;
  }
  if (!ORXOwnedFolder::isPrivate(st, ::geteuid())) {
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
    if (hasRandomSuffix(dir.name(), prefix)) ::unlink((folder + dir.name()).c_str());
  std::string name;
  const UniqueFd fd(makeTemporary(path + ".new-", name));
  if (!fd) return setSystemError(errno, "create replacement for", path.c_str());
  made = name;
  return 0;
}

bool isZeroRange(int fd, uint64_t from, uint64_t to) {
  char chunk[65536];
  for (uint64_t at = from; at < to;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, to - at));
    const ssize_t n =
        retryOnEintr([&] { return ::pread(fd, chunk, want, static_cast<off_t>(at)); });
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i)
      if (chunk[i] != 0) return false;
    at += static_cast<uint64_t>(n);
  }
  return true;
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

int keepDamagedCopyOf(const std::string& path, int fd, int keep, std::string& aside) {
  return keepCopy(path, sourceOf(path, fd), keep, aside, true);
}

int keepDamagedCopy(const std::string& path, const void* bytes, size_t size, int keep,
                    std::string& aside) {
  const CopySource source = [&](int out) {
    const int rc = writeAllTo(out, bytes, size);
    return rc == 0 ? 0 : setSystemError(rc, "write damaged copy of", path.c_str());
  };
  return keepCopy(path, source, keep, aside, true);
}

namespace detail {
int keepDamagedCopyOf(const std::string& path, int fd, int keep, std::string& aside, bool unnamed) {
  return keepCopy(path, sourceOf(path, fd), keep, aside, unnamed);
}
}  // namespace detail

int replaceFileWith(const std::string& path, const void* bytes, size_t size,
                    const std::function<void()>& afterChunk) {
  // Only a regular file is replaced: a rename onto a device node, a FIFO, a socket or a link
  // would put a regular file in its place (onto /dev/null: for every program on the machine).
  // The path is looked at without following a link, then opened the same way and looked at
  // again, so the file checked is the file the path names.
  bool existed = false;
  FileId target;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      setErrorMessage("'%s' is not a regular file; only a regular file is replaced", path.c_str());
      return EINVAL;
    }
    UniqueFd held;
    if (int rc = openReadOnlyAt(path, "file", held, target); rc != 0) return rc;
    if (::fstat(held.get(), &st) != 0) return setSystemError(errno, "examine", path.c_str());
    if (!S_ISREG(st.st_mode) || FileId{st.st_dev, st.st_ino} != target) {
      setErrorMessage("'%s' was replaced while it was being looked at; left as it is",
                      path.c_str());
      return ESTALE;
    }
    existed = true;
  } else if (errno != ENOENT) {
    return setSystemError(errno, "examine", path.c_str());
  }
  // A name of its own ("copy", not the "new" of cache replacements, whose leftovers the
  // replacers remove), reserved atomically.
  std::string made;
  const int fd = makeTemporary(path + ".copy-", made);
  if (fd < 0) return setSystemError(errno, "create a copy beside", path.c_str());
  int rc;
  {
    const UniqueFd copy(fd);
    constexpr size_t kChunk = 4u << 20;
    const char* from = static_cast<const char*>(bytes);
    rc = 0;
    for (size_t done = 0; rc == 0 && done < size; done += kChunk) {
      rc = writeAllTo(fd, from + done, std::min(kChunk, size - done));
      if (rc == 0 && afterChunk) afterChunk();
    }
    if (rc == 0) rc = syncFile(fd);
  }
  if (rc != 0) {
    ::unlink(made.c_str());
    return setSystemError(rc, "write", made.c_str());
  }
  // Where nothing was, nothing is replaced: whatever appeared meanwhile stays. Where the file
  // checked was, it must still be there as the copy goes over it.
  if (!existed) {
    if (int renamed = renameNoReplace(made, path); renamed != 0) {
      ::unlink(made.c_str());
      return renamed;
    }
  } else {
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        FileId{st.st_dev, st.st_ino} != target) {
      ::unlink(made.c_str());
      setErrorMessage("'%s' was replaced while the copy was written; left as it is", path.c_str());
      return ESTALE;
    }
    if (::rename(made.c_str(), path.c_str()) != 0) {
      rc = setSystemError(errno, "rename the copy onto", path.c_str());
      ::unlink(made.c_str());
      return rc;
    }
  }
  syncFolderOf(path);
  return 0;
}

}  // namespace ORX
