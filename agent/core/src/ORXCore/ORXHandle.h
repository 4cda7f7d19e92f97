// System handles: an owned reference to a kernel object (a named event, for now).
#pragma once

#include <boost/noncopyable.hpp>

#include <atomic>
#include <cstdint>

#include "ORXCommon/ORXExport.h"

namespace ORX {

// The outcome of waiting on a kernel object.
enum class ORXWaitResult { signalled, timeout, failed };

// A kernel object that a system handle refers to. Destroying the object closes the handle.
// Safe for concurrent use by its implementations' own contract.
class ORX_CORE_API ORXKernelObject : private boost::noncopyable {
 public:
  virtual ~ORXKernelObject() = default;

  // Waits for the object with a timeout of 0: never blocks. Objects that cannot be waited on
  // report `failed`.
  virtual ORXWaitResult poll() const noexcept { return ORXWaitResult::failed; }

 protected:
  ORXKernelObject() = default;
  // For an object whose whole state is one word, non-zero once signalled and only ever loaded
  // and stored atomically: pollHandle loads it in place, without a virtual call. poll() must
  // answer the same. REQUIRES: the word lives as long as the object.
  explicit ORXKernelObject(uint32_t* signalWord) noexcept : m_signalWord(signalWord) {}

 private:
  friend ORXWaitResult pollHandle(const ORXKernelObject* handle) noexcept;
  uint32_t* const m_signalWord = nullptr;
};

// A system handle: null means none (a failed creation or open).
using ORXSystemHandle = ORXKernelObject*;

// Waits on `handle` with a zero timeout; `failed` for a null handle.
inline ORXWaitResult pollHandle(const ORXKernelObject* handle) noexcept {
  if (handle == nullptr) return ORXWaitResult::failed;
  if (handle->m_signalWord != nullptr) {
    return std::atomic_ref<uint32_t>(*handle->m_signalWord).load(std::memory_order_acquire) != 0
               ? ORXWaitResult::signalled
               : ORXWaitResult::timeout;
  }
  return handle->poll();
}

// Owns one system handle and closes it when destroyed. Copying is not allowed; share it through
// a std::shared_ptr. The handle itself is safe for concurrent use as its object is; the ORXHandle
// is not changed after construction.
class ORX_CORE_API ORXHandle : private boost::noncopyable {
 public:
  // Takes ownership of `handle`, which may be null.
  explicit ORXHandle(ORXSystemHandle handle = nullptr) noexcept : m_handle(handle) {}
  ~ORXHandle() { delete m_handle; }

  bool isValid() const noexcept { return m_handle != nullptr; }
  // The handle; ownership stays with this object.
  ORXSystemHandle getHandle() const noexcept { return m_handle; }

 private:
  ORXSystemHandle const m_handle;
};

}  // namespace ORX
