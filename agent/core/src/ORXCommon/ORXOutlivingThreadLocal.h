// ORXOutlivingThreadLocal<T>: a per-thread T that outlives everything else a thread ends with.
#pragma once

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXThreads.h"

namespace ORX {

// Per thread only: each thread sees its own T; the holder itself is a static object, made and
// destroyed once.
//
// A thread ends in three steps: its thread_local objects are destroyed (newest first), then the
// cleanups of its thread-storage keys run, in rounds, for as long as they leave values behind.
// Code in the first two steps (a thread-detach guard, an ORXTLS cleanup and the destructors it
// calls) may still use per-thread state such as the error message or the default token; a plain
// thread_local there may already be gone. This holder keeps its T on the heap behind a
// trivially destructible thread_local pointer, which no thread_local destructor touches, and
// frees it from a thread-storage cleanup. A use after that cleanup makes a fresh T and stores it
// again, which makes the platform run another round of cleanups, so nothing is ever read after
// it was freed.
//
// Invariants:
//   - t_value is null or a T made by get() on this thread, also stored in this thread's slot;
//   - only release(), run by the platform for an ending thread, deletes it.
// One holder per (T, Tag): the pointer is a static member of the instantiation.
template <class T, class Tag = T>
class ORXOutlivingThreadLocal : private boost::noncopyable {
 public:
  ORXOutlivingThreadLocal() { TSS_key_create(&m_key, &ORXOutlivingThreadLocal::release); }
  // Deletes the key: a thread that ends afterwards keeps its T (it is not freed), and no cleanup
  // of an unloaded library ever runs.
  ~ORXOutlivingThreadLocal() {
    TSS_key_delete(m_key);
    m_key = kNoKey;
  }

  // The calling thread's T, made on first use. The holder keeps ownership.
  T& get() {
    if (t_value == nullptr) {
      t_value = new T();
      if (m_key != kNoKey) TSS_set(m_key, t_value);
    }
    return *t_value;
  }
  // The calling thread's T, or null when it has none yet.
  T* find() const { return t_value; }

 private:
  static constexpr unsigned long kNoKey = static_cast<unsigned long>(-1);

  static void release(void* value) {
    markThreadStorageCleanup();
    T* owned = static_cast<T*>(value);
    if (t_value == owned) t_value = nullptr;  // before the destructor, which may come back
    delete owned;
  }

  static thread_local T* t_value;
  unsigned long m_key = kNoKey;
};

template <class T, class Tag>
thread_local T* ORXOutlivingThreadLocal<T, Tag>::t_value = nullptr;

}  // namespace ORX
