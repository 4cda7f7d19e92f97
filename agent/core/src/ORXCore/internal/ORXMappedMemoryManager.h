// The memory manager of a cache kept in a memory-mapped file: one store is one view of the file.
#pragma once

#include <cstddef>
#include <string>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXThreads.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "ORXCore/internal/ORXCacheWaits.h"

namespace ORX {

class ORXMappedMemoryManager {
 public:
  // How often a store tries to map before it gives up, yielding between attempts.
  static constexpr int kMapAttempts = 100;

  // One view of the cache file, with its own copy of the path. One thread at a time; the
  // cache logic shares stores through intrusive pointers and uses them under the file lock.
  //
  // A store is mapped once (open and mapOpened, or mapFrom). Destroying it unmaps the view and
  // closes its descriptor, so a store that a values list or a lock in progress still holds keeps
  // its view mapped after a newer store has replaced it.
  class Storage : private boost::noncopyable {
   public:
    explicit Storage(const std::string& path) : m_path(path) {}

    // Maps this store at `size` bytes through the descriptor of `previous` (the file grew, or
    // this process follows another's growth), extending the file when it is shorter, and
    // retrying a few times. Returns the base address, or null with the reason in the thread's
    // error message. REQUIRES: this store is not mapped; `previous` is.
    void* mapFrom(size_t size, const Storage& previous) {
      for (int attempt = 0; attempt < kMapAttempts; ++attempt) {
        if (void* memory = m_file.remap(size, nullptr, previous.m_file)) return memory;
        schedYield();
      }
      return nullptr;
    }

    // An opening in two steps, for an opener that looks at the file under its lock before it
    // extends or formats it: open() opens or creates the file without mapping it (0 or an
    // errno value), mapOpened() maps it at `size` bytes, extending it only when `extend`.
    int open() { return m_file.open(m_path, options()); }
    void* mapOpened(size_t size, bool extend) { return m_file.mapOpened(size, extend); }

    // The file's exclusive lock (ORXMemoryMappedFile::lockWithin: an in-process mutex of the
    // inode and the file's own flock), waited for at most `waitNanos` (0 tries once), or for
    // the process's bound of a writer (cachewait::lockWaitNanos): 0 when held, an errno value
    // otherwise, the holder named in the thread's error message. Threads share a store, so
    // nothing here changes the store.
    int lock() { return m_file.lockWithin(cachewait::lockWaitNanos()); }
    int lock(int64_t waitNanos) { return m_file.lockWithin(waitNanos); }
    void unlock() { m_file.unlock(); }
    // The in-process half of the lock alone (ORXMemoryMappedFile::lockThreads), which a view
    // whose file cannot be locked any more (detached) still has.
    void lockThreads() { m_file.lockThreads(); }
    void unlockThreads() { m_file.unlockThreads(); }
    bool detached() const { return m_file.detached(); }

    size_t getSize() const { return m_file.getSize(); }
    void* getMemory() const { return m_file.getMemory(); }
    int syncMemory() { return m_file.syncMemory(); }
    // Allocates the blocks of the view's length that the file lacks (a sparse file's holes):
    // ORXMemoryMappedFile::reserveMapped. 0 or an errno value.
    int reserveMapped() { return m_file.reserveMapped(); }
    const std::string& getPath() const { return m_path; }
    // Whether `path` still names the file of this view; its device and inode; its state by
    // path and descriptor (ORXMemoryMappedFile::state, heldState); its descriptor, for reads by
    // pread.
    bool isFileAt(const std::string& path) const { return m_file.isFileAt(path); }
    std::pair<dev_t, ino_t> fileId() const { return m_file.fileId(); }
    int state(ORXMemoryMappedFile::FileState& out) const { return m_file.state(out); }
    int heldState(ORXMemoryMappedFile::FileState& out) { return m_file.heldState(out); }
    int descriptor() const { return m_file.descriptor(); }

   private:
    // The file holds state every process of this user trusts: only a file of this user's own.
    static tFileMappingOptions options() { return {7, kMapOpenOrCreate, 1, 1, true}; }

    ORXMemoryMappedFile m_file;
    std::string m_path;
  };
};

}  // namespace ORX
