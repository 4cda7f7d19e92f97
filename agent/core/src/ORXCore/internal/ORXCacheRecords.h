// The record operations of ORXCacheLogic: insert, update, remove, modify and bulk load.
// Included by ORXCacheLogic.h; not meant to be included on its own.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

namespace ORX {

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::storeRecord(const V& record, const V* replaced, int sizeLine,
                                        int dataLine, const char* operation, V** stored) {
  using namespace cachelogic;
  const void* data = nullptr;
  uint32_t size = 0;
  record.getRawData(data, size, replaced);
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
  refCounterOf(*stored)->set(1);
  return kOk;
}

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
  if (*block == nullptr || *index >= (*block)->m_array.m_count) return damagedOr(kNoRoom);
  return kOk;
}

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

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::updateLocked(const K& key, const V& record) {
  using namespace cachelogic;
  std::optional<DirtyScope> dirty;
  ArrayBlock* a = nullptr;
  uint32_t i = 0;
  if (int code = prepareEntryForWrite(key, kUpdate, &a, &i, dirty); code != kOk) return code;
  const FileRef<ArrayBlock> block = refTo(a);
  const FileRef<V> old = refTo(itemOf(*a->m_array.at(i)));
  if (!old) return damaged("an index entry names no item inside the file");
  V* p = nullptr;
  if (int code =
          storeRecord(record, old.get(), kLineUpdateTooSmall, kLineUpdateWithoutData, "update", &p);
      code != kOk)
    return code;
  block->m_array.update(i, p);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  releaseItem(old.get());
  return damagedOr(kOk);
}

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::removeLocked(const K& key) {
  using namespace cachelogic;
  std::optional<DirtyScope> dirty;
  ArrayBlock* a = nullptr;
  uint32_t i = 0;
  if (int code = prepareEntryForWrite(key, kRemove, &a, &i, dirty); code != kOk) return code;
  V* item = itemOf(*a->m_array.at(i));
  if (item == nullptr) return damaged("an index entry names no item inside the file");
  a->m_array.remove(i);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  releaseItem(item);
  return damagedOr(kOk);
}

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::insert(const K& key, const V& record) {
  if (!isInitialized()) return cachelogic::kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return cachelogic::kLockFailed;
  if (int r = requireRoom(); r != cachelogic::kOk) return r;
  return insertLocked(key, record);
}

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::update(const K& key, const V& record) {
  if (!isInitialized()) return cachelogic::kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return cachelogic::kLockFailed;
  if (int r = requireRoom(); r != cachelogic::kOk) return r;
  return updateLocked(key, record);
}

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::remove(const K& key) {
  if (!isInitialized()) return cachelogic::kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return cachelogic::kLockFailed;
  if (int r = requireRoom(); r != cachelogic::kOk) return r;
  return removeLocked(key);
}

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
      if (!next) return kOk;
      return stored != nullptr ? updateLocked(key, *next) : insertLocked(key, *next);
    case ORXCacheChange::kRemove:
      return removeLocked(key);
  }
  return kOk;
}

template <typename K, ORXCacheRecord V, typename M>
template <typename Select, typename Change>
int ORXCacheLogic<K, V, M>::modifyEach(Select&& select, Change&& change) {
  using namespace cachelogic;
  if (!isInitialized()) return kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return kLockFailed;
  if (int r = requireRoom(); r != kOk) return r;
  // The keys first: every change may move the index (a copy, a shift, a growth).
  std::vector<K> keys;
  {
    const ArrayBlock* current = rootBlock();
    if (current == nullptr) return damaged("m_root names no index block inside the file");
    for (const Entry& entry : current->m_array)
      if (const V* item = itemOf(entry); item != nullptr && select(*item))
        keys.push_back(entry.key);
  }
  int result = kOk;
  for (const K& key : keys) {
    const int code = modifyLocked(key, change);
    if (code != kOk && code != kMissing && result == kOk) result = code;
  }
  return result;
}

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::bulkLoad(const std::vector<std::pair<K, const V*>>& records) {
  if (!isInitialized()) return cachelogic::kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return cachelogic::kLockFailed;
  if (int r = requireRoom(); r != cachelogic::kOk) return r;
  return bulkLoadLocked(records);
}

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::bulkLoadLocked(const std::vector<std::pair<K, const V*>>& records) {
  using namespace cachelogic;
  for (size_t i = 1; i < records.size(); ++i)
    if (!(records[i - 1].first < records[i].first)) {
      setErrorMessage(
          "bulk load: the keys are not in strictly ascending order (record %zu is not above "
          "the one before it)",
          i);
      return kUnsorted;
    }
  ArrayBlock* current = rootBlock();
  if (current == nullptr) return damaged("m_root names no index block inside the file");
  DirtyScope dirty(*this);
  // Room for every item and the new index in one growth, not one growth per few records.
  {
    uint64_t bytes =
        heapBytes(ArrayBlock::entryAt(uint64_t{current->m_array.m_count} + records.size()));
    for (const auto& record : records) bytes += heapBytes(record.second->size());
    reserveGrowing(bytes);
  }
  // The items first, as offsets: every allocation may grow the file and move the view.
  std::vector<uint64_t> stored;
  stored.reserve(records.size());
  // A failure before the new index is the root: nothing names the items stored so far, so they
  // go back and the index is untouched.
  auto giveBack = [&](int code) ORX_REQUIRES(m_fileLock) {
    for (uint64_t offset : stored) releaseItem(reinterpret_cast<V*>(base() + offset));
    return damagedOr(code);
  };
  for (const auto& [key, record] : records) {
    V* p = nullptr;
    if (int code = storeRecord(*record, nullptr, kLineInsertTooSmall, kLineInsertWithoutData,
                               "insert", &p);
        code != kOk)
      return giveBack(code);
    stored.push_back(static_cast<uint64_t>(reinterpret_cast<char*>(p) - base()));
  }
  current = rootBlock();
  uint64_t merged = records.size();
  {
    size_t n = 0;
    for (const Entry& e : current->m_array) {
      while (n < records.size() && records[n].first < e.key) ++n;
      if (n == records.size() || !(records[n].first == e.key)) ++merged;
    }
  }
  if (merged == 0) return kOk;
  const uint64_t bytes64 = ArrayBlock::entryAt(merged);
  if (bytes64 > m_maxFileSize) {
    setErrorMessage("bulk load: an index of %llu entries does not fit a file of at most %u bytes",
                    static_cast<unsigned long long>(merged), m_maxFileSize);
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
  size_t n = 0;
  auto put = [&](const K& key, V* item) {
    out[count].key = key;
    out[count].value = item;
    ++count;
  };
  for (const Entry& e : current->m_array) {
    for (; n < records.size() && records[n].first < e.key; ++n)
      put(records[n].first, reinterpret_cast<V*>(base() + stored[n]));
    if (n < records.size() && records[n].first == e.key) continue;  // replaced
    if (V* item = itemOf(e)) {
      // The old block's reference goes with it below.
      if (!refCounterOf(item)->addRef()) damaged("an item's reference count is at its limit");
      put(e.key, item);
    }
  }
  for (; n < records.size(); ++n) put(records[n].first, reinterpret_cast<V*>(base() + stored[n]));
  fresh->m_array.m_count = count;
  fresh->setCapacity(bytes);
  // The old block loses the root's hold; with no values list it frees itself and every item
  // that only it named (the replaced records).
  replaceRoot(fresh, current, false);
  return damagedOr(kOk);
}

}  // namespace ORX
