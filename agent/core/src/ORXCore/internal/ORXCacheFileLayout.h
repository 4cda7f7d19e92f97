// The bytes of a cache file shared by the agent's processes (the SID cache file).
//
// Layout (little-endian, packed; offsets from the file start):
//   0    53   header (ORXCacheFileHeader), whose first 20 bytes are the heap's own header
//   53   3    unused; the heap's first block starts at 56 (m_begin)
//   56   ...  heap blocks up to m_total: free blocks, array blocks, item blocks
//
// Invariants of a usable file:
//   - the file is m_total bytes long, m_total <= the cache's maximum file size, and m_used != 0
//     (m_used == 0 only in a file that was never formatted);
//   - m_magic, m_headerSize, m_keySize, m_valueTag and m_itemSize hold the constants below and
//     m_valid is 1 (0 once a process has invalidated the file);
//   - m_root names the payload of the current array block, an allocated heap block; every
//     entry of that array names the payload of an allocated item block whose key is the
//     entry's key; the entries' keys ascend strictly (the writers never store a key twice, so
//     the check refuses a repeated key, though the array type itself would hold one);
//   - an array block's m_uses counts m_root (1 for the current block) plus every values list,
//     in any process, that holds it; an item's m_refs counts the array blocks that name it;
//   - stored items are never changed in place, and an array block is changed in place only
//     while its m_uses is 1.
//   - byte 24 (the dirty mark) is 0 except while a writer is inside a change (1) or a mend is
//     rebuilding the free space (2): it is set before the change's first store and cleared after
//     its last, so a file found under the lock with the mark set was left by a writer that died
//     (or met damage), and is mended and checked before use (ORXCacheMend.h).
//   - m_reserved is 1 after formatting and odd whenever no holder of the lock of this release
//     is writing: it is the write sequence (ORXCacheLogic::beginWriting), even from a holder's
//     first store until it lets go, and left even by a holder that died inside.
// Who may read and write which of these bytes, with or without the lock, and in which order,
// is the protocol at the top of ORXCacheLogic.h.
#pragma once

#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ORXCommon/ORXThreadAnnotations.h"
#include "ORXCore/internal/ORXSharedMemoryManager.h"

namespace ORX {

#pragma pack(push, 1)

// The place of the file lock's policy in the header: one byte, the dirty mark (0 in a file at
// rest, 1 while a writer is inside a change). Locking goes through it to the view.
struct ORXCacheFileLockPolicy {
  uint8_t m_dirty;

