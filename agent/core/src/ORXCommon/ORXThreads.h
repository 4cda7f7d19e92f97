// Thread-specific storage, a process-local lock and yielding.
#pragma once

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCommon/ORXMutex.h"
#include "ORXCommon/ORXThreadAnnotations.h"

namespace ORX {

// Thread-specific storage keys. `cleanup` is called with each ending thread's non-null value.
// The results report nothing back the callers rely on; a failed store shows as an empty slot.
ORX_COMMON_API void TSS_key_create(unsigned long* key, void (*cleanup)(void*));
ORX_COMMON_API void TSS_key_delete(unsigned long key);
ORX_COMMON_API void* TSS_get(unsigned long key);
ORX_COMMON_API void TSS_set(unsigned long key, void* value);

// Notes that the calling thread's storage cleanups run: its thread_local objects are gone, and
// an object with a thread_local destructor made now would never be destroyed. Called by the
// cleanups of this library's keys; never cleared, since the thread is ending.
ORX_COMMON_API void markThreadStorageCleanup();
// Whether the calling thread's storage cleanups have begun (as far as this library's keys tell).
ORX_COMMON_API bool inThreadStorageCleanup();

// A mutual-exclusion lock within the process. Safe for concurrent use. The library's name for
// an ORXMutex: a capability of the thread-safety analysis (ORX_GUARDED_BY(m_lock)).
class ORX_COMMON_API ORXLock : public ORXMutex, private boost::noncopyable {
 public:
  ORXLock() = default;
};

// Holds an ORXLock for a scope. Per thread only.
class ORX_COMMON_API ORX_SCOPED_CAPABILITY ORXLockGuard : private boost::noncopyable {
 public:
  explicit ORXLockGuard(ORXLock& lock) ORX_ACQUIRE(lock) : m_lock(lock) { m_lock.lock(); }
  ~ORXLockGuard() ORX_RELEASE() { m_lock.unlock(); }

 private:
  ORXLock& m_lock;
};

// Gives up the rest of the calling thread's time slice.
ORX_COMMON_API void schedYield();

// Registers fork() handlers (pthread_atfork): `prepare` runs in the forking thread before the
// fork, in the reverse order of registration; `parent` and `child` after it, in the order of
// registration. Any may be null. 0, or an errno value.
ORX_COMMON_API int registerForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace ORX
