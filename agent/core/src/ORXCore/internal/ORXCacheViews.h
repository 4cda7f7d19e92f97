// Views of the cache file and their growth: following a growth made by another process
// (growView, remapIfGrown), the view a look-up without the lock reads (readerStorage), and
// growing the file for an allocation (allocateGrowing, reserveGrowing).
//
// A store is mapped once: a larger view of the file is a new store, mapped through the
// descriptor of the current one (so a renamed or removed path does not matter), which then
// replaces it as the current store. Stores still held (a lock in progress, a values list, a
// reader's thread cache) keep their smaller views mapped until they go.
// Included by ORXCacheLogic.h; not meant to be included on its own.
#pragma once

#include "ORXCommon/ORXRaceAnnotations.h"

namespace ORX {

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::growView(StoragePtr& view) {
  const uint32_t total = headerOf(view)->m_heap.m_total;
  if (view->getSize() >= total) return cachelogic::kOk;
  // Another process grew the file; a size above the maximum is damage, never a growth.
  if (total > m_maxFileSize) {
    setErrorMessage("cache '%s' claims %u bytes, more than the maximum of %u", m_path.c_str(),
                    total, m_maxFileSize);
    return cachelogic::kDamaged;
  }
  StoragePtr next(new Storage(m_path));
  if (next->mapFrom(total, *view) == nullptr) return cachelogic::kNoRoom;
  view = std::move(next);
  return cachelogic::kOk;
}

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::remapIfGrown() {
  if (viewSize() >= header()->m_heap.m_total) return cachelogic::kOk;  // the common case
  StoragePtr view = m_storage;
  const int r = growView(view);
  if (r == cachelogic::kOk && view != m_storage) setStorage(std::move(view));
  return r;
}

template <typename K, ORXCacheRecord V, typename M>
const typename ORXCacheLogic<K, V, M>::StoragePtr& ORXCacheLogic<K, V, M>::readerStorage(
    bool widen) const {
  struct Cached {
    uint64_t identity = 0;
    uint64_t generation = 0;
    StoragePtr storage;
  };
  static thread_local Cached cached;
  // The generation before the store: a store replaced in between is only taken again next time.
  const uint64_t generation = m_storageGeneration.load(std::memory_order_acquire);
  if (cached.identity != m_identity || cached.generation != generation) {
    cached.storage = currentStorage();
    cached.identity = m_identity;
    cached.generation = generation;
  }
  if (!widen || !cached.storage) return cached.storage;
  // Another process grew the file and no hold of this one followed yet: a view of the whole
  // file for this thread's reads, mapped through the current one's descriptor as a hold would
  // map it, but only over bytes the file has (so nothing is extended without the lock). It
  // stays the thread's until a hold publishes a newer store.
  const StoragePtr& view = cached.storage;
  uint32_t total;
  {
    [[maybe_unused]] ORXIgnoreReadsScope racy;
    total = readOnce<uint32_t>(&headerOf(view)->m_heap.m_total);
  }
  ORXMemoryMappedFile::FileState state;
  if (total <= view->getSize() || total > m_maxFileSize || view->state(state) != 0 ||
      state.size < total)
    return cached.storage;
  StoragePtr wider(new Storage(m_path));
  if (wider->mapFrom(total, *view) != nullptr) cached.storage = std::move(wider);
  return cached.storage;
}

template <typename K, ORXCacheRecord V, typename M>
bool ORXCacheLogic<K, V, M>::growFile(uint64_t newSize) {
  // The current view is written back first; the larger view is a new store over the same
  // descriptor. The file is extended (its space reserved) before m_total says so, so a kill in
  // between leaves a file longer than its heap, which is harmless.
  StoragePtr current = m_storage;
  current->syncMemory();
  StoragePtr next(new Storage(m_path));
  if (next->mapFrom(newSize, *current) == nullptr) return false;
  setStorage(std::move(next));
  header()->m_heap.resize(static_cast<uint32_t>(newSize));
  return true;
}

template <typename K, ORXCacheRecord V, typename M>
void ORXCacheLogic<K, V, M>::reserveGrowing(uint64_t bytes) {
  static const size_t page = ORXMemoryMappedFile::getMemoryPageSize();
  if (header()->m_heap.freeBytes() >= bytes + Heap::kUnit) return;
  const uint64_t newSize = (m_storage->getSize() + bytes + page - 1) / page * page;
  if (newSize > m_maxFileSize) return;
  growFile(newSize);
}

template <typename K, ORXCacheRecord V, typename M>
void* ORXCacheLogic<K, V, M>::allocateGrowing(uint32_t size) {
  bool heapDamaged = false;
  void* r = header()->m_heap.tryAllocate(size, &heapDamaged);
  static const size_t page = ORXMemoryMappedFile::getMemoryPageSize();
  while (r == nullptr) {
    if (heapDamaged) {
      damaged("the heap's free list leaves its blocks");
      return nullptr;
    }
    // Geometric growth, but never past the maximum while the maximum still holds the request.
    const uint64_t current = m_storage->getSize();
    const uint64_t newSize = cachefile::clampedGrownSize(current, size, page, m_maxFileSize);
    if (newSize <= current) {
      setErrorMessage(
          "cache '%s' is full: %u more bytes need a file of %llu bytes, and the maximum is %u",
          m_path.c_str(), size,
          static_cast<unsigned long long>(cachefile::neededSize(current, size, page)),
          m_maxFileSize);
      return nullptr;
    }
    if (!growFile(newSize)) return nullptr;
    r = header()->m_heap.tryAllocate(size, &heapDamaged);
  }
  return r;
}

}  // namespace ORX
