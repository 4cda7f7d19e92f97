// UniqueFd: the one owner of a file descriptor.
#pragma once

#include <unistd.h>

namespace ORX {

// One thread at a time. Holds one descriptor (or none, -1) and closes it when it goes or is
// given another. Move-only: the descriptor has exactly one owner.
//
// close(2) is called once and its result is not examined: on Linux the descriptor is released
// even when close reports EINTR or EIO, so retrying could close a descriptor another thread has
// just been given. A writer that must know its data reached the file syncs before it closes.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes ownership of `fd` (-1 for none).
  explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, still owned here; -1 when none.
  int get() const noexcept { return m_fd; }
  explicit operator bool() const noexcept { return m_fd >= 0; }

  // Gives up the descriptor without closing it; the caller owns it. Leaves none here.
  [[nodiscard]] int release() noexcept {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

  // Closes the held descriptor, if any, and takes ownership of `fd` (-1 for none).
  void reset(int fd = -1) noexcept {
    if (m_fd >= 0 && m_fd != fd) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

}  // namespace ORX
