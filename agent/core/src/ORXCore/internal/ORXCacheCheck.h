// The full structure check of a cache file (ORXCacheFileLayout.h) that may be damaged.
//
// The file is outside input: the check reads it only through bounds-checked loads
// (ORXRegionReader), follows no link before checking it, and changes nothing. It checks the
// header, the heap, the current index (order, bounds, keys), every item (through the item
// type's ORXStoredRecordCheck), the array blocks that values lists still hold, and every m_refs and
// m_uses against the holders it can count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ORXCommon/ORXLog.h"
#include "ORXCore/internal/ORXCacheFileLayout.h"
#include "ORXCore/internal/ORXCacheRecord.h"
#include "ORXCore/internal/ORXFlatSortedArray.h"
#include "ORXCore/internal/ORXSharedMemoryCheck.h"

namespace ORX {

struct ORXCacheCheckOptions {
  // Payload offsets of the array blocks that values lists of the checking process hold, one
  // element per list.
  std::vector<uint32_t> heldArrays;
  // True when no other process may hold a values list: every hold must then be in heldArrays.
  // Otherwise holds the check cannot count are accepted, as long as the counts are consistent.
  bool exactHolders = false;
  // Also report what only wastes room: allocated blocks reached from nowhere and m_refs above
  // the count of array blocks that name the item (what a process killed in the middle of a
  // change can leave). The opening check leaves these out, since they cannot mislead anyone.
  bool reportLeaks = true;
  // A writer killed in the middle of a change can leave an index copy it never linked (or the
  // old index it had just replaced) naming items without holding their references. Such a copy
  // is a leak like any other: with this set, m_refs below the count of array blocks naming an
  // item is accepted as long as it is at least 1.
  bool tolerateIndexCopies = false;
  uint64_t maxFileSize = 0x40000000;
  // Called as the walks go, when given: for a caller that lets go of the pages behind them.
  ORXCheckPace* pace = nullptr;
};

struct ORXCacheCheckReport {
  std::vector<std::string> problems;  // one line each; empty when the file is sound
  uint32_t keys = 0;                  // entries of the current index
  uint32_t used = 0;                  // m_used
  uint32_t total = 0;                 // m_total
  uint32_t olderArrays = 0;           // array blocks other than the current one, held by lists
  bool dirty = false;                 // the dirty mark (header byte 24) is set
  // Allocated blocks reached from no array block (payload offsets) and their bytes: what a
  // process killed in the middle of a change leaves. Filled only when the heap is sound.
  std::vector<uint32_t> leakedBlocks;
  uint64_t leakedBytes = 0;

