#include "ORXCore/internal/ORXSharedMemoryCheck.h"

#include <algorithm>
#include <cstring>

#include "ORXCommon/ORXLog.h"
#include "ORXCore/internal/ORXSharedMemoryManager.h"

namespace ORX {

std::optional<uint32_t> ORXRegionReader::u32(uint64_t offset) const noexcept {
  // Checking all 4 bytes here lets callers pass offsets computed from damaged data. Assembling the
  // value byte by byte also means the offset need not be aligned.
  if (!contains(offset, 4)) return std::nullopt;
  const unsigned char* p = m_base + offset;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::optional<int32_t> ORXRegionReader::i32(uint64_t offset) const noexcept {
  std::optional<uint32_t> v = u32(offset);
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

bool ORXRegionReader::isNullLink(uint64_t offset) const noexcept {
  // False for a word outside the region too, so a false result does not prove that a usable link
  // is stored there.
  std::optional<int32_t> v = i32(offset);
  return v && *v == 1;
}

std::optional<uint32_t> ORXRegionReader::link(uint64_t offset) const noexcept {
  std::optional<int32_t> v = i32(offset);
  if (!v || *v == 1) return std::nullopt;
  // The stored word is relative to its own position: -16 at offset 40 leads to 24, and 0 leads to
  // the word itself. The sum is taken in 64 bits so that a target below the region shows up as
  // negative instead of wrapping.
  int64_t target = static_cast<int64_t>(offset) + *v;
  if (target < 0 || static_cast<uint64_t>(target) >= m_size) return std::nullopt;
  return static_cast<uint32_t>(target);
}

const ORXHeapBlockInfo* ORXHeapReport::allocatedAt(uint32_t payload) const noexcept {
  // Without this test a payload below 8 would wrap to a huge header offset.
  if (payload < sizeof(ORXSharedMemoryManager::BlockHeader)) return nullptr;
  uint32_t header = payload - sizeof(ORXSharedMemoryManager::BlockHeader);
  auto it =
      std::lower_bound(blocks.begin(), blocks.end(), header,
                       [](const ORXHeapBlockInfo& b, uint32_t off) { return b.offset < off; });
  // The free marks are set only by a free-list walk over a complete tiling, so after a failed
  // check a free block can still look allocated here. Rely on the answer only when the report is
  // ok().
  if (it == blocks.end() || it->offset != header || it->free) return nullptr;
  return &*it;
}

bool ORXHeapReport::holdsPayload(uint32_t payload, uint64_t bytes) const noexcept {
  const ORXHeapBlockInfo* b = allocatedAt(payload);
  // A block of 3 units holds 3 * 8 - 8 = 16 payload bytes. The subtraction cannot wrap, because
  // tileBlocks never lists a block of 0 units.
  return b != nullptr && bytes <= static_cast<uint64_t>(b->units) * ORXSharedMemoryManager::kUnit -
                                      sizeof(ORXSharedMemoryManager::BlockHeader);
}

namespace {

// Offsets and sizes of the heap header and of a block header, from the heap's own layout.
using Heap = ORXSharedMemoryManager;
using BlockHeader = Heap::BlockHeader;
// The heap header begins with a block header, so kNext and kUnits serve for the head at offset 0
// as well as for blocks.
constexpr uint32_t kNext = offsetof(BlockHeader, next), kUnits = offsetof(BlockHeader, units),
                   kUsed = offsetof(Heap, m_used), kTotal = offsetof(Heap, m_total),
                   kBegin = offsetof(Heap, m_begin);
constexpr uint32_t kUnit = Heap::kUnit;
constexpr uint32_t kBlockHead = sizeof(BlockHeader);
// The lowest m_begin: the heap's own header rounded up to whole units.
constexpr uint32_t kLowestBegin = Heap::ceil8(Heap::kHeaderBytes) * kUnit;
// Ties the size checked before the header is read to the real struct, so that check covers every
// header field.
static_assert(Heap::kHeaderBytes == sizeof(Heap));

void tileBlocks(const ORXRegionReader& r, ORXHeapReport& report, ORXCheckPace& pace) {
  uint64_t off = report.begin;
  while (off < report.total) {
    pace.step(kBlockHead);
    std::optional<uint32_t> units = r.u32(off + kUnits);
    if (!units || off + kBlockHead > report.total) {
      report.problems.push_back(formatString("block header at %llu runs past m_total %u",
                                             static_cast<unsigned long long>(off), report.total));
      return;
    }
    if (*units == 0) {
      report.problems.push_back(
          formatString("block at %llu has 0 units", static_cast<unsigned long long>(off)));
      return;
    }
    uint64_t end = off + static_cast<uint64_t>(*units) * kUnit;
    if (end > report.total) {
      report.problems.push_back(formatString("block at %llu (%u units) runs past m_total %u",
                                             static_cast<unsigned long long>(off), *units,
                                             report.total));
      return;
    }
    report.blocks.push_back({static_cast<uint32_t>(off), *units, false});
    off = end;
  }
}

// Walks the free list, marking the blocks it visits free; returns the free bytes it found.
uint64_t walkFreeList(const ORXRegionReader& r, ORXHeapReport& report, bool tiled,
                      ORXCheckPace& pace) {
  uint64_t freeBytes = 0;
  uint64_t cur = 0;
  uint64_t prevEnd = 0;  // end of the previous free block; 0 for the head
  // Each step moves strictly upwards by at least one unit, so this cap is never the reason a
  // sound walk ends; it only bounds the loop against a reader that disagrees with that rule.
  uint64_t steps = r.size() / kUnit + 2;
  while (steps-- > 0) {
    pace.step(kBlockHead);
    std::optional<int32_t> raw = r.i32(cur + kNext);
    if (!raw) {
      report.problems.push_back(formatString("free-list link at %llu lies outside the region",
                                             static_cast<unsigned long long>(cur)));
      return freeBytes;
    }
    if (*raw == 1) {
      report.problems.push_back(
          formatString("free-list link at %llu is null", static_cast<unsigned long long>(cur)));
      return freeBytes;
    }
    int64_t target = static_cast<int64_t>(cur) + *raw;
    if (target == 0) return freeBytes;  // back at the head
    if (target < report.begin || target >= static_cast<int64_t>(report.total) ||
        target % kUnit != 0) {
      report.problems.push_back(
          formatString("free-list link at %llu points to %lld, outside the blocks [%u, %u)",
                       static_cast<unsigned long long>(cur), static_cast<long long>(target),
                       report.begin, report.total));
      return freeBytes;
    }
    uint64_t t = static_cast<uint64_t>(target);
    if (t <= cur) {
      report.problems.push_back(
          formatString("free list does not ascend: the block at %llu links to %llu",
                       static_cast<unsigned long long>(cur), static_cast<unsigned long long>(t)));
      return freeBytes;
    }
    std::optional<uint32_t> units = r.u32(t + kUnits);
    if (!units) {
      report.problems.push_back(formatString("free block at %llu lies outside the region",
                                             static_cast<unsigned long long>(t)));
      return freeBytes;
    }
    if (tiled) {
      auto it =
          std::lower_bound(report.blocks.begin(), report.blocks.end(), t,
                           [](const ORXHeapBlockInfo& b, uint64_t off) { return b.offset < off; });
      if (it == report.blocks.end() || it->offset != t) {
        report.problems.push_back(
            formatString("free-list link at %llu points to %llu, which is "
                         "not the start of a block",
                         static_cast<unsigned long long>(cur), static_cast<unsigned long long>(t)));
        return freeBytes;
      }
      it->free = true;
    }
    if (prevEnd != 0 && prevEnd == t) {
      report.problems.push_back(formatString("free blocks at %llu and %llu are adjacent",
                                             static_cast<unsigned long long>(cur),
                                             static_cast<unsigned long long>(t)));
    }
    freeBytes += static_cast<uint64_t>(*units) * kUnit;
    prevEnd = t + static_cast<uint64_t>(*units) * kUnit;
    cur = t;
  }
  report.problems.push_back("free list does not return to the head");
  return freeBytes;
}

}  // namespace

ORXHeapReport checkSharedMemoryHeap(const void* region, size_t regionSize, ORXCheckPace* pace) {
  ORXCheckPace none;
  ORXCheckPace& paced = pace != nullptr ? *pace : none;
  ORXHeapReport report;
  ORXRegionReader r(region, regionSize);
  if (!r.contains(0, Heap::kHeaderBytes)) {
    report.problems.push_back(
        formatString("region of %zu bytes is smaller than the %u-byte heap header", regionSize,
                     Heap::kHeaderBytes));
    return report;
  }
  uint32_t headUnits = *r.u32(kUnits);
  uint32_t used = *r.u32(kUsed);
  report.total = *r.u32(kTotal);
  report.begin = *r.u32(kBegin);
  if (headUnits != 1)
    report.problems.push_back(formatString("head has %u units, not 1", headUnits));
  bool layoutOk = true;
  if (report.begin < kLowestBegin || report.begin % kUnit != 0) {
    report.problems.push_back(formatString("m_begin %u is not a multiple of %u at or above %u",
                                           report.begin, kUnit, kLowestBegin));
    layoutOk = false;
  }
  if (report.total > regionSize) {
    report.problems.push_back(
        formatString("m_total %u exceeds the region's %zu bytes", report.total, regionSize));
    layoutOk = false;
  }
  if (report.total % kUnit != 0) {
    report.problems.push_back(formatString("m_total %u is not a multiple of 8", report.total));
    layoutOk = false;
  }
  if (layoutOk && report.begin > report.total) {
    report.problems.push_back(
        formatString("m_begin %u lies beyond m_total %u", report.begin, report.total));
    layoutOk = false;
  }
  if (!layoutOk) return report;

  size_t problemsBefore = report.problems.size();
  tileBlocks(r, report, paced);
  bool tiled = report.problems.size() == problemsBefore;
  uint64_t freeBytes = walkFreeList(r, report, tiled, paced);
  if (report.problems.empty() && static_cast<uint64_t>(report.total) - freeBytes != used) {
    report.problems.push_back(
        formatString("m_used is %u but the free blocks leave %llu bytes used", used,
                     static_cast<unsigned long long>(report.total - freeBytes)));
  }
  return report;
}

}  // namespace ORX
