/*
 * Creates or opens a folder and hands it out as a shared object only once it proves to be a real
 * directory of the given user that no group or other user may write to. Path checks come first,
 * then the folder is opened and the same rules are applied to the descriptor. Each refusal sets
 * the thread's error message and returns an errno value.
 */
#include "ORXCommon/ORXOwnedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/internal/ORXSysCall.h"

namespace ORX {
namespace {

// The folder that holds `path` ("/" for a path at the root, "." for a bare name).
std::string parentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes are gone by now, so "/run/orx/" gives "/run" rather than "/run/orx"; "/orx"
  // has its slash at 0 and gives "/".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Refuses, before anything is made in it, a parent of `path` that another user could use to
// replace or remove the folder.
int checkPrivateParent(const std::string& path, uid_t euid, const char* what) {
  const std::string parent = parentOf(path);
  // lstat does not follow a link, so a parent that is itself a symbolic link fails the directory
  // test in isPrivate and is refused.
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) {
    const std::string operation = std::string("examine the folder of the ") + what;
    return setSystemError(errno, operation.c_str(), parent.c_str());
  }
  if (ORXOwnedFolder::isPrivate(st, euid)) return 0;
  setErrorMessage(
      "%s '%s' would lie in '%s', which is not a private folder of user %u (owner uid %u, mode "
      "%04o); refused",
      what, path.c_str(), parent.c_str(), static_cast<unsigned>(euid),
      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
  return EPERM;
}

int systemError(int code, const char* verb, const char* what, const std::string& path) {
  const std::string operation = std::string(verb) + " " + what;
  return setSystemError(code, operation.c_str(), path.c_str());
}

}  // namespace

// The sticky bit earns no exception: a folder of mode 01777 fails even for its owner, while 0755
// passes, since reading by others is allowed.
bool ORXOwnedFolder::isPrivate(const struct stat& st, uid_t euid) {
  return S_ISDIR(st.st_mode) && st.st_uid == euid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ORXOwnedFolder::isPrivate(const std::string& path, uid_t euid) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && isPrivate(st, euid);
}

int ORXOwnedFolder::open(const std::string& path, uid_t euid, const char* what, bool privateParent,
                         ORXOwnedFolderPtr& out) {
  if (privateParent) {
    if (int rc = checkPrivateParent(path, euid, what); rc != 0) return rc;
  }
  // A folder that already exists is accepted here and has to pass the same checks below as a new
  // one.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return systemError(errno, "create", what, path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return systemError(errno, "examine", what, path);
  if (S_ISLNK(st.st_mode)) {
    setErrorMessage("%s '%s' is a symbolic link; refused", what, path.c_str());
    return ELOOP;
  }
  // O_NOFOLLOW makes the open fail if a link has replaced the folder since the lstat.
  ForkSafeFd fd;
  if (int rc = fd.open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, ForkSafeAccess::kDirectory);
      rc != 0)
    return systemError(rc, "open", what, path);
  // Checked on the opened folder, so a swap after the lstat above cannot slip through.
  if (::fstat(fd.get(), &st) != 0) return systemError(errno, "examine", what, path);
  if (!S_ISDIR(st.st_mode)) {
    setErrorMessage("%s '%s' is not a folder; refused", what, path.c_str());
    return ENOTDIR;
  }
  if (st.st_uid != euid) {
    setErrorMessage("%s '%s' is owned by user %u, not by user %u; refused", what, path.c_str(),
                    static_cast<unsigned>(st.st_uid), static_cast<unsigned>(euid));
    return EPERM;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    setErrorMessage("%s '%s' is writable by other users (mode %04o); refused", what, path.c_str(),
                    static_cast<unsigned>(st.st_mode & 07777));
    return EPERM;
  }
  // Device and inode come from the fstat, so they identify the folder actually opened; `out` stays
  // untouched on every failure.
  out = std::make_shared<const ORXOwnedFolder>(path, std::move(fd), st.st_dev, st.st_ino);
  return 0;
}

}  // namespace ORX
