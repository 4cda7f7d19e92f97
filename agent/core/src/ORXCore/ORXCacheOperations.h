// The operations of ORXCacheLogic on records, and its values lists. Included by
// ORXCacheLogic.h; not meant to be included on its own.
//
// Writers copy a record into a new item block (insert, update) or drop one (remove); a stored
// item is never changed in place. Readers take a private copy of one record (getCopy) or a
// values list, which pins the array block that was current when it was made: writers copy a
// held block before they change the index, so the list can be walked without the lock.
//
// Every change runs inside a DirtyScope and orders its stores so that a writer killed between
// any two leaves the other records intact: an entry is made to name its new item before the old
// item is released, an entry leaves the index before its item is released, and a new index
// block becomes the root before the old one is freed.
#pragma once

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "ORXCommon/ORXRaceAnnotations.h"

namespace ORX {

// A pinned view of the index: the array block that was current when the list was made, and
// the items it names, readable without the lock until the list goes. One thread at a time;
// the list may outlive every other holder of its cache logic's current store.
template <typename K, typename V, typename M>
class ORXCacheLogic<K, V, M>::ValuesList : public virtual ORXRefCounter {
 public:
  // Takes a hold on the current array block of `owner`; the list is not usable (begin() and
  // end() null) when the lock could not be taken.
  explicit ValuesList(ORXCacheLogic* owner) : m_owner(owner) {
    if (!m_owner) return;
    typename ORXCacheLogic::LockGuard guard(*m_owner);
    if (!guard.isLocked()) return;
    m_array = m_owner->acquireArray(m_storage);
    if (m_array != nullptr) {
      m_count = m_array->m_array.m_count;  // checked against the view by acquireArray
      m_owner->m_valuesLists.fetch_add(1, std::memory_order_relaxed);
    } else {
      m_storage.reset();
    }
  }

  bool isUsable() const { return m_array != nullptr && m_owner && m_storage; }

  // The entries of the held array, in key order; each entry's value leads to its item. Null
  // when the list is not usable. Valid while the list lives.
  const Entry* begin() const { return isUsable() ? m_array->m_array.begin() : nullptr; }
  const Entry* end() const { return isUsable() ? m_array->m_array.begin() + m_count : nullptr; }
  // The item `entry` leads to, in place, or null when it does not lie wholly inside the held
  // view. For trusted reads only: a file damaged by another process since the list was made can
  // change the item's count after this check; copyItem reads it once.
  const V* item(const Entry& entry) const {
    const V* p = entry.value.get();
    if (p == nullptr || !isUsable()) return nullptr;
    const char* c = reinterpret_cast<const char*>(p);
    if (!inHeldView(c, sizeof(V)) || !inHeldView(c, p->size())) return nullptr;
    return p;
  }
  // A private copy of the item `entry` leads to, owned by the caller, or empty when it does not
  // lie wholly inside the held view. The walk reads without the lock, so the link and the
  // item's size are each read once, checked, and used as checked.
  std::shared_ptr<V> copyItem(const Entry& entry) const {
    if (!isUsable()) return {};
    const char* base = static_cast<const char*>(m_storage->getMemory());
    // Without the count word (m_refs): writers change it under the lock while the list reads
    // (a held item is shared with the current index), and a copy has no use for it.
    return copyRecordAt(base, m_storage->getSize(), linkTarget(base, entry.value),
                        std::numeric_limits<uint64_t>::max(), false);
  }
  // A private copy of the record of `key` in the held index, as copyItem gives it; empty when
  // the key is not there. A binary search over the entries the list was made with.
  std::shared_ptr<V> find(const K& key) const {
    const Entry* entry = entryOf(key);
    return entry != nullptr ? copyItem(*entry) : nullptr;
  }
  // The record of `key` as find gives it, copied into `buffer` (resized to the record, reused
  // from call to call so that a walk over many keys allocates rarely); null when there is none.
  // Valid until the buffer changes.
  const V* findInto(const K& key, std::vector<char>& buffer) const {
    const Entry* entry = entryOf(key);
    if (entry == nullptr) return nullptr;
    const char* base = static_cast<const char*>(m_storage->getMemory());
    return copyRecordWith(base, m_storage->getSize(), linkTarget(base, entry->value),
                          std::numeric_limits<uint64_t>::max(), false, [&](size_t bytes) {
                            buffer.resize(bytes);
                            return static_cast<void*>(buffer.data());
                          });
  }
  // File offset of the held array block's payload (for the structure check); 0 when unusable.
  uint32_t blockOffset() const {
    if (!isUsable()) return 0;
    return static_cast<uint32_t>(reinterpret_cast<const char*>(m_array) -
                                 static_cast<const char*>(m_storage->getMemory()));
  }

