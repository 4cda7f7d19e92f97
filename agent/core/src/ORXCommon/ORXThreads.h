// Thread-specific storage, a process-local lock and yielding.
#pragma once

#include <mutex>

#include <boost/noncopyable.hpp>

namespace ORX {

// Thread-specific storage keys. `cleanup` is called with each ending thread's non-null value.
// The results report nothing back the callers rely on; a failed store shows as an empty slot.
void TSS_key_create(unsigned long* key, void (*cleanup)(void*));
void TSS_key_delete(unsigned long key);
void* TSS_get(unsigned long key);
void TSS_set(unsigned long key, void* value);

// A mutual-exclusion lock within the process. Safe for concurrent use.
class ORXLock : private boost::noncopyable {
 public:
  ORXLock() = default;
  void lock() { m_mutex.lock(); }
  void unlock() { m_mutex.unlock(); }
  bool try_lock() { return m_mutex.try_lock(); }

 private:
  std::mutex m_mutex;
};

// Holds an ORXLock for a scope.
class ORXLockGuard : private boost::noncopyable {
 public:
  explicit ORXLockGuard(ORXLock& lock) : m_lock(lock) { m_lock.lock(); }
  ~ORXLockGuard() { m_lock.unlock(); }

 private:
  ORXLock& m_lock;
};

// Gives up the rest of the calling thread's time slice.
void schedYield();

}  // namespace ORX
