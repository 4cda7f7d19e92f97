// System calls retried when a signal interrupts them.
#pragma once

#include <cerrno>
#include <type_traits>
#include <utility>

namespace ORX {

// Calls `call` until it ends other than by a signal, and returns its result: for a call that
// reports failure as -1 with errno set (open, read, write, fsync, flock, fcntl, waitpid, ...),
// a -1 with errno EINTR is retried and any other result, with its errno, is returned as it is.
// Safe in a forked child before exec: it allocates nothing and touches no lock.
//
// Only for calls that may simply be made again. A call whose retry must change its arguments
// (a write that was partly done, a wait with a deadline) loops on its own.
template <typename Call>
auto retryOnEintr(Call&& call) -> decltype(call()) {
  using Result = decltype(call());
  static_assert(std::is_integral_v<Result> && std::is_signed_v<Result>,
                "retryOnEintr takes calls that return -1 and set errno");
  for (;;) {
    const Result result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// The same for calls that return their error number instead of setting errno
// (posix_fallocate, the pthread functions): retried while they return EINTR; returns 0 or the
// error number.
template <typename Call>
int retryOnEintrCode(Call&& call) {
  for (;;) {
    const int rc = call();
    if (rc != EINTR) return rc;
  }
}

}  // namespace ORX
