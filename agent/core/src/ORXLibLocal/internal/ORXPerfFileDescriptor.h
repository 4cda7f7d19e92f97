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
//     description, and fork() shares descriptions with the child, so the descriptor is a
//     ForkSafeFd: a forked child gets a description of its own, without the lock, and the
//     parent's lock ends with the parent. The child's writer holds nothing
//     (holdsWritersLock() is false) and leaves the lock word, which is its parent's, alone.
//
// The application owns the descriptor table: it may close the number or reuse it for a file
// of its own. Every use checks first that the number still names the file; a lost number is
// never used, closed or locked again, and the file is opened anew by its path (a writer takes
// its lock again, or stops when another writer took the file meanwhile).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXForkSafeFd.h"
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
  // 0 when the file still holds at least `size` bytes; else EIO (cut short), ESTALE (the
  // descriptor was lost and the path names another file now, or the writers' lock could not be
  // taken again, or the descriptor was given up so before) or another errno value, with the
  // thread's error message set.
  int checkSize(size_t size);
  // Takes the writers' exclusive lock without waiting: 0, EWOULDBLOCK when another writer holds
  // it (message set), or another errno value. REQUIRES: open.
  int lockWriters();
  // Whether the descriptor is open.
  bool isOpen() const { return static_cast<bool>(m_fd); }
  // Whether this process holds the writers' lock through this descriptor (a forked child's
  // copy does not).
  bool holdsWritersLock() const { return m_fd && m_writersLock && m_fd.forkCount() == m_lockForks; }
  // Whether this object was inherited through fork() after its writers' lock was taken.
  bool inheritedLocked() const { return m_writersLock && m_fd.forkCount() != m_lockForks; }

  // Removes the file at `path` when the path still names this file, with no window in which a
  // file put there meanwhile could be removed instead: the path is renamed to a private name,
  // and only a renamed file that is this one is unlinked; another is renamed back. 0, or an
  // errno value with the message set. REQUIRES: open.
  int removeIfAt(const std::string& path) const;

  // Closes the descriptor, dropping the writers' lock if it held it; a lost number is only
  // forgotten. Harmless when not open.
  void close();

 private:
  // Makes sure the descriptor still names the file: 0, or ESTALE with the message set.
  int ensure();

  ForkSafeFd m_fd;
  bool m_writersLock = false;
  uint64_t m_lockForks = 0;  // m_fd.forkCount() when the writers' lock was taken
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
