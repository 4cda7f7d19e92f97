// The mend of a cache file (ORXCacheFileLayout.h) that a writer left inside a change: it puts
// the file right where it stands, from what the current index reaches.
//
// What a killed writer can leave, given the order of its stores (ORXSharedMemoryManager,
// ORXFlatSortedArray, and the protocol in ORXCacheLogic.h), and what the mend does with it:
//   - blocks that tile [m_begin, m_total) and a free list that is an ascending chain back to the
//     head, with blocks on no list (taken or being freed), adjacent free blocks, m_used off: the
//     free space is rebuilt from the tiling, every block that nothing reaches is given back,
//     runs of them merged, and m_used recomputed;
//   - an index shift cut short: in [0, m_count) every record still has a whole entry, beside at
//     most copies of entries and one torn slot (a key paired with another key's item, or a null
//     value): the entries that name a live item of their own key are kept, copies dropped, and
//     the kept ones moved down in place, so an insert or remove is undone or finished;
//   - an index copy never linked (m_uses 0), a replaced index whose count was already given
//     back (m_uses 0), a root whose count was not yet set (m_uses 0, set back to 1), items
//     whose m_refs a copy had raised or a release had lowered: each m_refs is recounted from
//     the index blocks that name the item (the current one and those values lists hold).
// Anything else (a tiling that breaks, a free list that does not return to the head, an entry
// whose link leads to no intact item block, the kept entries out of order, a root that is no
// block, a held index that is not whole) is damage from outside: the mend changes nothing and
// says why, and the file is to be salvaged.
//
// One state is left as it is: a writer killed between making the copy of an index that a values
// list holds the root and giving back the root's hold on the held block leaves that block one
// hold too many. It and the items only it names stay allocated, as for a list of a dead process.
//
// The mend is cut short safely too: it sets the mark to kMendInside before its first store, so
// the next mend knows the free list may be half rebuilt and goes by the tiling alone; every
// other store it makes leaves a state it reads the same way.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ORXCommon/ORXLog.h"
#include "ORXCore/internal/ORXCacheCheck.h"
#include "ORXCore/internal/ORXCacheFileLayout.h"
#include "ORXCore/internal/ORXFlatSortedArray.h"
#include "ORXCore/internal/ORXSharedMemoryManager.h"

namespace ORX {

// Values of the dirty mark (header byte 24).
namespace cachemark {
inline constexpr uint8_t kAtRest = 0;
inline constexpr uint8_t kWriterInside = 1;  // a writer is inside a change
inline constexpr uint8_t kMendInside = 2;    // a mend is rebuilding the free space
}  // namespace cachemark

struct ORXCacheMendReport {
  std::string problem;          // empty when the file was mended
  uint32_t entriesDropped = 0;  // copies and torn slots taken out of the index
  uint32_t refsFixed = 0;       // items whose m_refs was recounted to another value
  uint32_t rootUsesFixed = 0;   // 1 when the root's m_uses was set back to 1
  uint32_t blocksFreed = 0;     // allocated blocks reached from nowhere, given back
  uint64_t bytesFreed = 0;
  uint32_t usedBefore = 0, usedAfter = 0;

