// A heap whose bookkeeping lives entirely inside one region (a mapped file), and the
// self-relative offset pointer used for every link inside such a region.
//
// Layout (little-endian, packed; offsets from the region base):
//   0   int32   next     offset pointer to the lowest free block; 0 (itself) when none is free
//   4   uint32  units    always 1: the head's own size, so it never satisfies a request
//   8   uint32  m_used   bytes not free: the rounded header area plus every allocated block
//   12  uint32  m_total  bytes managed, the region size the heap was last told
//   16  uint32  m_begin  offset of the first block: the owner's header size rounded up to 8
//   20  ...              the owner's header, up to m_begin; never touched by the heap
// Every block, free or allocated, starts with an 8-byte header {int32 next, uint32 units} and
// has `units` 8-byte units, the header included; its payload starts 8 bytes in.
//
// Invariants:
//   - the blocks tile [m_begin, m_total) exactly;
//   - the free list is circular: it starts at the head (offset 0), visits the free blocks in
//     strictly ascending address order and the last one links back to the head;
//   - after every deallocate no two free blocks are adjacent;
//   - m_total - m_used is the number of free bytes;
//   - m_begin >= 24, so the head (one unit, ending at 8) never touches a block.
// ORXSharedMemoryCheck.h verifies all of these on a region that may be damaged.
#pragma once

#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ORXCommon/ORXLog.h"

namespace ORX {

#pragma pack(push, 1)

// One thread at a time, and only under the owner's exclusive lock on the region: the heap takes
// no lock and uses no atomics. Its operations are called on the region's base address, which
// is where the manager lives. Nothing here allocates outside the region.
class ORXSharedMemoryManager {
 public:
  // Self-relative 32-bit pointer. The stored word is the target address minus the word's own
  // address; 1 means null (no 8-aligned target is 1 byte away) and 0 means the word itself.
  // Copies read the source's target and store it relative to the destination, so a pointer
  // inside a region stays valid when the whole region moves to another address.
  //
  // A pointer_type can only reach targets within 2 GiB of itself. Held outside the region (on
  // the stack, say) it usually could not reach into a mapping on a 64-bit host, so operations
  // that hand a pointer out of the region or take one in use plain T* instead; a plain pointer
  // is valid exactly as long as an outside pointer_type would be: while the region keeps its
  // base address. Storing a target out of reach ends the process (a corrupt link is worse).
  template <typename T>
  class pointer_type {
   public:
    using element_type = T;
    static constexpr int32_t kNull = 1;

    pointer_type() noexcept : m_offset(kNull) {}
    pointer_type(std::nullptr_t) noexcept : m_offset(kNull) {}  // NOLINT
    pointer_type(T* target) noexcept { set(target); }           // NOLINT
    pointer_type(const pointer_type& other) noexcept { set(other.get()); }
    pointer_type& operator=(const pointer_type& other) noexcept {
      set(other.get());
      return *this;
    }
    pointer_type& operator=(T* target) noexcept {
      set(target);
      return *this;
    }
    pointer_type& operator=(std::nullptr_t) noexcept {
      m_offset = kNull;
      return *this;
    }

    T* get() const noexcept {
      if (m_offset == kNull) return nullptr;
      // Integer arithmetic: the target may lie in another part of the mapping.
      return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(this) +
                                  static_cast<uintptr_t>(static_cast<intptr_t>(m_offset)));
    }
    T* operator->() const noexcept { return get(); }
    T& operator*() const noexcept { return *get(); }
    explicit operator bool() const noexcept { return m_offset != kNull; }
    bool isNull() const noexcept { return m_offset == kNull; }

    // The stored word, for code that checks a region before it follows a link.
    int32_t offset() const noexcept { return m_offset; }

