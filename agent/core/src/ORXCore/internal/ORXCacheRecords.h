// The record operations of ORXCacheLogic: insert, update, remove, modify and bulk load.
// Included by ORXCacheLogic.h; not meant to be included on its own.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

namespace ORX {

// Gets the bytes from the record itself, checks their size against both bounds, and only then
// allocates and copies. The new item is not in the index yet: the caller must enter it or release
// it, or its block stays in use with nothing naming it.
template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::storeRecord(const V& record, const V* replaced, int sizeLine,
                                        int dataLine, const char* operation, V** stored) {
  using namespace cachelogic;
  const void* data = nullptr;
  uint32_t size = 0;
  // Asked before the allocation: `replaced` may point into the mapped file, and allocateGrowing
  // may move that view.
  record.getRawData(data, size, replaced);
  // Fewer bytes than the fixed head would let later reads of the record's fields run past its
  // block.
  if (size < sizeof(V)) fatal(sizeLine, operation);
  if (size > m_maxItemSize) {
    setErrorMessage("record of %u bytes exceeds the maximum of %u", size, m_maxItemSize);
    return kTooLarge;
  }
  if (data == nullptr) fatal(dataLine, operation);
  void* p = allocateGrowing(size);
  if (p == nullptr) return damagedOr(kNoRoom);
  std::memcpy(p, data, size);
  *stored = static_cast<V*>(p);
  // The copied bytes may hold anything in m_refs, so the count is set here: 1, for the one index
  // block about to name the item.
  refCounterOf(*stored)->set(1);
  return kOk;
}

// The shared first half of update and remove: finds the key, then makes the index writable.
// `dirty` belongs to the caller so that the scope it opens also covers the writes the caller makes
// after this returns. An absent key returns kMissing before the scope opens, with nothing written.
template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::prepareEntryForWrite(const K& key, int mode, ArrayBlock** block,
                                                 uint32_t* index,
                                                 std::optional<DirtyScope>& dirty) {
  using namespace cachelogic;
  ArrayBlock* current = rootBlock();
  if (current == nullptr) return damaged("m_root names no index block inside the file");
  const ORXLookup found = current->m_array.lookup(key, *index);
  if (found == ORXLookup::kBroken) return damaged("the index is out of order");
  if (found == ORXLookup::kAbsent) return kMissing;
  dirty.emplace(*this);
  *block = prepareArrayForWrite(mode);
  // The block handed back may be a copy of the one searched, so the index is checked against its
  // own count before anyone uses it.
  if (*block == nullptr || *index >= (*block)->m_array.m_count) return damagedOr(kNoRoom);
  return kOk;
}

// Looks the key up, makes the index writable, stores the item and enters it last. A failure on the
// way therefore leaves no entry for the key. An existing key gives kExists and its record stays as
// it is.
template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::insertLocked(const K& key, const V& record) {
  using namespace cachelogic;
  ArrayBlock* current = rootBlock();
  if (current == nullptr) return damaged("m_root names no index block inside the file");
  uint32_t index;
  const ORXLookup found = current->m_array.lookup(key, index);
  if (found == ORXLookup::kBroken) return damaged("the index is out of order");
  if (found == ORXLookup::kFound) return kExists;
  DirtyScope dirty(*this);
  // Kept as a FileRef and not as a bare pointer, because storeRecord below may grow the file and
  // move the view.
  const FileRef<ArrayBlock> a = refTo(prepareArrayForWrite(kInsert));
  if (!a) return damagedOr(kNoRoom);
  V* p = nullptr;
  if (int code =
          storeRecord(record, nullptr, kLineInsertTooSmall, kLineInsertWithoutData, "insert", &p);
      code != kOk)
    return code;
  // At the place the look-up above found: the index is the same (or a whole copy of it).
  a->m_array.insertAt(index, key, p);
  return kOk;
}

// Stores the new record beside the old one and then switches the entry. If storing fails, the
// entry still names the old record. Both records take up room until the old one is released.
template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::updateLocked(const K& key, const V& record) {
  using namespace cachelogic;
  std::optional<DirtyScope> dirty;
  ArrayBlock* a = nullptr;
  uint32_t i = 0;
  if (int code = prepareEntryForWrite(key, kUpdate, &a, &i, dirty); code != kOk) return code;
  // From here to the switch, block and item are held as FileRefs: `a` may be stale once
  // storeRecord has allocated.
  const FileRef<ArrayBlock> block = refTo(a);
  const FileRef<V> old = refTo(itemOf(*a->m_array.at(i)));
  if (!old) return damaged("an index entry names no item inside the file");
  V* p = nullptr;
  if (int code =
          storeRecord(record, old.get(), kLineUpdateTooSmall, kLineUpdateWithoutData, "update", &p);
      code != kOk)
    return code;
  block->m_array.update(i, p);
  // Keeps the compiler from moving the release ahead of the entry's switch. A process that dies
  // between the two then leaves an item with one count too many, not an entry naming freed space.
  // It orders nothing between processors; the file lock does that.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Gives back only this entry's reference: an item that another index block still names lives on.
  releaseItem(old.get());
  return damagedOr(kOk);
}

// Takes the entry out before releasing its item, so that no entry names the item once its space
// may be reused.
template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::removeLocked(const K& key) {
  using namespace cachelogic;
  std::optional<DirtyScope> dirty;
  ArrayBlock* a = nullptr;
  uint32_t i = 0;
  if (int code = prepareEntryForWrite(key, kRemove, &a, &i, dirty); code != kOk) return code;
  // Read before the entry goes: after remove(i), slot i no longer leads to this item.
  V* item = itemOf(*a->m_array.at(i));
  if (item == nullptr) return damaged("an index entry names no item inside the file");
  a->m_array.remove(i);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  releaseItem(item);
  return damagedOr(kOk);
}

// The locked entry point for one record. The checks run in order: initialised, lock held, room
// available; insertLocked relies on all three.
template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::insert(const K& key, const V& record) {
  if (!isInitialized()) return cachelogic::kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return cachelogic::kLockFailed;
  if (int r = requireRoom(); r != cachelogic::kOk) return r;
  return insertLocked(key, record);
}

// Replaces the record of an existing key only; an absent key gives kMissing and nothing is
// created.
template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::update(const K& key, const V& record) {
  if (!isInitialized()) return cachelogic::kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return cachelogic::kLockFailed;
  if (int r = requireRoom(); r != cachelogic::kOk) return r;
  return updateLocked(key, record);
}

// Asks for room although it only removes: the index may have to be copied before the entry can be
// taken out.
template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::remove(const K& key) {
  if (!isInitialized()) return cachelogic::kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return cachelogic::kLockFailed;
  if (int r = requireRoom(); r != cachelogic::kOk) return r;
  return removeLocked(key);
}

// The stored record is read, judged and replaced under one hold of the lock, so no other writer
// can change it between the decision and the write.
template <typename K, ORXCacheRecord V, typename M>
template <typename Change>
int ORXCacheLogic<K, V, M>::modify(const K& key, Change&& change) {
  using namespace cachelogic;
  if (!isInitialized()) return kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return kLockFailed;
  if (int r = requireRoom(); r != kOk) return r;
  return modifyLocked(key, change);
}

// Shows `change` the stored record, or null for an absent key, and carries out its answer. The
// pointer leads into the mapped file, so `change` must not keep it: the write that follows may
// move the view or free the item.
template <typename K, ORXCacheRecord V, typename M>
template <typename Change>
int ORXCacheLogic<K, V, M>::modifyLocked(const K& key, Change&& change) {
  using namespace cachelogic;
  ArrayBlock* current = rootBlock();
  if (current == nullptr) return damaged("m_root names no index block inside the file");
  uint32_t i;
  const ORXLookup found = current->m_array.lookup(key, i);
  if (found == ORXLookup::kBroken) return damaged("the index is out of order");
  const V* stored = found == ORXLookup::kFound ? itemOf(*current->m_array.at(i)) : nullptr;
  std::shared_ptr<V> next;
  switch (change(stored, next)) {
    case ORXCacheChange::kKeep:
      return kOk;
    case ORXCacheChange::kStore:
      // A store without a record counts as a keep.
      if (!next) return kOk;
      // Both calls look the key up again, so nothing found above has to survive until the write.
      return stored != nullptr ? updateLocked(key, *next) : insertLocked(key, *next);
    case ORXCacheChange::kRemove:
      return removeLocked(key);
  }
  return kOk;
}

// Works through the index in batches and gives the lock back between them, so other writers get
// their turn. The run as a whole is therefore not atomic: it resumes by key, and a record added
// behind that key meanwhile is not visited. The first error is kept and returned at the end, while
// later batches still run.
template <typename K, ORXCacheRecord V, typename M>
template <typename Select, typename Change, typename Control>
int ORXCacheLogic<K, V, M>::modifyEach(Select&& select, Change&& change, Control&& control) {
  using namespace cachelogic;
  if (!isInitialized()) return kNotInitialized;
  BulkProgress progress;
  int result = kOk;
  for (;;) {
    bool finished = false;
    int code;
    int64_t held;
    {
      LockGuard guard(*this);
      if (!guard.isLocked()) return result == kOk ? kLockFailed : result;
      if (int r = requireRoom(); r != kOk) return result == kOk ? r : result;
      const int64_t start = monotonicNanos();
      code = modifyBatch(select, change, progress, &finished);
      // Measures the work under the lock without the wait for it; the pause after the batch is
      // given this time.
      held = monotonicNanos() - start;
    }
    ++progress.batches;
    if (code != kOk && result == kOk) result = code;
    // A `control` that returns false ends the run early, and the result is still kOk when no
    // change failed.
    if (finished || !control(std::as_const(progress))) return result;
    if constexpr (!std::is_same_v<std::decay_t<Control>, Alone>) pauseBetweenBatches(held);
  }
}

// Visits entries in key order until the end of the index or until the batch's time or number of
// changes is used up. Only those two limits set `*finished` to false, so a return for damage also
// ends the caller's loop.
template <typename K, ORXCacheRecord V, typename M>
template <typename Select, typename Change>
int ORXCacheLogic<K, V, M>::modifyBatch(Select& select, Change& change, BulkProgress& progress,
                                        bool* finished) {
  using namespace cachelogic;
  const int64_t deadline = monotonicNanos() + kBatchNanos;
  uint32_t changes = 0;
  int result = kOk;
  *finished = true;
  for (;;) {
    // Found again after every change: a change may move the index (a copy, a shift, a growth).
    const ArrayBlock* current = rootBlock();
    if (current == nullptr) return damaged("m_root names no index block inside the file");
    const uint32_t count = current->m_array.m_count;
    uint32_t i = 0;
    // Resumes by key, since positions shift. With last = 20 in 10, 20, 30 the look-up gives 1 and
    // the step makes it 2, which is 30. If 20 has been removed, the look-up gives 1 in 10, 30,
    // which is already 30, so no step is taken.
    if (progress.hasLast) {
      const ORXLookup found = current->m_array.lookup(progress.last, i);
      if (found == ORXLookup::kBroken) return damaged("the index is out of order");
      if (found == ORXLookup::kFound) ++i;
    }
    const Entry* entries = current->m_array.begin();
    for (uint32_t scanned = 1;; ++i, ++scanned) {
      if (i >= count) return result;
      const V* item = itemOf(entries[i]);
      if (item != nullptr && select(*item)) break;
      // Entries passed over cost little; the clock is read every few dozen of them.
      if (scanned % 64 == 0 && monotonicNanos() >= deadline) {
        progress.last = entries[i].key;
        progress.hasLast = true;
        *finished = false;
        return result;
      }
    }
    // A copy, because modifyLocked may move or free the block that `entries` points into.
    const K key = entries[i].key;
    const int code = modifyLocked(key, change);
    // Set after a failure too, or the same record would be tried again without end.
    progress.last = key;
    progress.hasLast = true;
    // A record that `change` chose to keep also returns kOk and is counted.
    if (code == kOk) ++progress.changed;
    // A change that met damage leaves the file to the next holder: nothing more is written.
    if (code == kDamaged) return kDamaged;
    if (code != kMissing && code != kOk && result == kOk) result = code;
    // Tested after the change, so a batch that reaches a selected record handles at least one,
    // however late it is.
    if (++changes >= kBatchChanges || monotonicNanos() >= deadline) {
      *finished = false;
      return result;
    }
  }
}

// Checks every record without the lock, then loads in batches, each under its own lock. A failure
// or a stop after that leaves the earlier batches in the file, and progress.changed says how many
// records went in. Equal neighbours are refused as well: keys 1, 3, 3 fail at record 2.
template <typename K, ORXCacheRecord V, typename M>
template <typename Control>
int ORXCacheLogic<K, V, M>::bulkLoad(const std::vector<std::pair<K, const V*>>& records,
                                     Control&& control) {
  using namespace cachelogic;
  if (!isInitialized()) return kNotInitialized;
  // Everything that can refuse the load is settled before the first write.
  for (size_t i = 1; i < records.size(); ++i)
    if (!(records[i - 1].first < records[i].first)) {
      setErrorMessage(
          "bulk load: the keys are not in strictly ascending order (record %zu is not above "
          "the one before it)",
          i);
      return kUnsorted;
    }
  for (const auto& [key, record] : records) {
    const void* data = nullptr;
    uint32_t size = 0;
    record->getRawData(data, size, nullptr);
    if (size < sizeof(V)) fatal(kLineInsertTooSmall, "insert");
    if (size > m_maxItemSize) {
      setErrorMessage("record of %u bytes exceeds the maximum of %u", size, m_maxItemSize);
      return kTooLarge;
    }
    if (data == nullptr) fatal(kLineInsertWithoutData, "insert");
  }
  BulkProgress progress;
  size_t next = 0;
  int64_t mergeNanos = 0;
  while (next < records.size()) {
    int code;
    int64_t held;
    {
      LockGuard guard(*this);
      if (!guard.isLocked()) return kLockFailed;
      if (int r = requireRoom(); r != kOk) return r;
      const int64_t start = monotonicNanos();
      code = loadBatch(records, &next, progress.batches == 0, &mergeNanos);
      held = monotonicNanos() - start;
    }
    ++progress.batches;
    // `next` moves only past records that are in the index, so it is exact even when the batch
    // failed.
    progress.changed = next;
    if (next > 0) {
      progress.hasLast = true;
      progress.last = records[next - 1].first;
    }
    // Unlike modifyEach, the first error ends the load.
    if (code != kOk) return code;
    if (next >= records.size()) break;
    if (!control(std::as_const(progress))) return kOk;
    if constexpr (!std::is_same_v<std::decay_t<Control>, Alone>) pauseBetweenBatches(held);
  }
  return kOk;
}

// Chooses the cheapest way in for the next records. The first batch checks the room for the whole
// load and merges; later ones update, insert or merge, depending on where each key falls.
template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::loadBatch(const std::vector<std::pair<K, const V*>>& records,
                                      size_t* next, bool first, int64_t* mergeNanos) {
  using namespace cachelogic;
  const int64_t start = monotonicNanos();
  // A merge pass costs the whole index; records are stored for at least as long before one.
  const int64_t itemDeadline = start + std::max<int64_t>(kBatchNanos / 2, *mergeNanos);
  ArrayBlock* current = rootBlock();
  if (current == nullptr) return damaged("m_root names no index block inside the file");
  if (first) {
    // The keys the index holds after the whole load, and the room the load needs.
    uint64_t merged = records.size();
    // Both sequences ascend, so one pass counts the old entries that no record replaces. With 10,
    // 20, 30 in the index and records 20, 25, merged starts at 2, gains 10 and 30, and ends at 4.
    size_t n = 0;
    for (const Entry& e : current->m_array) {
      while (n < records.size() && records[n].first < e.key) ++n;
      if (n == records.size() || !(records[n].first == e.key)) ++merged;
    }
    uint64_t bytes = heapBytes(ArrayBlock::entryAt(merged));
    for (const auto& record : records) bytes += heapBytes(record.second->size());
    // The old index and the records to be replaced are still in m_used and get no credit, because
    // they are freed only after the new index is in place.
    if (bytes + header()->m_heap.m_used > m_maxFileSize) {
      setErrorMessage(
          "bulk load: %zu records and an index of %llu entries do not fit a file of at most %u "
          "bytes",
          records.size(), static_cast<unsigned long long>(merged), m_maxFileSize);
      return kNoRoom;
    }
    DirtyScope dirty(*this);
    // Room for every item and the new index in one growth, not one growth per few records.
    reserveGrowing(bytes);
    // The first index block gets slots for the whole load, not just for this batch's records.
    return mergeRecords(records, next, itemDeadline, merged, mergeNanos);
  }
  // Records that replace a key or go near the end of the index are changes of their own; a run
  // of records for the middle of a large index is merged in one pass instead of a shift each.
  constexpr uint32_t kCheapShift = 256;
  const int64_t deadline = start + kBatchNanos;
  for (uint32_t changes = 0; *next < records.size();) {
    const auto& [key, record] = records[*next];
    current = rootBlock();
    if (current == nullptr) return damaged("m_root names no index block inside the file");
    uint32_t pos;
    // `pos` is where the key is or would go, so m_count - pos entries must shift for an insert. In
    // an index of 10000, position 9900 shifts 100 and is inserted; position 5000 shifts 5000 and
    // is merged.
    const ORXLookup found = current->m_array.lookup(key, pos);
    if (found == ORXLookup::kBroken) return damaged("the index is out of order");
    int code;
    if (found == ORXLookup::kFound) {
      code = updateLocked(key, *record);
    } else if (current->m_array.m_count - pos <= kCheapShift) {
      code = insertLocked(key, *record);
    } else {
      if (changes > 0) return kOk;  // the merge starts the next batch
      DirtyScope dirty(*this);
      // The slot count assumes that no remaining record replaces a key: 1000 entries and 50
      // records left ask for 1050.
      return mergeRecords(records, next, itemDeadline,
                          uint64_t{current->m_array.m_count} + (records.size() - *next),
                          mergeNanos);
    }
    if (code != kOk) return code;
    ++*next;
    if (++changes >= kBatchChanges || monotonicNanos() >= deadline) return kOk;
  }
  return kOk;
}

// Stores a run of records, writes a complete new index beside the old one, and makes it the root
// in one step. Until then the old index stays in force and every failure can be undone. The caller
// holds the lock and an open DirtyScope.
template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::mergeRecords(const std::vector<std::pair<K, const V*>>& records,
                                         size_t* next, int64_t itemDeadline, uint64_t slots,
                                         int64_t* mergeNanos) {
  using namespace cachelogic;
  // The items first, as offsets: every allocation may grow the file and move the view.
  const size_t from = *next;
  std::vector<uint64_t> stored;
  // A failure before the new index is the root: nothing names the items stored so far, so they
  // go back and the index is untouched.
  auto giveBack = [&](int code) ORX_REQUIRES(m_fileLock) {
    // Turned into pointers with the present base(), so the offsets hold even if the view moved
    // after they were noted. Each item's count is 1, so releasing it frees it.
    for (uint64_t offset : stored) releaseItem(reinterpret_cast<V*>(base() + offset));
    return damagedOr(code);
  };
  // A merge pass is worth many records: up to 16 batches' worth of changes go into one.
  constexpr size_t kMergeCap = size_t{kBatchChanges} * 16;
  size_t to = from;
  while (to < records.size()) {
    V* p = nullptr;
    if (int code = storeRecord(*records[to].second, nullptr, kLineInsertTooSmall,
                               kLineInsertWithoutData, "insert", &p);
        code != kOk)
      return giveBack(code);
    stored.push_back(static_cast<uint64_t>(reinterpret_cast<char*>(p) - base()));
    ++to;
    // The clock is read after every 16th record, so even a late start stores 16 before it stops,
    // if that many are left.
    if (to - from >= kMergeCap || ((to - from) % 16 == 0 && monotonicNanos() >= itemDeadline)) break;
  }
  const int64_t mergeStart = monotonicNanos();
  const ArrayBlock* current = rootBlock();
  if (current == nullptr) return giveBack(damaged("m_root names no index block inside the file"));
  uint64_t merged = to - from;
  {
    size_t n = from;
    for (const Entry& e : current->m_array) {
      while (n < to && records[n].first < e.key) ++n;
      if (n == to || !(records[n].first == e.key)) ++merged;
    }
  }
  // The block must hold every entry written below, whatever slot count the caller passed.
  slots = std::max(slots, merged);
  // Worked out in 64 bits and compared with the file limit before it is narrowed, or a large count
  // could wrap round to a block that is too small.
  const uint64_t bytes64 = ArrayBlock::entryAt(slots);
  if (bytes64 > m_maxFileSize) {
    setErrorMessage("bulk load: an index of %llu entries does not fit a file of at most %u bytes",
                    static_cast<unsigned long long>(slots), m_maxFileSize);
    return giveBack(kNoRoom);
  }
  const uint32_t bytes = static_cast<uint32_t>(bytes64);
  auto* fresh = static_cast<ArrayBlock*>(allocateGrowing(bytes));
  if (fresh == nullptr) return giveBack(kNoRoom);
  // No allocation from here on: the view stays where it is.
  current = rootBlock();
  fresh->m_uses = 0;
  Entry* out = fresh->m_array.begin();
  uint32_t count = 0;
  size_t n = from;
  auto put = [&](const K& key, V* item) {
    out[count].key = key;
    out[count].value = item;
    ++count;
  };
  // `stored` starts at record `from`: with from = 100, record 103 is stored[3].
  auto storedItem = [&](size_t at) { return reinterpret_cast<V*>(base() + stored[at - from]); };
  // An equal key skips the old entry without advancing n, and the new record is written on the
  // next turn or by the loop after this one. For 10, 20, 30 and records 20, 25: 10 is kept, 20 is
  // skipped, then at 30 the new 20 and 25 go in ahead of it.
  for (const Entry& e : current->m_array) {
    for (; n < to && records[n].first < e.key; ++n) put(records[n].first, storedItem(n));
    if (n < to && records[n].first == e.key) continue;  // replaced
    // An entry that names no item inside the file is left out, so `count` may end below `merged`.
    if (V* item = itemOf(e)) {
      // The old block's reference goes with it below.
      if (!refCounterOf(item)->addRef()) damaged("an item's reference count is at its limit");
      put(e.key, item);
    }
  }
  // Records above the last old key, and one that replaces that last key.
  for (; n < to; ++n) put(records[n].first, storedItem(n));
  fresh->m_array.m_count = count;
  // The capacity comes from the allocated bytes, not from `count`, which leaves the spare slots
  // for later inserts.
  fresh->setCapacity(bytes);
  // The old block loses the root's hold; with no values list it frees itself and every item
  // that only it named (the replaced records).
  replaceRoot(fresh, const_cast<ArrayBlock*>(current), false);
  *next = to;
  *mergeNanos = monotonicNanos() - mergeStart;
  return damagedOr(kOk);
}

}  // namespace ORX
