#include "ORXCommon/ORXFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXUniqueFd.h"
#include "ORXCommon/internal/ORXLockTable.h"
#include "ORXCommon/internal/ORXSysCall.h"

namespace ORX {

OpenDir::OpenDir(const std::string& path, bool classify)
    : m_path(path), m_classify(classify), m_dir(::opendir(path.c_str())) {
  // A failed open still leaves a usable object: read() then returns false at once and the
  // destructor has nothing to close.
  if (m_dir == nullptr) setSystemError(errno, "opendir", path.c_str());
}

OpenDir::~OpenDir() {
  if (m_dir != nullptr) ::closedir(m_dir);
}

bool OpenDir::read() {
  if (m_dir == nullptr) return false;
  // readdir returns null both at the end and on an error, and only an error sets errno, so
  // clearing it first keeps the two distinguishable.
  errno = 0;
  struct dirent* entry = ::readdir(m_dir);
  if (entry == nullptr) {
    m_name.clear();
    m_isDir = false;
    return false;
  }
  m_name = entry->d_name;
  // Some file systems report DT_UNKNOWN. Only a classifying reader pays for an lstat then;
  // otherwise such an entry counts as no directory. lstat keeps a symlink to a directory from
  // counting as one, matching what d_type says.
  if (entry->d_type != DT_UNKNOWN || !m_classify) {
    m_isDir = entry->d_type == DT_DIR;
  } else {
    struct stat st;
    std::string full = m_path + "/" + m_name;
    m_isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return true;
}

int removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return setSystemError(errno, "unlink", path.c_str());
  return 0;
}

int writeAllTo(int fd, const void* bytes, size_t size) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    // write may take fewer bytes than asked: with 10 left and 4 taken, the next round starts 4
    // bytes further on with 6 to go.
    const ssize_t n = retryOnEintr([&] { return ::write(fd, p, size); });
    if (n < 0) return errno;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// A read-only descriptor is enough for fsync and also opens a directory, so renames and new names
// in it can be synced this way. A symlink as the last component is refused.
int syncPath(const std::string& path) {
  const UniqueFd fd(
      retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!fd) return setSystemError(errno, "open", path.c_str());
  if (retryOnEintr([&] { return ::fsync(fd.get()); }) != 0)
    return setSystemError(errno, "fsync", path.c_str());
  return 0;
}

int lockFile(int fd, int operation) {
  return retryOnEintr([&] { return ::flock(fd, operation); }) == 0 ? 0 : errno;
}

int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // setSystemError puts one pair of quotes around its path, so the quotes inside this joined text
  // make it read 'from' to 'to'.
  if (errno != EINVAL && errno != ENOSYS)
    return setSystemError(errno, "rename", (from + "' to '" + to).c_str());
  // A file system without RENAME_NOREPLACE: link(2) refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0)
    return setSystemError(errno, "link", (from + "' to '" + to).c_str());
  ::unlink(from.c_str());
  return 0;
}

int openReadOnlyAt(const std::string& path, const char* what, UniqueFd& out, FileId& id) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  UniqueFd fd(retryOnEintr([&] {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  }));
  if (!fd) return setSystemError(errno, (std::string("open ") + what).c_str(), path.c_str());
  struct stat own {};
  struct stat named {};
  if (::fstat(fd.get(), &own) != 0 || ::stat(path.c_str(), &named) != 0)
    return setSystemError(errno, (std::string("examine ") + what).c_str(), path.c_str());
  // The descriptor and the name must lead to the same device and inode. `out` and `id` are set
  // only after this check, so a failure leaves the caller's values untouched.
  if (own.st_dev != named.st_dev || own.st_ino != named.st_ino) {
    setErrorMessage("%s '%s': replaced while it was being opened", what, path.c_str());
    return ESTALE;
  }
  out = std::move(fd);
  id = FileId{own.st_dev, own.st_ino};
  return 0;
}