    void set(T* target) noexcept {
      if (target == nullptr) {
        m_offset = kNull;
        return;
      }
      intptr_t diff = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(target) -
                                            reinterpret_cast<uintptr_t>(this));
      if (diff < INT32_MIN || diff > INT32_MAX || diff == kNull) {
        ORX::abort("ORXLibLocal", "agent/core/src/ORXCore/ORXSharedMemoryManager", __LINE__,
                   "ORX::ORXSharedMemoryManager::pointer_type::set",
                   "ORX::ORXSharedMemoryManager::pointer_type::set");
      }
      m_offset = static_cast<int32_t>(diff);
    }

    // Copies `source`, which lies `moved` bytes below this word (above it when negative),
    // without forming the target's address: the stored word is the source's less the distance.
    // The same result as *this = source, for the shifts of a whole array of entries. A source
    // that leads out of reach from here leads outside its region already (another process
    // damaged it): the copy then stores kOutside, which leads outside any region too.
    void assignMoved(const pointer_type& source, intptr_t moved) noexcept {
      if (source.m_offset == kNull) {
        m_offset = kNull;
        return;
      }
      const intptr_t diff = static_cast<intptr_t>(source.m_offset) - moved;
      m_offset = diff < INT32_MIN || diff > INT32_MAX || diff == kNull ? kOutside
                                                                       : static_cast<int32_t>(diff);
    }
    static constexpr int32_t kOutside = INT32_MIN;  // 2 GiB below the word

    friend bool operator==(const pointer_type& a, const pointer_type& b) noexcept {
      return a.get() == b.get();
    }

