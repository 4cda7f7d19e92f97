// A read-only view of a cache file for a reader that writes nothing: the file mapped read-only
// while its shared lock is held, so what the reader sees is one consistent state and costs only
// the pages it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXMappedRegion.h"
#include "ORXCommon/ORXUniqueFd.h"
#include "ORXCore/ORXMemoryMappedFile.h"

namespace ORX {

// Holds the file's shared flock from open() to destruction, and a read-only shared mapping of
// the whole file at the size it had once the lock was granted. Writers hold the flock exclusively
// for every change and growth, and nothing of the cache cuts a file short, so the mapping stays
// within the file (no SIGBUS) for as long as the view lives. Nothing is written, created or
// extended. One thread at a time.
class ORXCacheReadView : private boost::noncopyable {
 public:
  ORXCacheReadView() = default;
  ~ORXCacheReadView();

  // Opens `path` (see openSharedLocked: a regular file, with `ownedOnly` one of this user's) and
  // maps it. Returns 0, or an errno value with the thread's error message set (ENOENT when there
  // is no file). An empty file is opened with nothing mapped (size() 0). The lock is waited for
  // at most `waitNanos`. REQUIRES: nothing opened yet.
  int open(const std::string& path, bool ownedOnly,
           int64_t waitNanos = ORXMemoryMappedFile::kDefaultLockWaitNanos);

  const char* data() const { return static_cast<const char*>(m_region.address()); }
  size_t size() const { return m_region.size(); }
  const std::string& path() const { return m_path; }

  // Drops this process's page table entries of the mapping, so that the pages read so far no
  // longer count in its resident set; they stay in the page cache and are read again from
  // there at the next touch. A walk over a large file calls it every few megabytes.
  void releaseResident() const;

  // Unmaps the file and gives back its lock; the view holds nothing afterwards.
  void close();

  // A copy of the whole file read with pread (never through the mapping), for a reader that
  // must change its own copy. 0 or an errno value with the thread's error message set.
  int copyInto(std::string& bytes) const;

  // Copies the file, while the lock is still held, into a private file nobody else can open (an
  // unlinked one made in the file's folder, else in $TMPDIR, else in /tmp, else an anonymous
  // memory file), in the kernel, then gives back the lock and maps the copy read-only in place
  // of the file. The view then reads the one state the lock held, and no writer waits for what
  // the reader does with it (an output that stalls, a slow consumer). A place whose disk or
  // memory runs out on the way is given up for the next. 0, or an errno value with the thread's
  // error message set (it does not name the file) and the view as it was (the file mapped, its
  // lock held).
  // REQUIRES: opened.
  int detach();
  // Whether the view reads a private copy (detach) rather than the file under its lock.
  bool detached() const { return m_detached; }

 private:
  std::string m_path;
  UniqueFd m_fd;  // holds the shared lock
  ORXMappedRegion m_region;
  bool m_detached = false;
};

}  // namespace ORX