  bool ok() const { return problems.empty(); }
};

// What salvageCacheFile could read back from a damaged file: every record whose index entry and
// item are intact, in key order, each as the item's bytes.
struct ORXCacheSalvage {
  std::vector<std::string> records;
  uint32_t entries = 0;     // index entries looked at
  bool indexFound = false;  // m_root led to something that reads as an index
};

namespace cachecheck {

using HeaderLayout = detail::ORXCacheFileHeaderLayout;
inline constexpr uint32_t kRoot = offsetof(HeaderLayout, m_root),
                          kDirty = offsetof(HeaderLayout, m_lockPolicy),
                          kMagic = offsetof(HeaderLayout, m_magic),
                          kHeaderSize = offsetof(HeaderLayout, m_headerSize),
                          kKeySize = offsetof(HeaderLayout, m_keySize),
                          kValueTag = offsetof(HeaderLayout, m_valueTag),
                          kItemSize = offsetof(HeaderLayout, m_itemSize),
                          kValid = offsetof(HeaderLayout, m_valid);
inline constexpr uint32_t kUsed = offsetof(ORXSharedMemoryManager, m_used),
                          kTotal = offsetof(ORXSharedMemoryManager, m_total);
// A heap block's header, before its payload.
inline constexpr uint32_t kBlockHead = sizeof(ORXSharedMemoryManager::BlockHeader);

// The index block of a cache of `Item`s, as ORXCacheLogic lays it out: its offsets and sizes
// are the ones the checks below read the bytes with.
template <typename Item>
using ArrayBlockOf = ORXFlatSortedArrayBlock<
    ORXFlatSortedArray<typename Item::text_type, ORXSharedMemoryManager::pointer_type<Item>>>;

struct ArrayInfo {
  uint32_t payload = 0;
  int32_t uses = 0;
  std::vector<uint32_t> items;  // one per entry
};

// Reads the array block (of type `Block`) at `payload`: its counts fit its heap block, its keys
// end within their field and ascend strictly (the cache never stores a key twice), and every
// value names a live heap block other than `root`. Item contents are checked by the caller.
// Problems go to `problems`; false when the block cannot be read as an array block at all.
// This is the one check of an index block: opening, the tool and the tests use it.
// Each entry is a step of `pace`, when given.
template <typename Block>
bool readArray(const ORXRegionReader& r, const ORXHeapReport& heap, uint32_t payload, uint32_t root,
               ArrayInfo& info, std::vector<std::string>& problems, ORXCheckPace* pace = nullptr) {
  using Key = typename Block::key_type;
  info.payload = payload;
  if (!heap.holdsPayload(payload, Block::entryAt(1))) {
    problems.push_back(
        formatString("array block at %u is not a live heap block of at least "
                     "%llu bytes",
                     payload, static_cast<unsigned long long>(Block::entryAt(1))));
    return false;
  }
  info.uses = *r.i32(payload);
  const uint32_t count = *r.u32(payload + Block::kCountAt);
  const uint32_t spare = *r.u32(payload + Block::kSpareAt);
  const uint64_t slots = static_cast<uint64_t>(count) + spare;
  if (slots == 0 || !heap.holdsPayload(payload, Block::entryAt(slots))) {
    problems.push_back(
        formatString("array block at %u: %u entries and %u spare slots do not fit "
                     "its heap block",
                     payload, count, spare));
    return false;
  }
  if (info.uses <= 0 || info.uses >= cachefile::kCountLimit)
    problems.push_back(formatString("array block at %u has m_uses %d", payload, info.uses));
  info.items.reserve(count);
  Key previous;
  for (uint32_t i = 0; i < count; ++i) {
    if (pace != nullptr) pace->step(Block::kEntryBytes);
    const uint64_t at = payload + Block::entryAt(i);
    const unsigned char* keyBytes = r.bytes(at);
    if (keyBytes[sizeof(Key) - 1] != 0) {
      problems.push_back(
          formatString("array block at %u: key %u does not end within its field", payload, i));
      return false;
    }
    Key key;
    std::memcpy(static_cast<void*>(&key), keyBytes, sizeof(Key));
    if (i > 0 && !(previous < key)) {
      problems.push_back(formatString("array block at %u: key %u (\"%s\") is not above key %u",
                                      payload, i, key.c_str(), i - 1));
    }
    previous = key;
    std::optional<uint32_t> item = r.link(at + Block::kValueAt);
    if (!item || heap.allocatedAt(*item) == nullptr || *item == root || *item == payload) {
      problems.push_back(formatString("array block at %u: entry %u (\"%s\") names no item block",
                                      payload, i, key.c_str()));
      return false;
    }
    info.items.push_back(*item);
  }
  return true;
}

// The header's constants, m_valid and m_total against the maximum. REQUIRES: the region holds
// the header (kFirstBlock bytes).
template <ORXCacheRecord Item>
void checkHeaderFields(const ORXRegionReader& r, uint64_t maxFileSize,
                       std::vector<std::string>& problems) {
  const struct {
    uint32_t offset, expected;
    const char* name;
  } fields[] = {{kValid, cachefile::kValid, "m_valid"},
                {kHeaderSize, cachefile::kHeaderSize, "m_headerSize"},
                {kKeySize, sizeof(typename Item::text_type), "m_keySize"},
                {kMagic, cachefile::kMagic, "m_magic"},
                {kValueTag, cachefile::kValueTag, "m_valueTag"},
                {kItemSize, sizeof(Item), "m_itemSize"}};
  for (const auto& field : fields) {
    uint32_t value = *r.u32(field.offset);
    if (value != field.expected)
      problems.push_back(formatString("%s is %u, not %u", field.name, value, field.expected));
  }
  const uint32_t total = *r.u32(kTotal);
  if (total > maxFileSize)
    problems.push_back(formatString("m_total %u exceeds the maximum file size %llu", total,
                                    static_cast<unsigned long long>(maxFileSize)));
}

}  // namespace cachecheck

// Checks the cache file mapped at [region, region + size). `Item` is the record type, as the SID
// cache's ORXSIDItem in ORXLibLocal.
template <ORXCacheRecord Item>
ORXCacheCheckReport checkCacheFile(const void* region, size_t size,
                                   const ORXCacheCheckOptions& options) {
  using namespace cachecheck;
  using Key = typename Item::text_type;
  using Block = ArrayBlockOf<Item>;
  ORXCacheCheckReport report;
  std::vector<std::string>& problems = report.problems;
  const ORXRegionReader r(region, size);
  if (size < cachefile::kFirstBlock) {
    problems.push_back(formatString("the file has %zu bytes, less than its header", size));
    return report;
  }
  checkHeaderFields<Item>(r, options.maxFileSize, problems);
  report.used = *r.u32(kUsed);
  report.total = *r.u32(kTotal);
  report.dirty = r.bytes(kDirty)[0] != 0;
  ORXCheckPace none;
  ORXCheckPace& pace = options.pace != nullptr ? *options.pace : none;
  ORXHeapReport heap = checkSharedMemoryHeap(region, size, &pace);
  for (const std::string& p : heap.problems) problems.push_back("heap: " + p);
  if (!heap.ok()) return report;

  // The current index, then every other allocated block: the items it names, older array
  // blocks that values lists hold, and the items only those reach.
  std::optional<uint32_t> rootAt = r.link(kRoot);
  if (!rootAt) {
    problems.push_back("m_root names nothing inside the file");
    return report;
  }
  const uint32_t root = *rootAt;
  std::vector<ArrayInfo> arrays(1);
  if (!readArray<Block>(r, heap, root, root, arrays[0], problems, &pace)) return report;
  report.keys = static_cast<uint32_t>(arrays[0].items.size());

  // Sorted vectors, not node-based sets and maps: a few bytes per record, since a file of many
  // records is checked with memory that grows with its records only, not with its bytes.
  std::vector<uint32_t> reached(arrays[0].items);
  std::sort(reached.begin(), reached.end());
  for (const ORXHeapBlockInfo& block : heap.blocks) {
    const uint32_t payload = block.offset + kBlockHead;
    if (block.free || payload == root ||
        std::binary_search(reached.begin(), reached.end(), payload))
      continue;
    pace.step(Block::kHeadBytes);
    ArrayInfo info;
    std::vector<std::string> quiet;
    if (readArray<Block>(r, heap, payload, root, info, quiet, &pace) && quiet.empty())
      arrays.push_back(std::move(info));
  }
  reached = {};
  report.olderArrays = static_cast<uint32_t>(arrays.size() - 1);

  std::set<uint32_t> arrayBlocks;  // one per values list at most: few
  for (const ArrayInfo& a : arrays) arrayBlocks.insert(a.payload);
  // Every item an array block names, in address order, once; refs[k] counts the array blocks
  // that name named[k].
  std::vector<uint32_t> named;
  size_t entries = 0;
  for (const ArrayInfo& a : arrays) entries += a.items.size();
  named.reserve(entries);
  for (const ArrayInfo& a : arrays)
    for (uint32_t item : a.items)
      if (arrayBlocks.count(item) == 0) named.push_back(item);
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::vector<int> refs(named.size(), 0);
  const auto namedIndex = [&named](uint32_t item) {
    return static_cast<size_t>(std::lower_bound(named.begin(), named.end(), item) - named.begin());
  };
  for (const ArrayInfo& a : arrays) {
    for (size_t i = 0; i < a.items.size(); ++i) {
      const uint32_t item = a.items[i];
      if (arrayBlocks.count(item) != 0) {
        problems.push_back(
            formatString("array block at %u: entry %zu names an array block", a.payload, i));
        continue;
      }
      Key key;
      std::memcpy(static_cast<void*>(&key), r.bytes(a.payload + Block::entryAt(i)), sizeof(Key));
      if (++refs[namedIndex(item)] == 1) {
        ORXStoredRecordLimits limits;
        limits.heap = &heap;
        uint32_t bytes = 0;
        ORXStoredRecordCheck<Item>::check(r, item, key, limits, &bytes, &problems);
        pace.step(Block::kEntryBytes + bytes);
      } else if (r.contains(item + offsetof(Item, m_keySid), sizeof(Key))) {
        // Named again (by an older block, or wrongly by a second key): the same key or damage.
        Key stored;
        std::memcpy(static_cast<void*>(&stored), r.bytes(item + offsetof(Item, m_keySid)),
                    sizeof(Key));
        if (!(stored == key))
          problems.push_back(
              formatString("array block at %u: entry %zu (\"%s\") names the item "
                           "of another key",
                           a.payload, i, key.c_str()));
      }
    }
  }
  for (size_t k = 0; k < named.size(); ++k) {
    const uint32_t item = named[k];
    const int count = refs[k];
    pace.step();
    const int32_t stored = *r.i32(item);
    const bool under = options.tolerateIndexCopies ? stored < 1 : stored < count;
    if (under || stored >= cachefile::kCountLimit || (options.reportLeaks && stored != count))
      problems.push_back(formatString("item at %u has m_refs %d but %d array blocks name it", item,
                                      stored, count));
  }
  for (const ORXHeapBlockInfo& block : heap.blocks) {
    const uint32_t payload = block.offset + kBlockHead;
    if (block.free || arrayBlocks.count(payload) != 0 ||
        std::binary_search(named.begin(), named.end(), payload))
      continue;
    report.leakedBlocks.push_back(payload);
    report.leakedBytes += static_cast<uint64_t>(block.units) * ORXSharedMemoryManager::kUnit;
    if (options.reportLeaks)
      problems.push_back(
          formatString("allocated block at %u (%u bytes) is reached from no "
                       "array block",
                       block.offset, block.units * ORXSharedMemoryManager::kUnit));
  }

  for (uint32_t held : options.heldArrays)
    if (arrayBlocks.count(held) == 0)
      problems.push_back(formatString("a values list holds %u, which is no array block", held));
  for (const ArrayInfo& a : arrays) {
    const int32_t counted = (a.payload == root ? 1 : 0) +
                            static_cast<int32_t>(std::count(options.heldArrays.begin(),
                                                            options.heldArrays.end(), a.payload));
    const char* which = a.payload == root ? "current" : "older";
    if (options.exactHolders ? a.uses != counted : a.uses < std::max(counted, 1))
      problems.push_back(formatString("%s array block at %u has m_uses %d, holders counted %d",
                                      which, a.payload, a.uses, counted));
  }
  return report;
}

// The checks of a cache file at [region, region + size) that cost the same whatever it holds:
// the header (as checkCacheFile), the heap's head (its unit, m_begin at the first block, m_total
// whole units within the region, m_used between them), the first free block (inside the heap,
// not empty, its successor further on) and the root array block (a block inside the heap other
// than the first free one, in use, its slots within it). What lies further in (the other blocks,
// the order of the index, the items, the counts) only checkCacheFile reads. Problems, one line
// each; empty when all of this holds.
template <ORXCacheRecord Item>
std::vector<std::string> checkCacheHead(const void* region, size_t size, uint64_t maxFileSize) {
  using namespace cachecheck;
  using Block = ArrayBlockOf<Item>;
  constexpr uint32_t kUnit = ORXSharedMemoryManager::kUnit;
  std::vector<std::string> problems;
  const ORXRegionReader r(region, size);
  if (size < cachefile::kFirstBlock) {
    problems.push_back(formatString("the file has %zu bytes, less than its header", size));
    return problems;
  }
  checkHeaderFields<Item>(r, maxFileSize, problems);
  const uint32_t units = *r.u32(4), used = *r.u32(kUsed), total = *r.u32(kTotal),
                 begin = *r.u32(16);
  if (units != 1 || begin != cachefile::kFirstBlock || total % kUnit != 0 || total < begin ||
      total > size || used < begin || used > total) {
    problems.push_back(formatString("heap: its head (unit %u, m_begin %u, m_used %u, m_total %u) "
                                    "does not describe a heap of %zu bytes",
                                    units, begin, used, total, size));
    return problems;
  }
  // A block at `at` (its header): whole units inside [m_begin, m_total), not empty.
  const auto blockFits = [&](uint64_t at) {
    if (at < begin || at % kUnit != 0 || at + kBlockHead > total) return false;
    const uint32_t blockUnits = *r.u32(at + 4);
    return blockUnits != 0 && at + uint64_t{blockUnits} * kUnit <= total;
  };
  // The free list is a ring through the head (offset 0) in ascending order: the head's link
  // names itself when no block is free.
  uint64_t firstFree = 0;
  const std::optional<uint32_t> next = r.link(0);
  if (!next) {
    problems.push_back("heap: the free list leads outside the file");
  } else if (*next != 0) {
    firstFree = *next;
    const std::optional<uint32_t> after = blockFits(firstFree) ? r.link(firstFree) : std::nullopt;
    if (!after || (*after != 0 && *after <= firstFree))
      problems.push_back(formatString("heap: the first free block at %llu is not a block that "
                                      "leads further on",
                                      static_cast<unsigned long long>(firstFree)));
  }
  const std::optional<uint32_t> root = r.link(kRoot);
  if (!root || *root < kBlockHead || !blockFits(*root - kBlockHead) ||
      *root - kBlockHead == firstFree) {
    problems.push_back("m_root names no array block inside the heap");
    return problems;
  }
  const uint64_t blockBytes = uint64_t{*r.u32(*root - kBlockHead + 4)} * kUnit - kBlockHead;
  const int32_t uses = *r.i32(*root);
  const uint64_t slots = uint64_t{*r.u32(*root + Block::kCountAt)} + *r.u32(*root + Block::kSpareAt);
  if (uses <= 0 || uses >= cachefile::kCountLimit || slots == 0 ||
      Block::entryAt(slots) > blockBytes)
    problems.push_back(formatString("the array block at %u (m_uses %d, %llu slots) does not fit "
                                    "its heap block of %llu bytes",
                                    *root, uses, static_cast<unsigned long long>(slots),
                                    static_cast<unsigned long long>(blockBytes)));
  return problems;
}

// Reads back what can be kept of a cache file that failed its check (or was invalidated): the
// records of the current index whose entry and item are intact (ORXStoredRecordCheck), in key
// order, a key kept once. Entries are read only within the file. When the heap is sound an item
// must lie in an allocated block; when it is not, its walk cannot be trusted (a writer killed
// while it carved a block leaves a header that misleads it), and the item's own checks decide.
// Changes nothing.
template <ORXCacheRecord Item>
ORXCacheSalvage salvageCacheFile(const void* region, size_t size, uint32_t maxItemSize) {
  using namespace cachecheck;
  using Key = typename Item::text_type;
  using Block = ArrayBlockOf<Item>;
  ORXCacheSalvage salvage;
  const ORXRegionReader r(region, size);
  if (size < cachefile::kFirstBlock) return salvage;
  const ORXHeapReport heap = checkSharedMemoryHeap(region, size);
  std::optional<uint32_t> root = r.link(kRoot);
  if (!root || !r.contains(*root, Block::kHeadBytes)) return salvage;
  const uint32_t count = *r.u32(*root + Block::kCountAt);
  const uint64_t room = (size - (*root + Block::kHeadBytes)) / Block::kEntryBytes;
  salvage.indexFound = true;
  salvage.entries = static_cast<uint32_t>(std::min<uint64_t>(count, room));
  std::map<std::string, std::string> kept;  // key -> item bytes; the first entry of a key wins
  for (uint32_t i = 0; i < salvage.entries; ++i) {
    const uint64_t at = *root + Block::entryAt(i);
    const unsigned char* keyBytes = r.bytes(at);
    if (keyBytes[sizeof(Key) - 1] != 0) continue;
    Key key;
    std::memcpy(static_cast<void*>(&key), keyBytes, sizeof(Key));
    std::optional<uint32_t> item = r.link(at + Block::kValueAt);
    if (!item) continue;
    uint32_t bytes = 0;
    if (!ORXStoredRecordCheck<Item>::check(r, *item, key, {nullptr, maxItemSize}, &bytes, nullptr))
      continue;
    if (heap.ok() && !heap.holdsPayload(*item, bytes)) continue;
    kept.emplace(std::string(key.c_str()),
                 std::string(reinterpret_cast<const char*>(r.bytes(*item)), bytes));
  }
  for (auto& [key, record] : kept) salvage.records.push_back(std::move(record));
  return salvage;
}

}  // namespace ORX
