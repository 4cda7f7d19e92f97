// Structure checks for ORXSharedMemoryManager regions that may be damaged.
//
// A region that other processes can write is outside input: these checks read it only through
// bounds-checked loads inside [region, region + regionSize), follow no link before checking it,
// and end on any damage (each walk moves strictly forward, and is also capped). They report what
// is wrong in words and change nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ORX {

// Bounds-checked little-endian reads of a region. Value type; borrows the bytes.
class ORXRegionReader {
 public:
  ORXRegionReader(const void* region, size_t size) noexcept
      : m_base(static_cast<const unsigned char*>(region)), m_size(size) {}

  size_t size() const noexcept { return m_size; }
  // True when [offset, offset + bytes) lies inside the region.
  bool contains(uint64_t offset, uint64_t bytes) const noexcept {
    return offset <= m_size && bytes <= m_size - offset;
  }
  // The 32-bit word at `offset`; nullopt when it does not lie inside the region.
  std::optional<uint32_t> u32(uint64_t offset) const noexcept;
  std::optional<int32_t> i32(uint64_t offset) const noexcept;
  // The target offset of the offset pointer stored at `offset`: nullopt when the word lies
  // outside the region, holds null (1) or points outside [0, size); otherwise the target.
  std::optional<uint32_t> link(uint64_t offset) const noexcept;
  bool isNullLink(uint64_t offset) const noexcept;
  // The bytes at `offset`. REQUIRES: contains(offset, bytes) was checked.
  const unsigned char* bytes(uint64_t offset) const noexcept { return m_base + offset; }

 private:
  const unsigned char* m_base;
  size_t m_size;
};

// A hook that a long walk over a mapped region calls every so often, for a caller that lets go
// of the pages the walk has passed (so that memory does not grow with the region): every
// kSteps steps, or once the bytes the steps read reach kBytes. Value type; without a function
// it does nothing.
class ORXCheckPace {
 public:
  static constexpr uint32_t kSteps = 1024;
  static constexpr uint64_t kBytes = 4u << 20;

  ORXCheckPace() noexcept = default;
  ORXCheckPace(void (*call)(void* context), void* context) noexcept
      : m_call(call), m_context(context) {}

  // One step of a walk that read `bytes` of the region (at least one page is touched).
  void step(uint64_t bytes = 0) noexcept {
    if (m_call == nullptr) return;
    m_bytes += bytes;
    if (++m_steps < kSteps && m_bytes < kBytes) return;
    m_call(m_context);
    m_steps = 0;
    m_bytes = 0;
  }

 private:
  void (*m_call)(void*) = nullptr;
  void* m_context = nullptr;
  uint32_t m_steps = 0;
  uint64_t m_bytes = 0;
};

struct ORXHeapBlockInfo {
  uint32_t offset;  // of the block header
  uint32_t units;   // whole block, header included
  bool free;
};

// What checkSharedMemoryHeap found.
struct ORXHeapReport {
  std::vector<std::string> problems;     // empty when the heap is sound
  std::vector<ORXHeapBlockInfo> blocks;  // in address order, as far as the tiling walk got
  uint32_t begin = 0;                    // m_begin and m_total as read
  uint32_t total = 0;

  bool ok() const noexcept { return problems.empty(); }
  // The allocated block whose payload starts at `payload`, or null.
  const ORXHeapBlockInfo* allocatedAt(uint32_t payload) const noexcept;
  // True when [payload, payload + bytes) lies inside the payload of the allocated block that
  // starts at `payload`. This is how an owner checks that a link names a live block that is
  // large enough for the record it should hold.
  bool holdsPayload(uint32_t payload, uint64_t bytes) const noexcept;
};

// Checks the heap at the start of the region [region, region + regionSize):
//   - the header: units 1, m_begin >= 24 and 8-aligned, m_begin <= m_total <= regionSize,
//     m_total a multiple of 8;
//   - the blocks tile [m_begin, m_total) exactly (no block has 0 units or runs past m_total);
//   - the free list starts at offset 0, every link stays inside [m_begin, m_total) and lands on
//     a block start, addresses ascend strictly, the list returns to the head, and no two free
//     blocks are adjacent;
//   - m_used equals m_total minus the free blocks' bytes.
// Each block and free-list step is a step of `pace`, when given.
ORXHeapReport checkSharedMemoryHeap(const void* region, size_t regionSize,
                                    ORXCheckPace* pace = nullptr);

// The checks of what a heap holds (an index block, its records) are the owner's: see
// ORXCacheCheck.h.

}  // namespace ORX