  bool ok() const { return problem.empty(); }
};

namespace cachemend {

using Heap = ORXSharedMemoryManager;

// The blocks of a heap in address order, as its tiling gives them.
struct Tiles {
  std::vector<uint32_t> offset;  // block header offsets
  std::vector<uint32_t> units;
  // Index of the block whose payload starts at `payload`, or -1.
  int64_t atPayload(uint64_t payload) const {
    if (payload < Heap::kUnit) return -1;
    const uint64_t header = payload - Heap::kUnit;
    auto it = std::lower_bound(offset.begin(), offset.end(), header);
    if (it == offset.end() || *it != header) return -1;
    return it - offset.begin();
  }
  uint64_t payloadBytes(size_t i) const { return uint64_t{units[i]} * Heap::kUnit - Heap::kUnit; }
};

inline void storeOrder() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace cachemend

// Mends the cache file mapped at [region, region + size) in place (see above). REQUIRES: the
// file's lock is held and its dirty mark is set; size covers m_total. `Item` is the record type,
// as for checkCacheFile. The mark is left set: the caller clears
// it once it has checked the result.
template <ORXCacheRecord Item>
ORXCacheMendReport mendCacheFile(void* region, size_t size, uint32_t maxItemSize) {
  using namespace cachemend;
  using Key = typename Item::text_type;
  using Block = cachecheck::ArrayBlockOf<Item>;
  using Array = decltype(Block::m_array);
  ORXCacheMendReport report;
  char* b = static_cast<char*>(region);
  const ORXRegionReader r(region, size);
  auto fail = [&](std::string why) {
    report.problem = std::move(why);
    return report;
  };
  if (size < cachefile::kFirstBlock) return fail("the file is shorter than its header");
  Heap* heap = reinterpret_cast<Heap*>(b);
  const uint8_t mark = static_cast<uint8_t>(b[cachecheck::kDirty]);
  const uint32_t begin = heap->m_begin, total = heap->m_total;
  report.usedBefore = heap->m_used;
  if (heap->m_head.units != 1 || begin < cachefile::kFirstBlock || begin % Heap::kUnit != 0 ||
      total % Heap::kUnit != 0 || total > size || begin > total)
    return fail(formatString("heap header: m_begin %u, m_total %u in a view of %zu bytes", begin,
                             total, size));

  // The tiling: every store of a writer keeps it whole.
  Tiles tiles;
  for (uint64_t off = begin; off < total;) {
    const uint32_t units = *r.u32(off + offsetof(Heap::BlockHeader, units));
    if (units == 0 || off + uint64_t{units} * Heap::kUnit > total)
      return fail(formatString("heap: the block at %llu has %u units",
                               static_cast<unsigned long long>(off), units));
    tiles.offset.push_back(static_cast<uint32_t>(off));
    tiles.units.push_back(units);
    off += uint64_t{units} * Heap::kUnit;
  }
  // What each block is: on the free list, reached, or neither (given back at the end).
  enum : uint8_t { kUnreached, kListed, kLive };
  std::vector<uint8_t> state(tiles.offset.size(), kUnreached);
  std::vector<uint32_t> refs(tiles.offset.size(), 0);
  // A writer leaves the free list an ascending chain; a mend cut short may not, and then the
  // tiling alone decides (a freed block keeps its payload, whose count says it is no longer
  // held: m_refs or m_uses 0).
  if (mark != cachemark::kMendInside) {
    uint64_t cur = 0;
    for (size_t steps = 0;; ++steps) {
      const int32_t raw = *r.i32(cur);
      const int64_t next = static_cast<int64_t>(cur) + raw;
      if (next == 0) break;
      const int64_t i = next > static_cast<int64_t>(cur) ? tiles.atPayload(next + Heap::kUnit) : -1;
      if (raw == 1 || i < 0 || steps > tiles.offset.size())
        return fail(formatString("heap: the free list leaves its chain at %llu",
                                 static_cast<unsigned long long>(cur)));
      state[i] = kListed;
      cur = static_cast<uint64_t>(next);
    }
  }

  // What an index entry's link names: an intact item of the entry's key (kOwn, in *index), an
  // intact item of another key (kOther: a slot a shift was writing), nothing (kNull: the slot
  // an insert was about to fill), or anything else, which no writer leaves (kBad).
  enum class Named { kOwn, kOther, kNull, kBad };
  auto named = [&](uint64_t linkAt, const Key& key, int64_t* index) -> Named {
    if (r.isNullLink(linkAt)) return Named::kNull;
    std::optional<uint32_t> item = r.link(linkAt);
    const int64_t i = item ? tiles.atPayload(*item) : -1;
    if (i < 0 || state[i] == kListed || !r.contains(*item + offsetof(Item, m_keySid), sizeof(Key)))
      return Named::kBad;
    Key stored;
    std::memcpy(static_cast<void*>(&stored), r.bytes(*item + offsetof(Item, m_keySid)),
                sizeof(Key));
    uint32_t bytes = 0;
    if (!ORXStoredRecordCheck<Item>::check(r, *item, stored, {nullptr, maxItemSize}, &bytes,
                                           nullptr) ||
        bytes > tiles.payloadBytes(i))
      return Named::kBad;
    *index = i;
    return stored == key ? Named::kOwn : Named::kOther;
  };
  auto keyAt = [&](uint64_t at, Key& key) {
    if (r.bytes(at)[sizeof(Key) - 1] != 0) return false;
    std::memcpy(static_cast<void*>(&key), r.bytes(at), sizeof(Key));
    return true;
  };

  // The current index.
  std::optional<uint32_t> rootAt = r.link(cachecheck::kRoot);
  const int64_t rootBlock = rootAt ? tiles.atPayload(*rootAt) : -1;
  if (rootBlock < 0 || state[rootBlock] == kListed ||
      tiles.payloadBytes(rootBlock) < Block::entryAt(1))
    return fail("m_root names no index block");
  const uint32_t root = *rootAt;
  const uint64_t slots = (tiles.payloadBytes(rootBlock) - Block::kHeadBytes) / Block::kEntryBytes;
  const uint32_t count = *r.u32(root + Block::kCountAt);
  if (count > slots)
    return fail(formatString("the index claims %u entries in %llu slots", count,
                             static_cast<unsigned long long>(slots)));
  state[rootBlock] = kLive;
  struct Kept {
    uint32_t slot;
    int64_t item;
  };
  std::vector<Kept> kept;
  kept.reserve(count);
  Key key, last;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = root + Block::entryAt(i);
    int64_t item = -1;
    // A key copied in part is still two keys' bytes, each ending within the field.
    const Named what = keyAt(at, key) ? named(at + Block::kValueAt, key, &item) : Named::kBad;
    if (what == Named::kBad || item == rootBlock)
      return fail(formatString("index entry %u names no item block of a key", i));
    if (what != Named::kOwn) {
      ++report.entriesDropped;  // the slot a shift or an insert was writing
      continue;
    }
    if (!kept.empty() && !(last < key)) {
      // A copy the shift (or a mend cut short) left: the same key, the same item.
      auto earlier =
          std::lower_bound(kept.begin(), kept.end(), key, [&](const Kept& k, const Key& x) {
            Key y;
            std::memcpy(static_cast<void*>(&y), r.bytes(root + Block::entryAt(k.slot)),
                        sizeof(Key));
            return y < x;
          });
      Key found;
      if (earlier != kept.end())
        std::memcpy(static_cast<void*>(&found), r.bytes(root + Block::entryAt(earlier->slot)),
                    sizeof(Key));
      if (earlier == kept.end() || !(found == key))
        return fail(formatString("index entry %u (\"%s\") is out of order", i, key.c_str()));
      ++report.entriesDropped;
      continue;
    }
    kept.push_back({i, item});
    last = key;
    state[item] = kLive;
    ++refs[item];
  }