int checkFileSize(int fd, uint64_t size, const char* what, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return setSystemError(errno, (std::string("examine ") + what).c_str(), path.c_str());
  // Touching mapped pages past the end of a file raises SIGBUS. A file that grew passes; one of
  // 4096 bytes under an 8192-byte mapping gives EIO.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) < size) {
    setErrorMessage("%s '%s': cut short to %lld bytes under its %llu-byte mapping", what,
                    path.c_str(), static_cast<long long>(st.st_size),
                    static_cast<unsigned long long>(size));
    return EIO;
  }
  return 0;
}

int removeIfSameFile(const std::string& path, FileId id, const char* asideName, const char* what) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // The rename below replaces the empty file reserved under the private name.
  std::string aside;
  // The private name lies in the same folder because rename cannot cross file systems.
  if (int rc = TemporaryFile::generateTmpName(
          aside, (folder.empty() ? std::string(".") : folder) + "/" + asideName);
      rc != 0)
    return rc;
  // Moving first and comparing afterwards means the file examined is the one deleted; comparing at
  // the public path would let another file slip in before the unlink.
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    // Saved because the unlink below may change errno.
    const int error = errno;
    ::unlink(aside.c_str());
    if (error == ENOENT) return 0;  // gone already
    return setSystemError(error, (std::string("move aside ") + what).c_str(), path.c_str());
  }
  struct stat st {};
  if (::lstat(aside.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino) {
    if (::unlink(aside.c_str()) != 0)
      return setSystemError(errno, (std::string("remove ") + what).c_str(), aside.c_str());
    return 0;
  }
  // Another file took the path since it was checked: it goes back, unless a still newer one
  // is there by now, which replaced it in any case.
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    ::unlink(aside.c_str());
    if (error != EEXIST)
      return setSystemError(error, (std::string("put back ") + what).c_str(), path.c_str());
  }
  setErrorMessage("%s '%s': replaced by a new file; the new file is kept", what, path.c_str());
  return EEXIST;
}

int TemporaryFile::generateTmpName(std::string& name, const std::string& base) {
  std::string templ = base + ".XXXXXX";
  // mkostemp fills in the X's in place and creates the file. The descriptor closes on return but
  // the empty file stays, so the caller must rename over it or unlink it.
  const UniqueFd fd(::mkostemp(templ.data(), O_CLOEXEC));
  if (!fd) {
    name.clear();
    return setSystemError(errno, "mkostemp", templ.c_str());
  }
  name = std::move(templ);
  return 0;
}

int fileLockHolder(const std::string& path, bool exclusive, pid_t* holder) {
  *holder = 0;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return setSystemError(errno, "stat", path.c_str());
  return fileLockHolderOf(FileId{st.st_dev, st.st_ino}, exclusive, holder);
}

int fileLockHolderOf(FileId id, bool exclusive, pid_t* holder) {
  return detail::fileLockHolderIn("/proc/locks", id, exclusive, holder);
}

int detail::fileLockHolderIn(const char* locksPath, FileId id, bool exclusive, pid_t* holder) {
  *holder = 0;
  // The kernel hands /proc/locks out a page at a time and lets go of its lock list between two
  // reads, so a held lock can be skipped while other processes take and drop theirs; it stays
  // in the list, so it is looked for again before the answer is "nobody".
  constexpr int kScans = 3;
  for (int scan = 0; scan < kScans && *holder == 0; ++scan) {
    FILE* locks = std::fopen(locksPath, "re");
    if (locks == nullptr) return setSystemError(errno, "open", locksPath);
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; lines of waiters have "->" after the
    // number and are skipped by the match on the kind.
    char line[256];
    while (std::fgets(line, sizeof line, locks) != nullptr) {
      char kind[16], mode[16], access[16];
      long pid = 0;
      unsigned major = 0, minor = 0;
      uintmax_t inode = 0;
      if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%" SCNuMAX, kind, mode, access, &pid,
                      &major, &minor, &inode) != 7)
        continue;
      if (std::strcmp(kind, "FLOCK") != 0 || (exclusive && std::strcmp(access, "WRITE") != 0))
        continue;
      if (major == ::major(id.dev) && minor == ::minor(id.dev) && inode == id.ino) {
        *holder = static_cast<pid_t>(pid > 0 ? pid : 0);
        if (*holder == 0) *holder = -1;
        break;
      }
    }
    std::fclose(locks);
  }
  return 0;
}

}  // namespace ORX
