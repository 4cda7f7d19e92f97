// Look-ups without the lock: copies of one record (getCopy) and walks over one state of the
// index (readWalk), validated by the write sequence, with the locked look-ups they fall back to.
// Included by ORXCacheLogic.h; not meant to be included on its own.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "ORXCommon/ORXLockWait.h"
#include "ORXCommon/ORXRaceAnnotations.h"

namespace ORX {

template <typename K, ORXCacheRecord V, typename M>
uint32_t ORXCacheLogic<K, V, M>::loadSequence(const Header* h) {
  // The field lies at an odd offset (45) inside the header's first cache line, where an x86-64
  // load or store of four bytes is single and whole; the loads and stores are plain ones,
  // ordered by fences, since std::atomic_ref needs an aligned word.
  uint32_t value;
  std::memcpy(&value, &h->m_reserved, sizeof value);
  asm volatile("" : "+r"(value) : : "memory");
  return value;
}

template <typename K, ORXCacheRecord V, typename M>
void ORXCacheLogic<K, V, M>::storeSequence(Header* h, uint32_t value) {
  asm volatile("" : : : "memory");
  std::memcpy(&h->m_reserved, &value, sizeof value);
  asm volatile("" : : : "memory");
}

template <typename K, ORXCacheRecord V, typename M>
void ORXCacheLogic<K, V, M>::beginWriting(Header* h) {
  const uint32_t value = loadSequence(h);
  if ((value & 1) != 0) storeSequence(h, value + 1);
  std::atomic_thread_fence(std::memory_order_release);
}

template <typename K, ORXCacheRecord V, typename M>
void ORXCacheLogic<K, V, M>::endSequence(Storage& held) {
  // Only a hold that entered the file (found it whole and current) moves it on: to the next odd
  // value when this hold or a dead one left it even; an odd value (a hold that only read) stays.
  if (!held.m_entered) return;
  held.m_entered = false;
  Header* h = static_cast<Header*>(held.getMemory());
  std::atomic_thread_fence(std::memory_order_release);
  const uint32_t value = loadSequence(h);
  if ((value & 1) == 0) storeSequence(h, value + 1);
}

template <typename K, ORXCacheRecord V, typename M>
uint32_t ORXCacheLogic<K, V, M>::readBegin(const Storage& view) {
  const uint32_t value = loadSequence(static_cast<const Header*>(view.getMemory()));
  std::atomic_thread_fence(std::memory_order_acquire);
  return value;
}

template <typename K, ORXCacheRecord V, typename M>
bool ORXCacheLogic<K, V, M>::readEnd(const Storage& view, uint32_t begin) {
  std::atomic_thread_fence(std::memory_order_acquire);
  return (begin & 1) != 0 && loadSequence(static_cast<const Header*>(view.getMemory())) == begin;
}

template <typename K, ORXCacheRecord V, typename M>
int64_t ORXCacheLogic<K, V, M>::coarseNow() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

template <typename K, ORXCacheRecord V, typename M>
const typename ORXCacheLogic<K, V, M>::Entry* ORXCacheLogic<K, V, M>::findEntry(const Entry* first,
                                                                                uint32_t count,
                                                                                const K& key,
                                                                                uint64_t hash) {
  using Hints = ORXIndexHints<Entry>;
  const auto search = [&]() -> const Entry* {
    uint32_t index;
    return Array::lookupIn(first, count, key, index) == ORXLookup::kFound ? first + index : nullptr;
  };
  if (count < Hints::kMinEntries) return search();
  static ORXOutlivingThreadLocal<Hints> perThread;
  Hints& hints = perThread.get();
  if (hash == kNoHash) hash = key.hash();
  if (const Entry* hinted = hints.find(first, count, key, hash)) return hinted;
  const Entry* found = search();
  if (found != nullptr) hints.missed(first, count);
  return found;
}

template <typename K, ORXCacheRecord V, typename M>
template <typename T>
T ORXCacheLogic<K, V, M>::readOnce(const void* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  asm volatile("" : "+r"(value));
  return value;
}

template <typename K, ORXCacheRecord V, typename M>
template <typename Link>
int64_t ORXCacheLogic<K, V, M>::linkTarget(const char* base, const Link& link) {
  static_assert(sizeof(Link) == sizeof(int32_t));
  const int32_t word = readOnce<int32_t>(&link);
  if (word == Link::kNull) return -1;
  return (reinterpret_cast<const char*>(&link) - base) + static_cast<int64_t>(word);
}

template <typename K, ORXCacheRecord V, typename M>
bool ORXCacheLogic<K, V, M>::pathStillNamesView(const Storage& view) {
  int64_t due = m_nextPathCheck.load(std::memory_order_relaxed);
  const int64_t now = coarseNow();
  if (now < due) return true;
  // One thread looks; the others go on with the view until it has.
  if (!m_nextPathCheck.compare_exchange_strong(due, now + kPathCheckNanos,
                                               std::memory_order_relaxed))
    return true;
  ORXMemoryMappedFile::FileState state;
  if (view.state(state) == 0 && state.atPath) return true;
  // Every look-up goes to the lock, which follows the path, until a hold has.
  m_nextPathCheck.store(0, std::memory_order_relaxed);
  return false;
}

template <typename K, ORXCacheRecord V, typename M>
template <typename Unlocked, typename Locked>
bool ORXCacheLogic<K, V, M>::lookUp(Unlocked&& unlocked, Locked&& locked) {
  uint32_t seen = 0;
  // The thread's cached store, without a count change: nothing below takes it again.
  const StoragePtr& view = readerStorage();
  const bool pathHolds = view && pathStillNamesView(*view);
  if (pathHolds && unlocked(*view, seen)) {
    endLookupStall();
    return true;
  }
  // A writer is inside a change (the sequence is even), or only a hold can answer: wait for
  // the lock, in short slices, looking again without it after each, for at most the bound. While
  // look-ups of this process keep finding the one that gave up before (same file state), each
  // tries once.
  const int64_t bound = cachewait::lookupWaitNanos();
  const int64_t deadline = monotonicNanos() + bound;
  const bool sameStall = m_lookupStall.load(std::memory_order_relaxed) == stallKey(seen);
  bool widened = false;
  for (;;) {
    const int64_t left = deadline - monotonicNanos();
    {
      LockGuard guard(*this, sameStall ? 0 : std::clamp<int64_t>(left, 1, kLookupSliceNanos));
      if (guard.isLocked()) {
        locked();
        endLookupStall();
        return true;
      }
    }
    // A holder at rest keeps the lock, and this thread's view is older than a growth: read
    // through a view of the whole file instead (`view` names the thread's cached store).
    if (pathHolds && !widened) {
      widened = true;
      readerStorage(true);
    }
    if (pathHolds && unlocked(*view, seen)) {
      endLookupStall();
      return true;
    }
    if (sameStall || monotonicNanos() >= deadline) break;
  }
  noteLookupStall(view, seen, bound);
  return false;
}

template <typename K, ORXCacheRecord V, typename M>
void ORXCacheLogic<K, V, M>::noteLookupStall(const StoragePtr& view, uint32_t seen, int64_t bound) {
  if (m_lookupStall.exchange(stallKey(seen), std::memory_order_relaxed) == stallKey(seen)) return;
  std::string holder = "its holder";
  if (view) {
    const std::pair<dev_t, ino_t> id = view->fileId();
    holder = describeLockHolder(FileId{id.first, id.second}, false);
  }
  const char* why = (seen & 1) == 0 ? "a writer is inside a change"
                                    : "only a hold of the lock can answer (the file was "
                                      "replaced at its path or needs mending)";
  const std::string function = std::string(Names::kPrefix) + "lookUp";
  Log2(cachelogic::kModule, cachelogic::kSource, kLookupWaitLine, function.c_str(),
       function.c_str())
      .put(1,
           "Cache %s: look-ups gave up after %s: the lock is held by %s and %s; until it is let "
           "go they answer as if their records were absent\n",
           m_path.c_str(), waitText(bound).c_str(), holder.c_str(), why);
}

template <typename K, ORXCacheRecord V, typename M>
template <typename Walk>
void ORXCacheLogic<K, V, M>::readWalk(Walk&& walk) {
  auto nothing = [](const K&, uint64_t, std::vector<char>&) -> const V* { return nullptr; };
  if (!isInitialized()) {
    walk(nothing);
    return;
  }
  const auto unlocked = [&](const Storage& view, uint32_t& seen) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      bool unsure = false, whole = false;
      {
        // Every read of the walk is thrown away unless the sequence validates it.
        [[maybe_unused]] ORXIgnoreReadsScope racy;
        const uint32_t begin = readBegin(view);
        seen = begin;
        if ((begin & 1) == 0) return false;  // a holder is inside a change
        walk([&](const K& key, uint64_t hash, std::vector<char>& buffer) -> const V* {
          V* found = nullptr;
          const ReadResult r = readUnlockedWith(
              view, key, hash,
              [&](size_t bytes) {
                buffer.resize(bytes);
                return static_cast<void*>(buffer.data());
              },
              &found);
          if (r == ReadResult::kUnsure) unsure = true;
          return r == ReadResult::kFound ? found : nullptr;
        });
        whole = readEnd(view, begin);
      }
      if (!whole) continue;  // a writer ran meanwhile: walk again
      return !unsure;
    }
    return false;
  };
  // The lambda runs while lookUp's guard holds the lock, which the analysis cannot see.
  const auto locked = [&]() ORX_NO_THREAD_SAFETY_ANALYSIS {
    walk([&](const K& key, uint64_t, std::vector<char>& buffer)
             ORX_NO_THREAD_SAFETY_ANALYSIS -> const V* { return findLockedInto(key, buffer); });
  };
  // Past the bound every record counts as absent: the walk reaches only what it started with.
  if (!lookUp(unlocked, locked)) walk(nothing);
}

