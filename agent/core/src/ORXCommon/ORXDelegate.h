// A callback that may be called on any thread: an object pointer and a function to call with it.
#pragma once

#include <cassert>

namespace ORX {

// A pair of a borrowed object pointer (no reference is taken; the object must outlive every
// call) and a plain function that receives it with one argument. Value type; calls may happen on
// any thread, so the bound function must be safe for that.
template <typename R, typename A>
class ORXDelegate1FreeThreaded {
 public:
  using Function = R (*)(void* object, A argument);

  constexpr ORXDelegate1FreeThreaded() noexcept = default;
  constexpr ORXDelegate1FreeThreaded(void* object, Function function) noexcept
      : m_object(object), m_function(function) {}

  // A delegate calling `object->*Method(argument)`.
  template <typename T, R (T::*Method)(A)>
  static ORXDelegate1FreeThreaded fromMethod(T* object) noexcept {
    return ORXDelegate1FreeThreaded(
        object, [](void* o, A argument) -> R { return (static_cast<T*>(o)->*Method)(argument); });
  }

  // REQUIRES: the delegate has a function.
  R operator()(A argument) const {
    assert(m_function != nullptr);
    return m_function(m_object, argument);
  }

  explicit operator bool() const noexcept { return m_function != nullptr; }
  void* object() const noexcept { return m_object; }
  Function function() const noexcept { return m_function; }

 private:
  void* m_object = nullptr;
  Function m_function = nullptr;
};

}  // namespace ORX