  // Shifts change only a block no values list holds (m_uses 1), and no list can take a hold
  // before the mend: a held block that is not whole was changed by someone else.
  if (report.entriesDropped != 0 && *r.i32(root) > 1)
    return fail("an index block that values lists hold is not whole");

  // Older index blocks that values lists hold: allocated, counted, and naming live items of
  // their keys in ascending order. Anything else that nothing reaches is given back.
  for (size_t blk = 0; blk < tiles.offset.size(); ++blk) {
    if (state[blk] != kUnreached || tiles.payloadBytes(blk) < Block::entryAt(1)) continue;
    const uint32_t payload = tiles.offset[blk] + Heap::kUnit;
    const int32_t uses = *r.i32(payload);
    const uint32_t n = *r.u32(payload + Block::kCountAt);
    if (uses < 1 || n > (tiles.payloadBytes(blk) - Block::kHeadBytes) / Block::kEntryBytes)
      continue;
    std::vector<int64_t> items;
    bool sound = true;
    for (uint32_t i = 0; i < n && sound; ++i) {
      const uint64_t at = payload + Block::entryAt(i);
      int64_t item = -1;
      sound = keyAt(at, key) && (i == 0 || last < key) &&
              named(at + Block::kValueAt, key, &item) == Named::kOwn &&
              item != static_cast<int64_t>(blk) && item != rootBlock;
      last = key;
      items.push_back(item);
    }
    if (!sound) continue;
    state[blk] = kLive;
    for (int64_t item : items) {
      state[item] = kLive;
      ++refs[item];
    }
  }

  // The stores. The mark first: from here on the free list may be half rebuilt.
  storeOrder();
  b[cachecheck::kDirty] = static_cast<char>(cachemark::kMendInside);
  storeOrder();
  Block* index = reinterpret_cast<Block*>(b + root);
  if (index->m_uses < 1) {
    index->m_uses = 1;  // a root made current whose own hold a kill cut off
    report.rootUsesFixed = 1;
  }
  // Down in place, in slot order: every kept entry still to move stays whole above the ones
  // already moved, so a mend cut short here leaves copies, which the next one drops.
  Array& array = index->m_array;
  for (uint32_t j = 0; j < kept.size(); ++j) {
    if (kept[j].slot == j) continue;
    array.moveEntryAt(j, kept[j].slot);
    if (detail::g_orxShiftHook != nullptr) detail::g_orxShiftHook(j);
  }
  storeOrder();
  array.m_count = static_cast<uint32_t>(kept.size());
  storeOrder();
  array.m_spare = static_cast<uint32_t>(slots - kept.size());
  for (size_t blk = 0; blk < tiles.offset.size(); ++blk) {
    if (state[blk] != kLive || refs[blk] == 0) continue;
    int32_t* count32 = reinterpret_cast<int32_t*>(b + tiles.offset[blk] + Heap::kUnit);
    if (*count32 != static_cast<int32_t>(refs[blk])) {
      *count32 = static_cast<int32_t>(refs[blk]);
      ++report.refsFixed;
    }
  }
  // The free space: each run of blocks that nothing reaches becomes one free block, and the
  // runs are linked in address order.
  Heap::BlockHeader* previous = &heap->m_head;
  uint64_t freeBytes = 0;
  for (size_t blk = 0; blk < tiles.offset.size();) {
    if (state[blk] == kLive) {
      ++blk;
      continue;
    }
    uint64_t units = 0;
    const size_t first = blk;
    for (; blk < tiles.offset.size() && state[blk] != kLive; ++blk) {
      units += tiles.units[blk];
      if (state[blk] == kUnreached) {
        ++report.blocksFreed;
        report.bytesFreed += uint64_t{tiles.units[blk]} * Heap::kUnit;
      }
    }
    auto* run = reinterpret_cast<Heap::BlockHeader*>(b + tiles.offset[first]);
    run->units = static_cast<uint32_t>(units);
    previous->next = run;
    previous = run;
    freeBytes += units * Heap::kUnit;
  }
  previous->next = &heap->m_head;
  heap->m_used = static_cast<uint32_t>(total - freeBytes);
  report.usedAfter = heap->m_used;
  storeOrder();
  return report;
}

}  // namespace ORX
