// The memory manager of a cache kept in a memory-mapped file: one store is one view of the file.
#pragma once

#include <cstddef>
#include <string>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCommon/ORXThreads.h"
#include "ORXCore/ORXCacheFileLock.h"
#include "ORXCore/ORXMemoryMappedFile.h"

namespace ORX {

class ORX_CORE_API ORXMappedMemoryManager {
 public:
  // How often a store tries to map before it gives up, yielding between attempts.
  static constexpr int kMapAttempts = 100;

  // One view of the cache file, with its own copy of the path. One thread at a time; the
  // cache logic shares stores through intrusive pointers and uses them under the file lock.
  //
  // A store is mapped once. Destroying it unmaps the view and closes its descriptor, so a
  // store that a values list or a lock in progress still holds keeps its view mapped after a
  // newer store has replaced it.
  class Storage : private boost::noncopyable {
   public:
    explicit Storage(const std::string& path) : m_path(path) {}

    // Maps the view at `size` bytes: through the descriptor of `previous` when given (the
    // file grew, or this process follows another's growth), else by path, opening or
    // creating the file. A store that is mapped already only writes its view back and
    // returns null. Returns the base address, or null with the reason in the thread's error
    // message.
    void* map(size_t size, const Storage* previous) {
      if (m_file.getSize() != 0) {
        m_file.syncMemory();
        return nullptr;
      }
      // The file holds state every process of this user trusts: only a file of this user's own.
      const tFileMappingOptions options{7, kMapOpenOrCreate, 1, 1, true};
      for (int attempt = 0; attempt < kMapAttempts; ++attempt) {
        void* memory = previous != nullptr ? m_file.remap(size, nullptr, previous->m_file)
                                           : m_file.map(m_path, size, options, nullptr);
        if (memory != nullptr) break;
        schedYield();
      }
      // The lock object is opened before the store is shared with other threads.
      if (m_file.getMemory() != nullptr && m_lock.open(m_file.fileId(), m_path) != 0) {
        m_file.unmap();
        return nullptr;
      }
      return m_file.getMemory();
    }

    // The file's exclusive lock (ORXCacheFileLock, opened when the view is mapped): 0 when held,
    // an errno value otherwise. Threads share a store, so nothing here changes the store.
    int lock() ORX_TRY_ACQUIRE(0, m_lock) { return m_lock.lock(); }
    void unlock() ORX_RELEASE(m_lock) { m_lock.unlock(); }
    // Reads without the lock, validated by the lock's sequence (ORXCacheFileLock::readBegin).
    uint64_t readBegin() const { return m_lock.readBegin(); }
    bool readEnd(uint64_t begin) const { return m_lock.readEnd(begin); }

    size_t getSize() const { return m_file.getSize(); }
    void* getMemory() const { return m_file.getMemory(); }
    int syncMemory() { return m_file.syncMemory(); }
    const std::string& getPath() const { return m_path; }
    // Whether `path` still names the file of this view; its device and inode.
    bool isFileAt(const std::string& path) const { return m_file.isFileAt(path); }
    std::pair<dev_t, ino_t> fileId() const { return m_file.fileId(); }

   private:
    ORXMemoryMappedFile m_file;
    ORXCacheFileLock m_lock;
    std::string m_path;
  };
};

}  // namespace ORX