 protected:
  // Gives the hold back under the lock. When the lock cannot be taken the hold stays in the
  // file, and the block it pins stays allocated until the file is made afresh. A hold on a file
  // that has since been replaced is left with that file, which nobody uses any more.
  ~ValuesList() override {
    if (m_owner && m_array != nullptr) {
      StoragePtr captured = m_storage;
      typename ORXCacheLogic::LockGuard guard(*m_owner);
      if (guard.isLocked()) {
        m_owner->m_valuesLists.fetch_sub(1, std::memory_order_relaxed);
        if (guard.storage()->fileId() == captured->fileId()) {
          DirtyScope dirty(*m_owner);
          m_owner->releaseArray(m_array, captured);
        }
      }
    }
  }

 private:
  // The held entry of `key` (a binary search over the entries the list was made with), or null.
  const Entry* entryOf(const K& key) const {
    const Entry* first = begin();
    return first == nullptr ? nullptr : findEntryHinted(first, m_count, key);
  }
  bool inHeldView(const char* c, uint64_t bytes) const {
    const char* base = static_cast<const char*>(m_storage->getMemory());
    const uint64_t size = m_storage->getSize();
    return c >= base && static_cast<uint64_t>(c - base) <= size &&
           bytes <= size - static_cast<uint64_t>(c - base);
  }

  boost::intrusive_ptr<ORXCacheLogic> m_owner;
  // A plain address into m_storage's view: an offset pointer held outside the mapping could
  // not reach it.
  ArrayBlock* m_array = nullptr;
  uint32_t m_count = 0;  // entries of the held array when it was taken; a held array never changes
  StoragePtr m_storage;
};

template <typename K, typename V, typename M>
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

template <typename K, typename V, typename M>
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

template <typename K, typename V, typename M>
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
  a->m_array.insert(key, p);
  return kOk;
}

template <typename K, typename V, typename M>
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

template <typename K, typename V, typename M>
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

template <typename K, typename V, typename M>
int ORXCacheLogic<K, V, M>::insert(const K& key, const V& record) {
  if (!isInitialized()) return cachelogic::kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return cachelogic::kLockFailed;
  return insertLocked(key, record);
}

template <typename K, typename V, typename M>
int ORXCacheLogic<K, V, M>::update(const K& key, const V& record) {
  if (!isInitialized()) return cachelogic::kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return cachelogic::kLockFailed;
  return updateLocked(key, record);
}

template <typename K, typename V, typename M>
int ORXCacheLogic<K, V, M>::remove(const K& key) {
  if (!isInitialized()) return cachelogic::kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return cachelogic::kLockFailed;
  return removeLocked(key);
}

template <typename K, typename V, typename M>
template <typename Change>
int ORXCacheLogic<K, V, M>::modify(const K& key, Change&& change) {
  using namespace cachelogic;
  if (!isInitialized()) return kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return kLockFailed;
  return modifyLocked(key, change);
}

template <typename K, typename V, typename M>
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

template <typename K, typename V, typename M>
template <typename Select, typename Change>
int ORXCacheLogic<K, V, M>::modifyEach(Select&& select, Change&& change) {
  using namespace cachelogic;
  if (!isInitialized()) return kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return kLockFailed;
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

template <typename K, typename V, typename M>
template <typename Walk>
void ORXCacheLogic<K, V, M>::readWalk(Walk&& walk) {
  auto nothing = [](const K&, std::vector<char>&) -> const V* { return nullptr; };
  if (!isInitialized()) {
    walk(nothing);
    return;
  }
  if (!pathCheckDue()) {
    if (const StoragePtr& view = readerStorage()) {
      for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        bool unsure = false, whole = false;
        {
          // Every read of the walk is thrown away unless the sequence validates it.
          [[maybe_unused]] ORXIgnoreReadsScope racy;
          const uint32_t begin = readBegin(*view);
          if ((begin & 1) == 0) break;  // a holder is inside: wait for it in the lock
          walk([&](const K& key, std::vector<char>& buffer) -> const V* {
            V* found = nullptr;
            const ReadResult r = readUnlockedWith(
                *view, key,
                [&](size_t bytes) {
                  buffer.resize(bytes);
                  return static_cast<void*>(buffer.data());
                },
                &found);
            if (r == ReadResult::kUnsure) unsure = true;
            return r == ReadResult::kFound ? found : nullptr;
          });
          whole = readEnd(*view, begin);
        }
        if (!whole) continue;  // a writer ran meanwhile: walk again
        if (!unsure) return;
        break;
      }
    }
  }
  LockGuard guard(*this);
  if (!guard.isLocked()) {
    walk(nothing);
    return;
  }
  // The lambda runs while `guard` holds the lock, which the analysis cannot see through `walk`.
  walk([&](const K& key, std::vector<char>& buffer)
           ORX_NO_THREAD_SAFETY_ANALYSIS -> const V* { return findLockedInto(key, buffer); });
}

