// The exclusive lock of one shared cache file, among every thread of every process that maps it,
// without a system call when nobody else holds it.
//
// The lock is a robust, process-shared mutex in a small lock object of its own, one per cache
// file (device and inode), kept in a folder of the user's own that others cannot write:
// $ORX_LOCK_DIR, else /run/tekagent-locks for root, $XDG_RUNTIME_DIR/tekagent-locks for users
// with a runtime folder, else /dev/shm/tekagent-locks-<uid> (checked like the events folder).
// A holder that dies releases it: the next one to lock is told (EOWNERDEAD, made consistent
// here) and carries on, since the cache's dirty mark says whether anything was left half done.
//
// Lock object (64 bytes, native layout: it is never shared with another build or machine):
//   0   uint32  magic      0x4F52584C
//   4   uint32  mutexSize  sizeof(pthread_mutex_t), so a build with another layout is refused
//   8   uint32  ready      1 once the mutex is initialised
//   16  pthread_mutex_t    robust, process-shared, error-checking
//   56  uint64  sequence   odd while held (a seqlock for readers that do not lock)
// A new object is sized and initialised under an exclusive flock of the object, which the kernel
// drops when its maker dies, so a maker killed half way is finished by the next opener. An
// object of the wrong size or magic is made afresh by the next opener; a process that mapped the
// old one has its locks refused (the magic is checked at every lock) until it opens the cache
// file again. An object that is not this user's own
// regular file, with one link and no access for others, is refused.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <memory>
#include <string>
#include <utility>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCommon/ORXThreadAnnotations.h"

namespace ORX {

// One thread at a time per object; the lock it takes keeps apart every thread and process. The
// objects of one process share one mapping of each lock object, so every thread of the process
// locks the mutex at one address.
class ORX_CORE_API ORX_CAPABILITY("cache file lock") ORXCacheFileLock : private boost::noncopyable {
 public:
  using FileId = std::pair<dev_t, ino_t>;

  ORXCacheFileLock() = default;
  ~ORXCacheFileLock();

  // Opens, making when missing, the lock object of the cache file `id`; `path` names the cache
  // file in messages. 0, or an errno value with the thread's error message set.
  int open(FileId id, const std::string& path);
  bool isOpen() const { return m_mapping != nullptr; }

  // Takes the lock, waiting for it. 0 when held (also when the previous holder died holding it),
  // else an errno value with the thread's error message set. Safe for concurrent use once open.
  // REQUIRES: not held by this thread.
  int lock() ORX_TRY_ACQUIRE(0);
  void unlock() ORX_RELEASE();

  // Reads without the lock. Every holder makes the sequence odd when it takes the lock and
  // moves it on to the next even value before it lets go, so a reader that finds the same even
  // value before and after its reads saw no store of any holder:
  //   begin = readBegin(); <reads, each checked against the view>; if (readEnd(begin)) use them.
  // readBegin gives an odd value when a holder is inside (or died inside) its hold, or when the
  // lock is not open; readEnd is then false. The reads between may see a change half made:
  // they must stay inside the mapping whatever they find, and nothing they find may be used
  // before readEnd says it was whole.
  uint64_t readBegin() const;
  bool readEnd(uint64_t begin) const;

  // Removes the lock object of the cache file `id` (the file was replaced or removed). Holders
  // that mapped it keep it until they let go.
  static void remove(FileId id);

  struct Mapping;  // one mapped lock object, shared by the process (defined in the source)

  // The folder of lock objects for this process's effective user, and the name of the object of
  // the cache file `id` in it.
  static std::string folderPath();
  static std::string objectName(FileId id);

 private:
  struct Object;
  // Maps the lock object of m_id afresh (making or repairing it) into `out`.
  int mapObject(std::shared_ptr<Mapping>& out);
  Object* object() const;

  std::shared_ptr<Mapping> m_mapping;
  FileId m_id{0, 0};
  std::string m_path;
};

}  // namespace ORX
