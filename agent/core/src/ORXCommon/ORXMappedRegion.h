// ORXMappedRegion: the one owner of a memory mapping.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>

namespace ORX {

// One thread at a time. Holds one mapping (or none) and unmaps it when it goes or is given
// another. Move-only: the mapping has exactly one owner, and the address stays valid exactly as
// long as that owner holds it.
class ORXMappedRegion {
 public:
  ORXMappedRegion() noexcept = default;
  ~ORXMappedRegion() { reset(); }

  ORXMappedRegion(ORXMappedRegion&& other) noexcept
      : m_address(other.m_address), m_size(other.m_size) {
    other.m_address = nullptr;
    other.m_size = 0;
  }
  ORXMappedRegion& operator=(ORXMappedRegion&& other) noexcept {
    if (this != &other) {
      reset();
      m_address = other.m_address;
      m_size = other.m_size;
      other.m_address = nullptr;
      other.m_size = 0;
    }
    return *this;
  }
  ORXMappedRegion(const ORXMappedRegion&) = delete;
  ORXMappedRegion& operator=(const ORXMappedRegion&) = delete;

  // Maps the first `size` bytes of the file open at `fd`, shared with other mappings of the
  // file, with `protection` (PROT_READ, PROT_READ | PROT_WRITE): 0 with the mapping held here,
  // in place of what was held before, or the errno value with nothing changed (the thread's
  // error message is left alone; the caller names the file). REQUIRES: size > 0.
  int mapShared(int fd, size_t size, int protection) noexcept {
    void* address = ::mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return errno;
    reset();
    m_address = address;
    m_size = size;
    return 0;
  }

  // The start of the mapping, still owned here; null when none.
  void* address() const noexcept { return m_address; }
  size_t size() const noexcept { return m_size; }
  explicit operator bool() const noexcept { return m_address != nullptr; }

  // Unmaps what is held, if anything, and holds nothing.
  void reset() noexcept {
    if (m_address != nullptr) ::munmap(m_address, m_size);
    m_address = nullptr;
    m_size = 0;
  }

 private:
  void* m_address = nullptr;
  size_t m_size = 0;
};

}  // namespace ORX
