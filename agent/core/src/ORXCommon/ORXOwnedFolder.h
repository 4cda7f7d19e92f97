// ORXOwnedFolder: a folder of the effective user's own, made, opened and checked once.
//
// Files made in such a folder are safe from other users: it is no symbolic link, it is owned by
// the caller's effective user, and group and others cannot write it. The checks are made on the
// opened folder, so a folder swapped at the path after it was looked at cannot slip through, and
// users then work relative to the descriptor (openat, unlinkat), never through the path again.
//
// The descriptor carries the folder's flock for its users, so it is a ForkSafeFd: a forked child
// gets a description of its own (the parent's flock dies with the parent), and once the
// application closed or reused the number, check() says so and fd() is -1 from then on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCommon/ORXForkSafeFd.h"

namespace ORX {

// One open, checked folder. Immutable after construction but for the loss of its descriptor;
// safe for concurrent use.
class ORX_COMMON_API ORXOwnedFolder : private boost::noncopyable {
 public:
  ORXOwnedFolder(std::string path, ForkSafeFd fd, dev_t dev, ino_t ino) noexcept
      : m_path(std::move(path)), m_fd(std::move(fd)), m_dev(dev), m_ino(ino) {}

  // Makes the folder at `path` (0700) when it is missing, opens it and checks it for a caller of
  // effective user `euid`. With `privateParent`, the folder that holds it must be a private
  // folder of `euid` too (see isPrivate), checked before anything is made in it. `what` names
  // the folder in messages ("events folder"). Returns 0 and sets `out`, which the caller shares
  // for as long as it uses the descriptor; or an errno value with the thread's error message set:
  // ELOOP for a symbolic link, ENOTDIR for something else than a folder, EPERM for a folder of
  // another user or one that others can write, or a parent that is not private.
  static int open(const std::string& path, uid_t euid, const char* what, bool privateParent,
                  std::shared_ptr<const ORXOwnedFolder>& out);

  // Whether `path` is, itself and not through a symbolic link, a folder owned by `euid` that
  // group and others cannot write. One lstat.
  static bool isPrivate(const std::string& path, uid_t euid);
  // Whether `st` (of lstat or fstat) describes such a folder.
  static bool isPrivate(const struct stat& st, uid_t euid);

  const std::string& path() const noexcept { return m_path; }
  // O_RDONLY|O_DIRECTORY|O_CLOEXEC; -1 once check() found the number lost.
  int fd() const noexcept { return m_fd.get(); }
  // 0 when the descriptor still names this folder (one fstat); ESTALE, with the thread's error
  // message set, when the application closed or reused the number: then it is never used again
  // and the folder must be opened anew.
  int check() const { return m_fd.check(); }
  dev_t dev() const noexcept { return m_dev; }
  ino_t ino() const noexcept { return m_ino; }

 private:
  const std::string m_path;
  mutable ForkSafeFd m_fd;  // check() marks it lost; nothing else changes it
  const dev_t m_dev;
  const ino_t m_ino;
};

using ORXOwnedFolderPtr = std::shared_ptr<const ORXOwnedFolder>;

}  // namespace ORX
