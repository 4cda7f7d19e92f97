// The index blocks and the holds on them: the root block, holds taken and given back
// (acquireArray, releaseArray), a new root in place of the old (replaceRoot, prepareArrayForWrite),
// and values lists, which pin the block that was current when they were made.
// Included by ORXCacheLogic.h; not meant to be included on its own.
#pragma once

namespace ORX {

template <typename K, ORXCacheRecord V, typename M>
typename ORXCacheLogic<K, V, M>::ArrayBlock* ORXCacheLogic<K, V, M>::rootBlock() const {
  ArrayBlock* block = header()->m_root.get();
  if (block == nullptr || !inView(block, ArrayBlock::bytesFor(1))) return nullptr;
  const uint64_t slots = static_cast<uint64_t>(block->m_array.m_count) + block->m_array.m_spare;
  if (slots == 0 || !inView(block, ArrayBlock::entryAt(slots))) return nullptr;
  return block;
}

template <typename K, ORXCacheRecord V, typename M>
V* ORXCacheLogic<K, V, M>::itemOf(const Entry& entry) const {
  V* item = entry.value.get();
  if (item == nullptr || !inView(item, sizeof(V)) || !inView(item, item->size())) return nullptr;
  return item;
}

template <typename K, ORXCacheRecord V, typename M>
typename ORXCacheLogic<K, V, M>::ArrayBlock* ORXCacheLogic<K, V, M>::acquireArray(
    StoragePtr& store) {
  ArrayBlock* root = rootBlock();
  store = m_storage;
  if (root != nullptr && !root->addUse()) {
    damaged("an index block's use count is at its limit");
    return nullptr;
  }
  return root;
}

template <typename K, ORXCacheRecord V, typename M>
void ORXCacheLogic<K, V, M>::releaseArray(ArrayBlock* block, StoragePtr store) {
  block = rebase(block, store.get());
  if (!refCounterOf(block)->isReferenced()) {
    damaged("an index block's use count is below 1");
    return;
  }
  refCounterOf(block)->decRef();
  if (!refCounterOf(block)->isReferenced()) dropArray(block);
  store.reset();
}

template <typename K, ORXCacheRecord V, typename M>
void ORXCacheLogic<K, V, M>::dropArray(ArrayBlock* block) {
  // The block's m_uses is 0 from here on, so a kill in the loop leaves a block that nothing
  // counts as an index: only leaks, and counts the mend recounts.
  for (const Entry& entry : block->m_array) {
    if (V* item = itemOf(entry)) {
      releaseItem(item);
    } else {
      damaged("an index entry names no item inside the file");
    }
  }
  freeBlock(block);
}

template <typename K, ORXCacheRecord V, typename M>
void ORXCacheLogic<K, V, M>::replaceRoot(ArrayBlock* fresh, ArrayBlock* old, bool itemsMoved) {
  // For a writer killed on the way, m_uses is 0 on every block that is not the root or held
  // (the mend gives such blocks back) and only on the root when it is the one just made (the
  // mend sets it back to 1). A block only the root holds therefore loses that hold before the
  // root moves. A held one loses it after: before, its count would omit a hold it still has.
  const bool onlyRoot = old->m_uses <= 1;
  if (onlyRoot) old->m_uses = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  header()->m_root = fresh;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  fresh->m_uses = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (itemsMoved) {
    freeBlock(old);
  } else if (onlyRoot) {
    dropArray(old);
  } else {
    // A kill just before this leaves the held block one hold too many: it and the items only
    // it names stay allocated (a leak, like a values list of a dead process).
    releaseArray(old, m_storage);
  }
}

template <typename K, ORXCacheRecord V, typename M>
typename ORXCacheLogic<K, V, M>::ArrayBlock* ORXCacheLogic<K, V, M>::prepareArrayForWrite(
    int mode) {
  ArrayBlock* current = rootBlock();
  if (current == nullptr) {
    damaged("m_root names no index block inside the file");
    return nullptr;
  }
  const bool shared = current->isShared();
  if (!shared && !(mode == kInsert && current->m_array.m_spare == 0)) return current;
  const FileRef<ArrayBlock> held = refTo(current);
  // An insert makes room for half as many keys again as the index has, so that inserts copy
  // the index once in a while rather than every time (and the freed copies do not pile up);
  // when the file cannot grow that far, room for the one key is enough.
  uint32_t bytes = held->bytesInUse();
  void* room = nullptr;
  if (mode == kInsert) {
    const uint64_t count = held->m_array.m_count;
    const uint64_t grown = ArrayBlock::entryAt(count + count / 2 + 1);
    if (grown <= m_maxFileSize) {
      bytes = static_cast<uint32_t>(grown);
      room = allocateGrowing(bytes);
    }
    if (room == nullptr && m_damageMet) return nullptr;
    if (room == nullptr) bytes = held->bytesForOneMore();
  }
  if (room == nullptr) room = allocateGrowing(bytes);
  auto* fresh = static_cast<ArrayBlock*>(room);
  if (fresh == nullptr) return nullptr;
  current = held.get();
  // The copy counts as an index (m_uses 1) only once it is the root and its items carry its
  // references (replaceRoot).
  fresh->m_uses = 0;
  fresh->m_array.copy(current->m_array);
  fresh->setCapacity(bytes);
  if (shared) {
    // The held block keeps its entries: the items gain the copy's references.
    for (const Entry& entry : fresh->m_array)
      if (V* item = itemOf(entry); item != nullptr && !refCounterOf(item)->addRef())
        damaged("an item's reference count is at its limit");
  }
  replaceRoot(fresh, current, !shared);
  return m_damageMet ? nullptr : rootBlock();
}

// A pinned view of the index: the array block that was current when the list was made, and
// the items it names, readable without the lock until the list goes. One thread at a time;
// the list may outlive every other holder of its cache logic's current store.
template <typename K, ORXCacheRecord V, typename M>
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
    return first == nullptr ? nullptr : findEntry(first, m_count, key);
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

template <typename K, ORXCacheRecord V, typename M>
typename ORXCacheLogic<K, V, M>::ValuesListPtr ORXCacheLogic<K, V, M>::getValuesList() {
  if (!isInitialized()) return nullptr;
  if (m_valuesLists.load(std::memory_order_relaxed) >= m_maxValuesLists) return nullptr;
  ValuesListPtr list(new ValuesList(this));
  return list->isUsable() ? list : nullptr;
}

}  // namespace ORX
