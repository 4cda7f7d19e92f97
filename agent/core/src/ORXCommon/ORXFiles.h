// Directory walks, file removal and temporary file names.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCommon/ORXUniqueFd.h"

namespace ORX {

// Iterates over the entries of one folder. One thread at a time. The object tests true when the
// folder opened; read() moves to the next entry and is false at the end. With `classify` true an
// entry whose type the folder does not record is looked up with lstat(2), so isDir() is exact;
// symbolic links are never taken for folders.
class ORX_COMMON_API OpenDir : private boost::noncopyable {
 public:
  OpenDir(const std::string& path, bool classify);
  ~OpenDir();

  explicit operator bool() const { return m_dir != nullptr; }

  bool read();
  bool isDir() const { return m_isDir; }
  bool isDots() const { return m_name == "." || m_name == ".."; }
  const std::string& name() const { return m_name; }

 private:
  std::string m_path;
  bool m_classify;
  DIR* m_dir;
  std::string m_name;
  bool m_isDir = false;
};

// Deletes the file at `path`: 0, or the errno value with the thread's error message set.
ORX_COMMON_API int removeFile(const std::string& path);

// Writes the `size` bytes at `bytes` to the descriptor `fd`, however many write(2) calls that
// takes: 0, or the errno value (the thread's error message is left alone; the caller names the
// file).
ORX_COMMON_API int writeAllTo(int fd, const void* bytes, size_t size);

// Flushes the file or folder at `path` to its device (fsync(2)): 0, or the errno value with the
// thread's error message set.
ORX_COMMON_API int syncPath(const std::string& path);

// Gives the file at `from` the name `to` in one step, only when nothing is at `to`: 0, EEXIST
// when something is, or another errno value; the thread's error message is set on failure.
// Where the file system cannot rename that way, a hard link and the removal of `from` do it.
ORX_COMMON_API int renameNoReplace(const std::string& from, const std::string& to);

// flock(2) on the descriptor `fd` with `operation` (LOCK_SH, LOCK_EX or LOCK_UN, LOCK_NB added
// for a lock that must not wait), retried when a signal interrupts it: 0, or the errno value
// (EWOULDBLOCK when LOCK_NB finds the lock held). The lock belongs to the open file description,
// so descriptors duplicated from `fd`, also in forked children, share it. The thread's error
// message is left alone: the caller names the file and what the lock is for.
ORX_COMMON_API int lockFile(int fd, int operation);

// A file's identity: its device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The next three name the file in their messages as `what` ("perf cache") followed by its
// path, and set the thread's error message on every failure.

// Opens the file at `path` read-only, for a look at its size or a lock beside some other use of
// it: never through a symbolic link, never waiting on a FIFO, never as a controlling terminal.
// Checks that the path names the file opened, so the descriptor is of what the path named at
// one moment. 0 with `out` and `id` set; ESTALE when the path was switched meanwhile; or another
// errno value. The caller owns `out`.
ORX_COMMON_API int openReadOnlyAt(const std::string& path, const char* what, UniqueFd& out,
                                  FileId& id);

// 0 when the file open at `fd` (named `path`) still holds at least `size` bytes; EIO when it was
// cut short, or another errno value.
ORX_COMMON_API int checkFileSize(int fd, uint64_t size, const char* what, const std::string& path);

// Removes the file at `path` when the path still names the file `id`, with no window in which
// a file put there meanwhile could be removed instead: the path is renamed to a private name
// reserved beside it ("<folder>/<asideName>.XXXXXX"), and only a renamed file that is `id` is
// unlinked; another is renamed back. 0 when it is gone (also when it was gone already); EEXIST
// when another file holds the path by now and is kept; or another errno value.
ORX_COMMON_API int removeIfSameFile(const std::string& path, FileId id, const char* asideName,
                                    const char* what);

// Who holds a flock(2) lock on the file at `path`, as /proc/locks tells it, without taking or
// testing a lock: 0 with *holder set to the holder's process id, to 0 when nobody holds one, or
// to -1 when one is held by a process the kernel does not name (another pid namespace); or the
// errno value with the thread's error message set. `exclusive` asks for LOCK_EX locks only.
ORX_COMMON_API int fileLockHolder(const std::string& path, bool exclusive, pid_t* holder);
// The same for the file `id` (its device and inode), wherever it is named now.
ORX_COMMON_API int fileLockHolderOf(FileId id, bool exclusive, pid_t* holder);

class ORX_COMMON_API TemporaryFile {
 public:
  // Fills `name` with "<base>.XXXXXX", a name not in use before, and reserves it by creating an
  // empty file of that name (0600, O_EXCL): no other caller can get the same name. Returns 0, or
  // the errno value with the thread's error message set (and `name` emptied). The caller owns
  // the file and removes it.
  static int generateTmpName(std::string& name, const std::string& base);
};

}  // namespace ORX