   private:
    int32_t m_offset;
  };

  // The pointer family handed to structures that live in the region (ORXFlatSortedArray).
  struct traits_type {
    template <typename T>
    using pointer = pointer_type<T>;
  };

  // Header of every block, and the first 8 bytes of the heap header.
  struct BlockHeader {
    pointer_type<BlockHeader> next;  // meaningful only while the block is free
    uint32_t units;                  // whole block in units, header included; never 0
  };

  static constexpr uint32_t kUnit = 8;
  static constexpr uint32_t kHeaderBytes = 20;

  // Units that hold `bytes` bytes; no 32-bit overflow.
  static constexpr uint32_t ceil8(uint32_t bytes) noexcept {
    return static_cast<uint32_t>((static_cast<uint64_t>(bytes) + 7) / 8);
  }

  // Formats a fresh heap over a whole region: construct it in place at the region base,
  //   new (base) ORXSharedMemoryManager(regionSize, headerSize).
  // The result is one free block over [ceil8(headerSize) * 8, regionSize).
  // REQUIRES: the base is 8-aligned; headerSize >= 20; regionSize >= ceil8(headerSize) * 8 and
  // a multiple of 8.
  ORXSharedMemoryManager(uint32_t regionSize, uint32_t headerSize) noexcept {
    assert(reinterpret_cast<uintptr_t>(this) % kUnit == 0);
    assert(headerSize >= kHeaderBytes);
    m_head.next.set(&m_head);
    m_head.units = 1;
    uint32_t b = ceil8(headerSize) * kUnit;
    assert(regionSize >= b && regionSize % kUnit == 0);
    m_total = b;
    m_used = b;
    m_begin = b;
    extend(regionSize - b);
  }

  // A heap is the region itself: never copied as an object, only as part of the region's bytes.
  ORXSharedMemoryManager(const ORXSharedMemoryManager&) = delete;
  ORXSharedMemoryManager& operator=(const ORXSharedMemoryManager&) = delete;

  // Returns the payload of a new block of at least `size` bytes (8-aligned), or null when
  // there is no room (not an error: the owner may grow the region and retry). The payload is
  // not cleared. The heap keeps the block until deallocate.
  // A damaged region (a free list that leaves the blocks, a block of 0 units) ends the process.
  template <typename T = void>
  T* allocate(uint32_t size) noexcept {
    return static_cast<T*>(allocateBytes(size, nullptr));
  }

  // Returns the block of `payload` (from allocate) to the free list, merging it with free
  // neighbours on both sides. Null is ignored. An address the heap did not hand out ends the
  // process.
  template <typename T>
  void deallocate(T* payload) noexcept {
    if (payload != nullptr)
      deallocateBytes(const_cast<void*>(static_cast<const void*>(payload)), nullptr);
  }
  template <typename T>
  void deallocate(const pointer_type<T>& payload) noexcept {
    deallocate(payload.get());
  }

  // The same for an owner whose region other processes write (a shared file): a check that
  // would end the process instead sets *damaged and changes nothing more. tryAllocate then
  // returns null (with *damaged false when there is only no room); tryDeallocate returns false.
  template <typename T = void>
  T* tryAllocate(uint32_t size, bool* damaged) noexcept {
    *damaged = false;
    return static_cast<T*>(allocateBytes(size, damaged));
  }
  bool tryDeallocate(const void* payload) noexcept {
    bool damaged = false;
    deallocateBytes(const_cast<void*>(payload), &damaged);
    return !damaged;
  }

  // Tells the heap that the region now has `newTotal` bytes. Never shrinks.
  // REQUIRES: the bytes up to newTotal are mapped at this base.
  void resize(uint32_t newTotal) noexcept {
    if (m_total >= newTotal) return;
    uint32_t delta = newTotal - m_total;
    if (delta % kUnit != 0) fatal(kLineResizeUnaligned, "ORX::ORXSharedMemoryManager::resize");
    extend(delta);
  }

  // Adds `delta` bytes at the end as one free block (merged with a free block that ended at the
  // old end). A delta below one unit only counts the bytes as used.
  void extend(uint32_t delta) noexcept {
    uint32_t at = m_total;
    uint32_t units = delta / kUnit;
    // The new block's header first, while it still lies beyond m_total: a writer killed before
    // the counts move leaves a heap that never reaches it, and one killed after both moved leaves
    // an unlinked block, which a check finds leaked. Only a kill between the two counts leaves
    // them disagreeing (which the check reports); none leaves a block of 0 units.
    if (units != 0) blockAt(at)->units = units;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    m_total += delta;
    m_used += delta;
    if (units == 0) return;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    deallocateBytes(base() + at + kUnit, nullptr);
  }

  uint32_t used() const noexcept { return m_used; }
  uint32_t total() const noexcept { return m_total; }
  uint32_t begin() const noexcept { return m_begin; }
  uint32_t freeBytes() const noexcept { return m_total - m_used; }

  // The free-list head; also region offset 0.
  BlockHeader m_head;
  uint32_t m_used;
  uint32_t m_total;
  uint32_t m_begin;

 private:
  static constexpr const char* kModule = "ORXLibLocal";
  static constexpr const char* kSource = "agent/core/src/ORXCore/ORXSharedMemoryManager";
  // The lines of the fatal records, one per check of a damaged region; fixed, since readers of
  // the log know them.
  static constexpr int kLineResizeUnaligned = 153;    // resize: growth not whole units
  static constexpr int kLineFreeListOrder = 206;      // allocate: a link leaves or descends
  static constexpr int kLineZeroUnits = 208;          // allocate: a free block of 0 units
  static constexpr int kLineSplitOutside = 247;       // allocate: the split lands outside
  static constexpr int kLineAllocUnaligned = 261;     // allocate: payload not 8-aligned
  static constexpr int kLineFreeOutside = 274;        // deallocate: payload outside the blocks
  static constexpr int kLineFreeHeaderOutside = 278;  // deallocate: its header outside
  static constexpr int kLineFreeUnaligned = 279;      // deallocate: payload not 8-aligned
  static constexpr int kLineFreeMoreThanUsed = 280;   // deallocate: block above m_used

  [[noreturn]] static void fatal(int line, const char* function) noexcept {
    ORX::abort(kModule, kSource, line, function, function);
  }
  // A failed check of the region: fatal, unless the caller asked to be told (`damaged`).
  static void fault(bool* damaged, int line, const char* function) noexcept {
    if (damaged == nullptr) fatal(line, function);
    *damaged = true;
  }

  char* base() noexcept { return reinterpret_cast<char*>(this); }
  BlockHeader* blockAt(int64_t offset) noexcept {
    return reinterpret_cast<BlockHeader*>(base() + offset);
  }
  // Region offset of the target of `blk`'s free-list link, computed without forming a pointer.
  static int64_t nextOffset(int64_t blk, const BlockHeader* header) noexcept {
    return blk + header->next.offset();
  }
  bool inBlocks(int64_t offset) const noexcept { return offset >= m_begin && offset < m_total; }

  // Every store keeps the blocks tiling [m_begin, m_total) and the free list an ascending chain
  // that returns to the head, whatever store a kill stops at: a killed writer leaves at worst a
  // block that is on no list and reached from nowhere, and m_used off by that block.
  void* allocateBytes(uint32_t size, bool* damaged) noexcept {
    static constexpr const char* kFunction = "ORX::ORXSharedMemoryManager::allocate";
    if (damaged != nullptr && m_used > m_total) {
      fault(damaged, kLineFreeMoreThanUsed, kFunction);
      return nullptr;
    }
    if (size == 0 || static_cast<int64_t>(size) >
                         static_cast<int64_t>(m_total) - static_cast<int64_t>(m_used) - kUnit) {
      return nullptr;
    }
    const uint32_t need = ceil8(size) + 1;

    // One walk of the list. The list ascends strictly until it returns to the head; a link that
    // does not is damage, and treating it as such also bounds the walk.
    int64_t cur = 0;
    int64_t best = -1;
    int64_t bestPrev = -1;
    uint32_t bestUnits = 0;
    for (;;) {
      int64_t blk = nextOffset(cur, blockAt(cur));
      if (blk != 0 && (!inBlocks(blk) || blk <= cur || (damaged != nullptr && blk % kUnit != 0))) {
        fault(damaged, kLineFreeListOrder, kFunction);
        return nullptr;
      }
      uint32_t units = blockAt(blk)->units;
      if (units == 0) {
        fault(damaged, kLineZeroUnits, kFunction);
        return nullptr;
      }
      if (units >= need) {
        // Quick take: the block wastes at most a quarter of itself.
        if (static_cast<double>(units) / 4.0 >= static_cast<double>(units - need)) {
          best = blk;
          bestPrev = cur;
          break;
        }
        if (best < 0 || units < bestUnits) {
          best = blk;
          bestPrev = cur;
          bestUnits = units;
        }
      }
      cur = blk;
      if (cur == 0) break;
    }
    if (best < 0) return nullptr;

    BlockHeader* bestBlock = blockAt(best);
    int64_t blk;
    if (bestBlock->units > need + 1) {
      blk = best + static_cast<int64_t>(bestBlock->units - need) * kUnit;
      if (!inBlocks(blk) || best + static_cast<int64_t>(bestBlock->units) * kUnit > m_total) {
        fault(damaged, kLineSplitOutside, kFunction);
        return nullptr;
      }
      // The tail's header while it still lies inside the free block, then the cut.
      blockAt(blk)->units = need;
      storeOrder();
      bestBlock->units -= need;
    } else {
      blockAt(bestPrev)->next = bestBlock->next.get();
      blk = best;
    }
    storeOrder();
    m_used += blockAt(blk)->units * kUnit;
    char* payload = base() + blk + kUnit;
    if (reinterpret_cast<uintptr_t>(payload) % kUnit != 0) {
      fault(damaged, kLineAllocUnaligned, kFunction);
      return nullptr;
    }
    return payload;
  }

  void deallocateBytes(void* payload, bool* damaged) noexcept {
    static constexpr const char* kFunction = "ORX::ORXSharedMemoryManager::deallocate";
    // Offsets from the base in integers: the address may come from anywhere.
    int64_t p = static_cast<int64_t>(reinterpret_cast<uintptr_t>(payload) -
                                     reinterpret_cast<uintptr_t>(this));
    if (!inBlocks(p)) return fault(damaged, kLineFreeOutside, kFunction);
    int64_t blk = p - kUnit;
    if (!inBlocks(blk)) return fault(damaged, kLineFreeHeaderOutside, kFunction);
    if (reinterpret_cast<uintptr_t>(payload) % kUnit != 0)
      return fault(damaged, kLineFreeUnaligned, kFunction);
    BlockHeader* block = blockAt(blk);
    uint64_t bytes = static_cast<uint64_t>(block->units) * kUnit;
    if (m_used < bytes) return fault(damaged, kLineFreeMoreThanUsed, kFunction);
    if (damaged != nullptr && (block->units == 0 || blk + static_cast<int64_t>(bytes) > m_total))
      return fault(damaged, kLineFreeOutside, kFunction);

    // The last free block below blk, the highest one when the list wraps, or the head.
    int64_t r = 0;
    for (;;) {
      int64_t n = nextOffset(r, blockAt(r));
      if (!(r < n && n <= blk)) break;
      if (damaged != nullptr && n % kUnit != 0) return fault(damaged, kLineFreeOutside, kFunction);
      r = n;
    }
    BlockHeader* rb = blockAt(r);
    int64_t s = nextOffset(r, rb);
    // Told of damage, the caller also learns of a block that is free already (or lies in one)
    // and of a successor that leaves the blocks.
    if (damaged != nullptr && ((r != 0 && r + static_cast<int64_t>(rb->units) * kUnit > blk) ||
                               (s != 0 && (!inBlocks(s) || s % kUnit != 0 || s <= blk))))
      return fault(damaged, kLineFreeOutside, kFunction);
    m_used -= static_cast<uint32_t>(bytes);

    int64_t x;
    if (rb->units != 0 && r + static_cast<int64_t>(rb->units) * kUnit == blk) {
      rb->units += block->units;
      x = r;
    } else {
      block->next = rb->next.get();
      rb->next = block;
      x = blk;
    }
    BlockHeader* xb = blockAt(x);
    // s lies inside the blocks unless it is the head (or the region is damaged). Unlinked
    // before it is absorbed: in between it is a block on no list, never one inside another.
    if (s != 0 && inBlocks(s) && x + static_cast<int64_t>(xb->units) * kUnit == s) {
      BlockHeader* sb = blockAt(s);
      xb->next = sb->next.get();
      storeOrder();
      xb->units += sb->units;
    }
  }
  // Keeps the compiler from moving stores across: a process killed in between leaves them in
  // program order (the region is a file other processes map).
  static void storeOrder() noexcept { std::atomic_signal_fence(std::memory_order_seq_cst); }
};

#pragma pack(pop)

static_assert(std::endian::native == std::endian::little, "region heaps are stored little-endian");
static_assert(sizeof(ORXSharedMemoryManager::pointer_type<int>) == 4);
static_assert(sizeof(ORXSharedMemoryManager::BlockHeader) == 8);
static_assert(offsetof(ORXSharedMemoryManager::BlockHeader, next) == 0);
static_assert(offsetof(ORXSharedMemoryManager::BlockHeader, units) == 4);
static_assert(sizeof(ORXSharedMemoryManager) == 20);
static_assert(std::is_standard_layout_v<ORXSharedMemoryManager>);
static_assert(offsetof(ORXSharedMemoryManager, m_head) == 0);
static_assert(offsetof(ORXSharedMemoryManager, m_used) == 8);
static_assert(offsetof(ORXSharedMemoryManager, m_total) == 12);
static_assert(offsetof(ORXSharedMemoryManager, m_begin) == 16);

}  // namespace ORX
