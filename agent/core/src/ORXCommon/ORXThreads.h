// Thread-specific storage, a process-local lock and yielding.
#pragma once

#include <mutex>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXExport.h"

namespace ORX {

// Thread-specific storage keys. `cleanup` is called with each ending thread's non-null value.
// The results report nothing back the callers rely on; a failed store shows as an empty slot.
ORX_COMMON_API void TSS_key_create(unsigned long* key, void (*cleanup)(void*));
ORX_COMMON_API void TSS_key_delete(unsigned long key);
ORX_COMMON_API void* TSS_get(unsigned long key);
ORX_COMMON_API void TSS_set(unsigned long key, void* value);

// A mutual-exclusion lock within the process. Safe for concurrent use.
class ORX_COMMON_API ORXLock : private boost::noncopyable {
 public:
  ORXLock() = default;
  void lock() { m_mutex.lock(); }
  void unlock() { m_mutex.unlock(); }
  bool try_lock() { return m_mutex.try_lock(); }

 private:
  std::mutex m_mutex;
};

// Holds an ORXLock for a scope.
class ORX_COMMON_API ORXLockGuard : private boost::noncopyable {
 public:
  explicit ORXLockGuard(ORXLock& lock) : m_lock(lock) { m_lock.lock(); }
  ~ORXLockGuard() { m_lock.unlock(); }

 private:
  ORXLock& m_lock;
};

// Gives up the rest of the calling thread's time slice.
ORX_COMMON_API void schedYield();

}  // namespace ORX
