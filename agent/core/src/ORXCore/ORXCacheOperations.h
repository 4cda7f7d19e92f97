// The operations of ORXCacheLogic on records, and its values lists. Included by
// ORXCacheLogic.h; not meant to be included on its own.
//
// Writers copy a record into a new item block (insert, update) or drop one (remove); a stored
// item is never changed in place. Readers take a private copy of one record (getCopy) or a
// values list, which pins the array block that was current when it was made: writers copy a
// held block before they change the index, so the list can be walked without the lock.
#pragma once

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
  // The item `entry` leads to, or null when it does not lie wholly inside the held view (only
  // a file damaged by another process since the list was made leads elsewhere). The walk reads
  // without the lock, so every item is checked before it is read.
  const V* item(const Entry& entry) const {
    const V* p = entry.value.get();
    if (p == nullptr || !isUsable()) return nullptr;
    const char* base = static_cast<const char*>(m_storage->getMemory());
    const uint64_t size = m_storage->getSize();
    const char* c = reinterpret_cast<const char*>(p);
    if (c < base || static_cast<uint64_t>(c - base) + sizeof(V) > size) return nullptr;
    if (static_cast<uint64_t>(c - base) + p->size() > size) return nullptr;
    return p;
  }
  // File offset of the held array block's payload (for the structure check); 0 when unusable.
  uint32_t blockOffset() const {
    if (!isUsable()) return 0;
    return static_cast<uint32_t>(reinterpret_cast<const char*>(m_array) -
                                 static_cast<const char*>(m_storage->getMemory()));
  }

 protected:
  // Gives the hold back under the lock. When the lock cannot be taken the hold stays in the
  // file, and the block it pins stays allocated until the file is made afresh.
  ~ValuesList() override {
    if (m_owner && m_array != nullptr) {
      StoragePtr captured = m_storage;
      typename ORXCacheLogic::LockGuard guard(*m_owner);
      if (guard.isLocked()) {
        m_owner->m_valuesLists.fetch_sub(1, std::memory_order_relaxed);
        m_owner->releaseArray(m_array, captured);
      }
    }
  }

 private:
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
  if (p == nullptr) return kNoRoom;
  std::memcpy(p, data, size);
  *stored = static_cast<V*>(p);
  refCounterOf(*stored)->set(1);
  return kOk;
}

template <typename K, typename V, typename M>
int ORXCacheLogic<K, V, M>::prepareEntryForWrite(const K& key, int mode, ArrayBlock** block,
                                                 uint32_t* index) {
  using namespace cachelogic;
  ArrayBlock* current = rootBlock();
  if (current == nullptr) return kDamaged;
  if (!current->m_array.findIndex(key, *index)) return kMissing;
  *block = prepareArrayForWrite(mode);
  if (*block == nullptr || *index >= (*block)->m_array.m_count) return kNoRoom;
  return kOk;
}

template <typename K, typename V, typename M>
int ORXCacheLogic<K, V, M>::insert(const K& key, const V& record) {
  using namespace cachelogic;
  if (!isInitialized()) return kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return kLockFailed;
  ArrayBlock* current = rootBlock();
  if (current == nullptr) return kDamaged;
  uint32_t index;
  if (current->m_array.findIndex(key, index)) return kExists;
  ArrayBlock* a = prepareArrayForWrite(kInsert);
  if (a == nullptr) return kNoRoom;
  StoragePtr captured = m_storage;
  V* p = nullptr;
  if (int code = storeRecord(record, nullptr, 1150, 1160, "insert", &p); code != kOk) return code;
  a = rebase(a, captured.get());
  a->m_array.insert(key, p);
  return kOk;
}

template <typename K, typename V, typename M>
int ORXCacheLogic<K, V, M>::update(const K& key, const V& record) {
  using namespace cachelogic;
  if (!isInitialized()) return kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return kLockFailed;
  ArrayBlock* a = nullptr;
  uint32_t i = 0;
  if (int code = prepareEntryForWrite(key, kUpdate, &a, &i); code != kOk) return code;
  V* old = itemOf(*a->m_array.at(i));
  if (old == nullptr) return kNoRoom;
  StoragePtr captured = m_storage;
  V* p = nullptr;
  if (int code = storeRecord(record, old, 1243, 1253, "update", &p); code != kOk) return code;
  releaseItem(rebase(old, captured.get()));
  a = rebase(a, captured.get());
  a->m_array.update(i, p);
  return kOk;
}

template <typename K, typename V, typename M>
int ORXCacheLogic<K, V, M>::remove(const K& key) {
  using namespace cachelogic;
  if (!isInitialized()) return kNotInitialized;
  LockGuard guard(*this);
  if (!guard.isLocked()) return kLockFailed;
  ArrayBlock* a = nullptr;
  uint32_t i = 0;
  if (int code = prepareEntryForWrite(key, kRemove, &a, &i); code != kOk) return code;
  if (V* item = itemOf(*a->m_array.at(i))) releaseItem(item);
  a->m_array.remove(i);
  return kOk;
}

template <typename K, typename V, typename M>
std::shared_ptr<V> ORXCacheLogic<K, V, M>::getCopy(const K& key) {
  if (!isInitialized()) return {};
  LockGuard guard(*this);
  if (!guard.isLocked()) return {};
  ArrayBlock* current = rootBlock();
  if (current == nullptr) return {};
  uint32_t i;
  if (!current->m_array.findIndex(key, i)) return {};
  V* stored = itemOf(*current->m_array.at(i));
  if (stored == nullptr) return {};
  const uint32_t size = stored->size();
  if (size < sizeof(V)) fatal(1097, "getCopy");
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
