// A performance cache file's own descriptor, beside the mapping of the file.
//
// Internal to ORXPerfDataCache; not installed.
//
// The descriptor serves two ends:
//   - Size. Anyone who may write the file can cut it short under a mapping of it, and touching a
//     page past its new end raises SIGBUS. Both sides ask the descriptor for the file's present
//     size under their lock, before they read past what they validated, and fail cleanly.
//   - The writers' liveness lock: an exclusive flock, held exactly while a writer holds the lock
//     word, and dropped by the kernel when the holder dies. flock locks belong to the open file
//     description, and fork() shares descriptions with the child, so a child that outlived its
//     parent would keep the lock, and the file would look held by a live writer for ever. A
//     fork handler therefore closes, in the child, every descriptor that holds a writer's lock
//     (it runs as fork() returns in the child, which shares the lock only until then); the
//     parent's own descriptor, and with it the lock, stay with the parent. The child's
//     writer then holds nothing (holdsWritersLock() is false) and leaves the lock word, which
//     is its parent's, alone. The descriptor is O_CLOEXEC, so no program run by a child
//     inherits it either.
#pragma once

#include <sys/types.h>

#include <string>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXUniqueFd.h"
#include "ORXCore/ORXMemoryMappedFile.h"

namespace ORX::detail {

// One thread at a time per object.
class PerfFileDescriptor : private boost::noncopyable {
 public:
  PerfFileDescriptor() = default;
  ~PerfFileDescriptor() { close(); }

  // Opens `path` (never through a link) and checks that it is the file `view` maps. 0, or an
  // errno value with the thread's error message set (ESTALE when the path names another file by
  // now). REQUIRES: not open; `view` mapped.
  int open(const std::string& path, const ORXMemoryMappedFile& view);
  // 0 when the file still holds at least `size` bytes; else EIO (cut short) or another errno
  // value, with the thread's error message set. REQUIRES: open.
  int checkSize(size_t size) const;
  // Takes the writers' exclusive lock without waiting: 0, EWOULDBLOCK when another writer holds
  // it (message set), or another errno value. REQUIRES: open.
  int lockWriters();
  // Whether the descriptor is open (a forked child's copy of a writer's is closed).
  bool isOpen() const { return static_cast<bool>(m_fd); }
  // Whether this process holds the writers' lock through this descriptor.
  bool holdsWritersLock() const { return m_fd && m_writersLock; }

  // Removes the file at `path` when the path still names this file, with no window in which a
  // file put there meanwhile could be removed instead: the path is renamed to a private name,
  // and only a renamed file that is this one is unlinked; another is renamed back. 0, or an
  // errno value with the message set. REQUIRES: open.
  int removeIfAt(const std::string& path) const;

  // Closes the descriptor, dropping the writers' lock if it held it. Harmless when not open.
  void close();

 private:
  friend struct PerfDescriptorRegistry;

  UniqueFd m_fd;
  bool m_writersLock = false;
  FileId m_id;
  std::string m_path;
};

// Whether the file at `path` is a performance cache file: a regular file (never followed
// through a link) with the shape the reader checks before it reads one. 0, or EINVAL with the
// reason in the thread's error message, or another errno value when it cannot be read. What
// replaces or resets a file under a cache's name asks this first, so that it only ever replaces
// one of its own.
int checkRingFile(const std::string& path);

}  // namespace ORX::detail
