// Base of reference-counted objects, held by boost::intrusive_ptr.
#pragma once

#include <atomic>

#include <boost/intrusive_ptr.hpp>

#include "ORXCommon/ORXExport.h"

namespace ORX {

// Safe for concurrent use: the count changes atomically, so intrusive pointers to one object may
// be copied and released on any thread. Usually a virtual base, so an object has one counter.
// The object deletes itself through its virtual destructor when the count drops to 0. A copy of
// an object starts with its own count of 0.
class ORX_CORE_API ORXRefCounter {
 public:
  ORXRefCounter() noexcept : m_refs(0) {}
  ORXRefCounter(const ORXRefCounter&) noexcept : m_refs(0) {}
  ORXRefCounter& operator=(const ORXRefCounter&) noexcept { return *this; }

  void addRef() const noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void release() const noexcept {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  long refCount() const noexcept { return m_refs.load(std::memory_order_relaxed); }

 protected:
  virtual ~ORXRefCounter() = default;

 private:
  mutable std::atomic<long> m_refs;
};

inline void intrusive_ptr_add_ref(const ORXRefCounter* p) noexcept {
  p->addRef();
}
inline void intrusive_ptr_release(const ORXRefCounter* p) noexcept {
  p->release();
}

}  // namespace ORX