template <typename K, ORXCacheRecord V, typename M>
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

template <typename K, ORXCacheRecord V, typename M>
template <typename Allocate>
V* ORXCacheLogic<K, V, M>::copyRecordWith(const char* base, uint64_t size, int64_t at,
                                          uint64_t maxBytes, bool withCount, Allocate&& allocate) {
  if (at < 0 || static_cast<uint64_t>(at) > size || size - at < sizeof(V)) return nullptr;
  const char* c = base + at;
  // The size from one read of what it depends on, then the record in one copy, which must claim
  // as many bytes: a record that changed in between cannot make the copy claim more than it holds.
  const uint32_t bytes = ORXStoredRecordCheck<V>::storedSize(c);
  if (bytes < sizeof(V) || bytes > maxBytes || bytes > size - at) return nullptr;
  auto* copy = static_cast<V*>(allocate(bytes));
  if (copy == nullptr) return nullptr;
  std::memcpy(static_cast<void*>(copy), c, bytes);
  if (copy->size() != bytes) return nullptr;
  if (!withCount) refCounterOf(copy)->set(0);
  return copy;
}

template <typename K, ORXCacheRecord V, typename M>
void* ORXCacheLogic<K, V, M>::allocateShared(size_t bytes, std::shared_ptr<void>& owner) noexcept {
  using Word = std::max_align_t;
  try {
    // The copy fills every byte: nothing is cleared first.
    std::shared_ptr<Word[]> words =
        std::make_shared_for_overwrite<Word[]>((bytes + sizeof(Word) - 1) / sizeof(Word));
    void* memory = words.get();
    owner = std::move(words);
    return memory;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

template <typename K, ORXCacheRecord V, typename M>
std::shared_ptr<V> ORXCacheLogic<K, V, M>::copyRecordAt(const char* base, uint64_t size, int64_t at,
                                                        uint64_t maxBytes, bool withCount) {
  std::shared_ptr<void> owner;
  V* copy = copyRecordWith(base, size, at, maxBytes, withCount,
                           [&](size_t bytes) { return allocateShared(bytes, owner); });
  if (copy == nullptr) return {};
  return std::shared_ptr<V>(std::move(owner), copy);
}

template <typename K, ORXCacheRecord V, typename M>
template <typename Allocate>
typename ORXCacheLogic<K, V, M>::ReadResult ORXCacheLogic<K, V, M>::readUnlockedWith(
    const Storage& view, const K& key, uint64_t hash, Allocate&& allocate, V** copy) const {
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
  const Entry* found = findEntry(block->m_array.begin(), count, key, hash);
  if (found == nullptr) return ReadResult::kAbsent;
  // The count word as stored: a validated read saw no writer change it.
  *copy = copyRecordWith(b, size, linkTarget(b, found->value), m_maxItemSize, true, allocate);
  return *copy != nullptr ? ReadResult::kFound : ReadResult::kUnsure;
}

template <typename K, ORXCacheRecord V, typename M>
typename ORXCacheLogic<K, V, M>::ReadResult ORXCacheLogic<K, V, M>::readUnlocked(
    const Storage& view, const K& key, std::shared_ptr<V>& copy) const {
  V* found = nullptr;
  std::shared_ptr<void> owner;
  const ReadResult r = readUnlockedWith(
      view, key, kNoHash, [&](size_t bytes) { return allocateShared(bytes, owner); }, &found);
  if (found != nullptr) copy = std::shared_ptr<V>(std::move(owner), found);
  return r;
}

template <typename K, ORXCacheRecord V, typename M>
std::shared_ptr<V> ORXCacheLogic<K, V, M>::getCopy(const K& key) {
  if (!isInitialized()) return {};
  std::shared_ptr<V> copy;
  // Without the lock while no writer is inside: look-ups of several processes then go side by
  // side, sharing the lock's cache line only to read it.
  const auto unlocked = [&](const Storage& view, uint32_t& seen) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      ReadResult found;
      bool whole;
      {
        [[maybe_unused]] ORXIgnoreReadsScope racy;
        const uint32_t begin = readBegin(view);
        seen = begin;
        if ((begin & 1) == 0) return false;  // a holder is inside a change
        copy.reset();
        found = readUnlocked(view, key, copy);
        whole = readEnd(view, begin);
      }
      if (!whole) continue;  // a writer ran meanwhile: read again
      if (found == ReadResult::kAbsent) copy.reset();
      return found != ReadResult::kUnsure;
    }
    copy.reset();
    return false;
  };
  const auto locked = [&]() ORX_NO_THREAD_SAFETY_ANALYSIS { copy = getCopyLocked(key); };
  if (!lookUp(unlocked, locked)) return {};
  return copy;
}

template <typename K, ORXCacheRecord V, typename M>
std::shared_ptr<V> ORXCacheLogic<K, V, M>::getCopyLocked(const K& key) {
  ArrayBlock* current = rootBlock();
  if (current == nullptr) return {};
  uint32_t i;
  if (current->m_array.lookup(key, i) != ORXLookup::kFound) return {};
  V* stored = itemOf(*current->m_array.at(i));
  if (stored == nullptr) return {};
  const uint32_t size = stored->size();
  // Only damage from outside stores a record below its type: the next holder salvages the file.
  if (size < sizeof(V)) {
    damaged("a stored record is smaller than its type");
    return {};
  }
  std::shared_ptr<void> owner;
  void* copy = allocateShared(size, owner);
  if (copy == nullptr) {
    setErrorMessage("no memory for a copy of %u bytes", size);
    return {};
  }
  std::memcpy(copy, stored, size);
  return std::shared_ptr<V>(std::move(owner), static_cast<V*>(copy));
}

}  // namespace ORX