template <typename K, typename V, typename M>
const V* ORXCacheLogic<K, V, M>::findLockedInto(const K& key, std::vector<char>& buffer) {
  const ArrayBlock* current = rootBlock();
  if (current == nullptr) {
    damaged("m_root names no index block inside the file");
    return nullptr;
  }
  uint32_t i;
  const ORXLookup found = current->m_array.lookup(key, i);
  if (found == ORXLookup::kBroken) damaged("the index is out of order");
  if (found != ORXLookup::kFound) return nullptr;
  const V* stored = itemOf(*current->m_array.at(i));
  if (stored == nullptr) return nullptr;
  buffer.resize(stored->size());
  std::memcpy(buffer.data(), stored, buffer.size());
  return reinterpret_cast<const V*>(buffer.data());
}

template <typename K, typename V, typename M>
int ORXCacheLogic<K, V, M>::bulkLoad(const std::vector<std::pair<K, const V*>>& records) {
  if (!isInitialized()) return cachelogic::kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return cachelogic::kLockFailed;
  return bulkLoadLocked(records);
}

template <typename K, typename V, typename M>
int ORXCacheLogic<K, V, M>::bulkLoadLocked(const std::vector<std::pair<K, const V*>>& records) {
  using namespace cachelogic;
  for (size_t i = 1; i < records.size(); ++i)
    if (!(records[i - 1].first < records[i].first)) {
      setErrorMessage("bulk load: keys are not in strictly ascending order at record %zu", i);
      return kExists;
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
  for (const auto& [key, record] : records) {
    V* p = nullptr;
    if (int code = storeRecord(*record, nullptr, kLineInsertTooSmall, kLineInsertWithoutData,
                               "insert", &p);
        code != kOk) {
      // Nothing names them yet: give them back, the index is untouched.
      for (uint64_t offset : stored) releaseItem(reinterpret_cast<V*>(base() + offset));
      return damagedOr(code);
    }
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
  if (bytes64 > m_maxFileSize) return kNoRoom;
  const uint32_t bytes = static_cast<uint32_t>(bytes64);
  auto* fresh = static_cast<ArrayBlock*>(allocateGrowing(bytes));
  if (fresh == nullptr) {
    for (uint64_t offset : stored) releaseItem(reinterpret_cast<V*>(base() + offset));
    return damagedOr(kNoRoom);
  }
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
      refCounterOf(item)->addRef();  // the old block's reference goes with it below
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

template <typename K, typename V, typename M>
template <typename Allocate>
V* ORXCacheLogic<K, V, M>::copyRecordWith(const char* base, uint64_t size, int64_t at,
                                          uint64_t maxBytes, bool withCount, Allocate&& allocate) {
  if (at < 0 || static_cast<uint64_t>(at) > size || size - at < sizeof(V)) return nullptr;
  const char* c = base + at;
  constexpr size_t kCount = sizeof(ORXCachedItemRefCounterBase<int>);
  V head;
  std::memcpy(reinterpret_cast<char*>(&head) + kCount, c + kCount, sizeof(V) - kCount);
  refCounterOf(&head)->set(withCount ? readOnce<int32_t>(c) : 0);
  const uint32_t bytes = head.size();
  if (bytes < sizeof(V) || bytes > maxBytes || bytes > size - at) return nullptr;
  void* copy = allocate(bytes);
  if (copy == nullptr) return nullptr;
  std::memcpy(static_cast<char*>(copy) + sizeof(V), c + sizeof(V), bytes - sizeof(V));
  // The head as it was checked (its count), not as a later read might find it.
  std::memcpy(copy, &head, sizeof(V));
  return static_cast<V*>(copy);
}

template <typename K, typename V, typename M>
std::shared_ptr<V> ORXCacheLogic<K, V, M>::copyRecordAt(const char* base, uint64_t size, int64_t at,
                                                        uint64_t maxBytes, bool withCount) {
  // malloc: the copy writes every byte of the record.
  V* copy = copyRecordWith(base, size, at, maxBytes, withCount,
                           [](size_t bytes) { return std::malloc(bytes); });
  if (copy == nullptr) return {};
  return std::shared_ptr<V>(copy, [](V* q) { std::free(q); });
}

template <typename K, typename V, typename M>
template <typename Allocate>
typename ORXCacheLogic<K, V, M>::ReadResult ORXCacheLogic<K, V, M>::readUnlockedWith(
    const Storage& view, const K& key, Allocate&& allocate, V** copy) const {
  const char* b = static_cast<const char*>(view.getMemory());
  const uint64_t size = view.getSize();
  const auto* h = reinterpret_cast<const Header*>(b);
  // Only a view of the whole heap of a current file that no writer left half changed answers;
  // anything else is for the locked path, which follows growth and repairs.
  if (readOnce<uint32_t>(&h->m_valid) == 0 || readOnce<uint8_t>(&h->m_lockPolicy.m_dirty) != 0 ||
      readOnce<uint32_t>(&h->m_heap.m_total) > size)
    return ReadResult::kUnsure;
  const int64_t at = linkTarget(b, h->m_root);
  constexpr uint64_t kHead = ArrayBlock::kHeadBytes;
  if (at < 0 || static_cast<uint64_t>(at) > size || size - at < kHead) return ReadResult::kUnsure;
  const auto* block = reinterpret_cast<const ArrayBlock*>(b + at);
  const uint32_t count = readOnce<uint32_t>(&block->m_array.m_count);
  if ((size - at - kHead) / ArrayBlock::kEntryBytes < count) return ReadResult::kUnsure;
  // Over the `count` entries read above: a key torn by a writer can only send the search to
  // another of them.
  const Entry* found = findEntryHinted(block->m_array.begin(), count, key);
  if (found == nullptr) return ReadResult::kAbsent;
  // The count word as stored: a validated read saw no writer change it.
  *copy = copyRecordWith(b, size, linkTarget(b, found->value), m_maxItemSize, true, allocate);
  return *copy != nullptr ? ReadResult::kFound : ReadResult::kUnsure;
}

template <typename K, typename V, typename M>
typename ORXCacheLogic<K, V, M>::ReadResult ORXCacheLogic<K, V, M>::readUnlocked(
    const Storage& view, const K& key, std::shared_ptr<V>& copy) const {
  V* found = nullptr;
  // malloc: the copy writes every byte of the record.
  const ReadResult r = readUnlockedWith(
      view, key, [](size_t bytes) { return std::malloc(bytes); }, &found);
  if (found != nullptr) copy = std::shared_ptr<V>(found, [](V* q) { std::free(q); });
  return r;
}

template <typename K, typename V, typename M>
std::shared_ptr<V> ORXCacheLogic<K, V, M>::getCopy(const K& key) {
  if (!isInitialized()) return {};
  // Without the lock while no writer is inside: look-ups of several processes then go side by
  // side, sharing the lock's cache line only to read it.
  // Now and then through the lock, which checks that the path still names the file.
  if (pathCheckDue()) return getCopyLocked(key);
  if (const StoragePtr& view = readerStorage()) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      std::shared_ptr<V> copy;
      ReadResult found;
      bool whole;
      {
        [[maybe_unused]] ORXIgnoreReadsScope racy;
        const uint32_t begin = readBegin(*view);
        if ((begin & 1) == 0) break;  // a holder is inside: wait for it in the lock
        found = readUnlocked(*view, key, copy);
        whole = readEnd(*view, begin);
      }
      if (!whole) continue;  // a writer ran meanwhile: read again
      if (found == ReadResult::kFound) return copy;
      if (found == ReadResult::kAbsent) return {};
      break;
    }
  }
  return getCopyLocked(key);
}

template <typename K, typename V, typename M>
std::shared_ptr<V> ORXCacheLogic<K, V, M>::getCopyLocked(const K& key) {
  LockGuard guard(*this);
  if (!guard.isLocked()) return {};
  ArrayBlock* current = rootBlock();
  if (current == nullptr) return {};
  uint32_t i;
  if (current->m_array.lookup(key, i) != ORXLookup::kFound) return {};
  V* stored = itemOf(*current->m_array.at(i));
  if (stored == nullptr) return {};
  const uint32_t size = stored->size();
  if (size < sizeof(V)) fatal(kLineCopyTooSmall, "getCopy");
  void* copy = std::calloc(1, size);
  if (copy == nullptr) {
    setErrorMessage("no memory for a copy of %u bytes", size);
    return {};
  }
  std::memcpy(copy, stored, size);
  return std::shared_ptr<V>(static_cast<V*>(copy), [](V* p) { std::free(p); });
}

template <typename K, typename V, typename M>
typename ORXCacheLogic<K, V, M>::ValuesListPtr ORXCacheLogic<K, V, M>::getValuesList() {
  if (!isInitialized()) return nullptr;
  if (m_valuesLists.load(std::memory_order_relaxed) >= m_maxValuesLists) return nullptr;
  ValuesListPtr list(new ValuesList(this));
  return list->isUsable() ? list : nullptr;
}

}  // namespace ORX
