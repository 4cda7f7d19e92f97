// System handles: an owned reference to a kernel object (a named event, for now).
#pragma once

#include <boost/noncopyable.hpp>

namespace ORX {

// The outcome of waiting on a kernel object.
enum class ORXWaitResult { signalled, timeout, failed };

// A kernel object that a system handle refers to. Destroying the object closes the handle.
// Safe for concurrent use by its implementations' own contract.
class ORXKernelObject : private boost::noncopyable {
 public:
  virtual ~ORXKernelObject() = default;

  // Waits for the object with a timeout of 0: never blocks. Objects that cannot be waited on
  // report `failed`.
  virtual ORXWaitResult poll() const noexcept { return ORXWaitResult::failed; }
};

// A system handle: null means none (a failed creation or open).
using ORXSystemHandle = ORXKernelObject*;

// Waits on `handle` with a zero timeout; `failed` for a null handle.
inline ORXWaitResult pollHandle(ORXSystemHandle handle) noexcept {
  return handle != nullptr ? handle->poll() : ORXWaitResult::failed;
}

// Owns one system handle and closes it when destroyed. Copying is not allowed; share it through
// a std::shared_ptr. The handle itself is safe for concurrent use as its object is; the ORXHandle
// is not changed after construction.
class ORXHandle : private boost::noncopyable {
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