  // The analysis sees these take and release the view's lock, which the cache logic, that
  // names its file lock by a capability of its own (ORXCacheLogic::m_fileLock), does not hold
  // as such: they forward without being checked.
  template <typename View>
  static int lock(View& view, int64_t waitNanos) ORX_NO_THREAD_SAFETY_ANALYSIS {
    return view.lock(waitNanos);
  }
  template <typename View>
  static void unlock(View& view) ORX_NO_THREAD_SAFETY_ANALYSIS {
    view.unlock();
  }
};

// The file's header. It is at the same time the head of the heap (m_heap), so the heap's
// operations are called on the file's base address. `ArrayBlock` is the type m_root names.
template <typename ArrayBlock>
struct ORXCacheFileHeader {
  ORXSharedMemoryManager m_heap;                            // 0
  ORXSharedMemoryManager::pointer_type<ArrayBlock> m_root;  // 20: payload of the array block
  ORXCacheFileLockPolicy m_lockPolicy;                      // 24: the dirty mark; 0 at rest
  uint32_t m_magic;                                         // 25
  uint32_t m_headerSize;                                    // 29
  uint32_t m_keySize;                                       // 33
  uint32_t m_valueTag;                                      // 37
  uint32_t m_itemSize;                                      // 41
  uint32_t m_reserved;                                      // 45: the write sequence
  uint32_t m_valid;                                         // 49
};

#pragma pack(pop)

namespace cachefile {

inline constexpr uint32_t kMagic = 0xCACEFE03u;
inline constexpr uint32_t kHeaderSize = 53;
inline constexpr uint32_t kValueTag = 170;
inline constexpr uint32_t kReserved = 1;
inline constexpr uint32_t kValid = 1;
// Where m_valid lies, for the write that invalidates a file through its descriptor, and where
// the write sequence (m_reserved) lies.
inline constexpr size_t kValidOffset = 49;
inline constexpr size_t kSequenceOffset = 45;
inline constexpr size_t kMagicOffset = 25;

// Whether the first `size` bytes of a file, at `head`, hold the cache's magic: what tells a cache
// file of ours from a file that is not one.
inline bool holdsMagic(const void* head, size_t size) {
  if (size < kHeaderSize) return false;
  uint32_t magic;
  std::memcpy(&magic, static_cast<const char*>(head) + kMagicOffset, sizeof magic);
  return magic == kMagic;
}
// The heap's first block: the header rounded up to whole 8-byte units.
inline constexpr uint32_t kFirstBlock = 56;
// Use counts (m_uses) and reference counts (m_refs) stay below this: one more hold on a count at
// it would overflow, so a count there (or below 0) is damage, never a count to add to.
inline constexpr int32_t kCountLimit = INT32_MAX;

// The size at which every opening first maps the file: the smallest whole number of pages
// above 6469 bytes (8192 with 4096-byte pages).
inline constexpr size_t initialSize(size_t page) {
  return page * ((6469 / page) + 1);
}

// The size a growth asks for: the current size plus the larger of a fifth of it and five times
// the request, rounded up to whole pages. Computed in 64 bits, so it cannot wrap.
inline constexpr uint64_t grownSize(uint64_t current, uint64_t request, uint64_t page) {
  uint64_t grow = current / 5;
  if (grow < 5 * request) grow = 5 * request;
  uint64_t size = current + grow;
  return (size + page - 1) / page * page;
}

// The least size that can hold a request of `request` bytes beyond a file of `current` bytes
// whose free space may all lie elsewhere: the request's block (its header, whole units) after the
// present end, rounded up to whole pages.
inline constexpr uint64_t neededSize(uint64_t current, uint64_t request, uint64_t page) {
  const uint64_t block = (request + 7) / 8 * 8 + 8;
  return (current + block + page - 1) / page * page;
}

// The size a growth asks for under a maximum of `maximum` bytes: grownSize, clamped to the
// maximum (whole pages) when that still holds the request (neededSize); 0 when nothing up to the
// maximum does.
inline constexpr uint64_t clampedGrownSize(uint64_t current, uint64_t request, uint64_t page,
                                           uint64_t maximum) {
  const uint64_t top = maximum / page * page;
  if (neededSize(current, request, page) > top) return 0;
  return grownSize(current, request, page) < top ? grownSize(current, request, page) : top;
}

// The size a fresh file of `size` bytes is formatted at: at least the initial size, in whole
// pages, so that the heap ends on a whole unit and every growth adds whole units.
inline constexpr uint64_t formattedSize(uint64_t size, size_t page) {
  const uint64_t least = size < initialSize(page) ? initialSize(page) : size;
  return (least + page - 1) / page * page;
}

}  // namespace cachefile

namespace detail {
struct ORXOpaqueArrayBlock;
using ORXCacheFileHeaderLayout = ORXCacheFileHeader<ORXOpaqueArrayBlock>;
}  // namespace detail

static_assert(std::endian::native == std::endian::little, "cache files are little-endian");
static_assert(sizeof(ORXCacheFileLockPolicy) == 1);
static_assert(sizeof(detail::ORXCacheFileHeaderLayout) == cachefile::kHeaderSize);
static_assert(offsetof(detail::ORXCacheFileHeaderLayout, m_heap) == 0);
static_assert(offsetof(detail::ORXCacheFileHeaderLayout, m_root) == 20);
static_assert(offsetof(detail::ORXCacheFileHeaderLayout, m_lockPolicy) == 24);
static_assert(offsetof(detail::ORXCacheFileHeaderLayout, m_magic) == cachefile::kMagicOffset);
static_assert(offsetof(detail::ORXCacheFileHeaderLayout, m_headerSize) == 29);
static_assert(offsetof(detail::ORXCacheFileHeaderLayout, m_keySize) == 33);
static_assert(offsetof(detail::ORXCacheFileHeaderLayout, m_valueTag) == 37);
static_assert(offsetof(detail::ORXCacheFileHeaderLayout, m_itemSize) == 41);
static_assert(offsetof(detail::ORXCacheFileHeaderLayout, m_reserved) == cachefile::kSequenceOffset);
static_assert(offsetof(detail::ORXCacheFileHeaderLayout, m_valid) == cachefile::kValidOffset);
static_assert(cachefile::initialSize(4096) == 8192);
static_assert(cachefile::grownSize(8192, 100, 4096) == 12288);
static_assert(cachefile::clampedGrownSize(8192, 100, 4096, 0x40000000) == 12288);
static_assert(cachefile::clampedGrownSize(0x3FF00000, 0x80000, 4096, 0x40000000) == 0x40000000);
static_assert(cachefile::clampedGrownSize(0x3FFFF000, 4096, 4096, 0x40000000) == 0);
static_assert(cachefile::formattedSize(0, 4096) == 8192);
static_assert(cachefile::formattedSize(8404, 4096) == 12288);
static_assert(cachefile::formattedSize(8192, 4096) == 8192);

}  // namespace ORX
