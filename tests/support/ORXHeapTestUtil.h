// Byte-level helpers for tests of regions managed by ORXSharedMemoryManager.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ORXCore/internal/ORXSharedMemoryManager.h"

namespace ORX::test {

// An 8-aligned buffer standing in for a mapped region.
class Region {
 public:
  explicit Region(uint32_t bytes) : m_words((bytes + 7) / 8, 0), m_size(bytes) {}

  char* base() { return reinterpret_cast<char*>(m_words.data()); }
  uint32_t size() const { return m_size; }
  ORXSharedMemoryManager* heap() { return reinterpret_cast<ORXSharedMemoryManager*>(base()); }
  ORXSharedMemoryManager* format(uint32_t headerSize = 53) {
    return new (base()) ORXSharedMemoryManager(m_size, headerSize);
  }

  uint32_t u32(uint32_t offset) const {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(m_words.data()) + offset, 4);
    return v;
  }
  int32_t i32(uint32_t offset) const { return static_cast<int32_t>(u32(offset)); }
  void put32(uint32_t offset, uint32_t v) { std::memcpy(base() + offset, &v, 4); }
  uint32_t offsetOf(const void* p) {
    return static_cast<uint32_t>(static_cast<const char*>(p) - base());
  }
  // Bytes [offset, offset + n).
  std::vector<unsigned char> bytes(uint32_t offset, uint32_t n) {
    return std::vector<unsigned char>(base() + offset, base() + offset + n);
  }

 private:
  std::vector<uint64_t> m_words;
  uint32_t m_size;
};

struct BlockSpec {
  uint32_t units;
  bool free;
};

// Lays out a heap by hand: header size 53 (m_begin 56), then `blocks` in order, the free ones
// linked in address order. The region must hold them; m_total is their end.
inline ORXSharedMemoryManager* layOut(Region& region, const std::vector<BlockSpec>& blocks) {
  std::memset(region.base(), 0, region.size());
  const uint32_t begin = 56;
  uint32_t off = begin;
  uint32_t prevFree = 0;  // the head
  uint32_t freeBytes = 0;
  for (const BlockSpec& b : blocks) {
    region.put32(off + 4, b.units);
    if (b.free) {
      region.put32(prevFree, off - prevFree);
      prevFree = off;
      freeBytes += b.units * 8;
    }
    off += b.units * 8;
  }
  region.put32(prevFree, static_cast<uint32_t>(-static_cast<int32_t>(prevFree)));
  region.put32(4, 1);
  region.put32(8, off - freeBytes);
  region.put32(12, off);
  region.put32(16, begin);
  return region.heap();
}

// Offset of the block that starts after `blocks[0..index)`.
inline uint32_t blockOffset(const std::vector<BlockSpec>& blocks, size_t index) {
  uint32_t off = 56;
  for (size_t i = 0; i < index; ++i) off += blocks[i].units * 8;
  return off;
}

}  // namespace ORX::test
