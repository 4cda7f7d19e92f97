// A process's claim on a cache file of its own, and the removal of such files left behind.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXForkSafeFd.h"

namespace ORX {

// A cache file that only one process uses is named "<base>.private.XXXXXX" (reserveName), a
// name of its own kind: no other file of the cache (the shared file, its backups, its damaged
// copies, replacements in the making) is named so. While the process uses it, it holds a claim:
// a shared open-file-description lock (fcntl F_OFD_SETLK, F_RDLCK over the whole file) on a
// descriptor of its own. The claim is independent of the file's exclusive operation lock
// (flock), and the kernel drops it when the process dies. A process that maps a shared cache
// file holds the same kind of lock on it.
//
// A private file is stale when its process removed it or died: nobody holds a lock on it, so an
// exclusive one is granted. Every process that claims a private file removes the stale ones of
// its base (removeStaleSiblings), so files of killed processes do not pile up in the folder.
//
// One thread at a time per object.
class ORXPrivateCacheFile : private boost::noncopyable {
 public:
  // Fills `name` with a new private file name for the cache whose shared file would be `base`,
  // "<base>.private.XXXXXX", reserved by creating it empty (TemporaryFile::generateTmpName).
  // Returns 0, or an errno value with the thread's error message set. The caller owns the file.
  static int reserveName(const std::string& base, std::string& name);

  // Claims the private file at `path`, creating it when it is absent (O_EXCL, 0600). Returns
  // the claim, owned by the caller, or null with the reason in the thread's error message.
  static std::unique_ptr<ORXPrivateCacheFile> claim(const std::string& path);

  // Removes the stale private files of the base of `path` ("<base>.private.XXXXXX" with the
  // same base, in its folder; `path` itself excepted, and nothing when `path` is not named
  // so). Only a file that is provably one of them goes: named exactly so, a regular file of
  // this user with one link, holding a cache file (its magic) or nothing but zero bytes, and
  // locked by nobody. Returns the number removed.
  static int removeStaleSiblings(const std::string& path);

  // Releases the claim. The file stays; remove() first to delete it.
  ~ORXPrivateCacheFile();

  // Puts `made`, a finished replacement of the claimed file, at path() (rename) and moves the
  // claim onto it first, so that it is claimed from the moment it bears the private name and
  // no sweep takes it for stale. Returns 0, or an errno value with the thread's error message
  // set; on failure `made` is removed and the claim stays on the old file.
  int replaceWith(const std::string& made);

  // Deletes the file when its path still names the claimed file, and only in the process that
  // claimed it: a child forked without exec inherits the claim object, not the file. Returns 0
  // or an errno value.
  int remove();

  const std::string& path() const { return m_path; }

 private:
  ORXPrivateCacheFile(std::string path, ForkSafeFd fd);

  std::string m_path;
  // Holds the claim lock; a forked child claims through a description of its own, and a number
  // the application took is never closed.
  ForkSafeFd m_fd;
  pid_t m_pid;    // the claiming process
};

}  // namespace ORX
