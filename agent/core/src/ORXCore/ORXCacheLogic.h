// A map from fixed-size keys to variable-size records, kept in a file that several processes
// map at once (see ORXCacheFileLayout.h for the bytes): its object, its stores, its lock, its
// opening and its growth. The operations on records are in ORXCacheOperations.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXLog.h"
#include "ORXCore/ORXCacheCheck.h"
#include "ORXCore/ORXCacheFileLayout.h"
#include "ORXCore/ORXFlatSortedArray.h"
#include "ORXCore/ORXMappedMemoryManager.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "ORXCore/ORXPrivateCacheFile.h"
#include "ORXCore/ORXRefCounter.h"
#include "ORXCore/ORXSharedMemoryManager.h"

namespace ORX {

template <std::size_t N, typename CharT>
class limited_length_string;
struct ORXSIDItem;

// Result codes of the cache logic.
namespace cachelogic {
inline constexpr int kOk = 0;
inline constexpr int kMapFailed = -2;       // the file could not be mapped (initialize)
inline constexpr int kTooLarge = -3;        // the record is larger than the maximum item size
inline constexpr int kExists = -5;          // insert: the key is present
inline constexpr int kMissing = -6;         // update, remove: the key is absent
inline constexpr int kNotInitialized = -7;  // the cache is not initialised
inline constexpr int kLockFailed = -9;      // the lock, or the remap after taking it, failed
inline constexpr int kNoRoom = -10;         // the file could not grow, or no index copy
inline constexpr int kBadHeaderSize = -11;  // validation, in the order of validate()
inline constexpr int kBadMagic = -12;
inline constexpr int kBadKeySize = -13;
inline constexpr int kInvalidated = -14;
inline constexpr int kBadValueTag = -15;
inline constexpr int kBadItemSize = -16;
// The header passed validation but the structure is not sound: a link, count or size leads
// outside the file or the heap, or the index is out of order. Treated like a failed validation.
inline constexpr int kDamaged = -17;

inline constexpr const char* kModule = "ORXLibLocal";
inline constexpr const char* kSource = "agent/core/src/ORXCore/ORXCacheLogic";
}  // namespace cachelogic

#pragma pack(push, 1)

// The use count of an array block (m_uses) or of an item (m_refs): one word in the file,
// changed only under the file lock. A block counts as referenced while its count is above 0.
template <typename T>
struct ORXCachedItemRefCounterBase {
  T m_count;

  T count() const noexcept { return m_count; }
  void set(T value) noexcept { m_count = value; }
  void addRef() noexcept { ++m_count; }
  // REQUIRES: the count is at least 0 (fatal otherwise).
  void decRef() noexcept {
    if (m_count < 0) {
      ORX::abort(cachelogic::kModule, cachelogic::kSource, 66,
                 "ORX::ORXCachedItemRefCounterBase<int>::decRef",
                 "ORX::ORXCachedItemRefCounterBase<int>::decRef");
    }
    --m_count;
  }
  bool isReferenced() const noexcept { return m_count > 0; }
};

#pragma pack(pop)

static_assert(sizeof(ORXCachedItemRefCounterBase<int>) == 4);

// The count word that starts a record or an array block, in place.
template <typename Record>
ORXCachedItemRefCounterBase<int>* refCounterOf(Record* record) noexcept {
  return reinterpret_cast<ORXCachedItemRefCounterBase<int>*>(record);
}

// Function names for the fatal records of one cache logic instance; the SID cache's instance is
// spelled out in full below.
template <typename Logic>
struct ORXCacheLogicNames {
  static constexpr const char* kPrefix = "ORX::ORXCacheLogic::";
};

template <typename Key, typename Value, typename Memory>
class ORXCacheLogic;

// Whether a cache file is shared by every process that names it, or belongs to one process.
enum class ORXCacheFileUse { kShared, kPrivate };

// Safe for concurrent use by the threads of every process that maps the file: every operation
// on the file runs under the file's exclusive lock (LockGuard), which keeps apart processes and
// the threads of one process. Raw addresses into a view are valid only until the next growth.
//
// The object holds the current store (view). A lock in progress and every values list hold the
// store they started with, so an older view stays mapped while it is held.
template <typename Key, typename Value, typename Memory>
class ORXCacheLogic : public virtual ORXRefCounter {
 public:
  using Heap = ORXSharedMemoryManager;
  using ItemPointer = Heap::pointer_type<Value>;
  using Array = ORXFlatSortedArray<Key, ItemPointer, std::less<Key>, Heap::traits_type>;
  using ArrayBlock = ORXFlatSortedArrayBlock<Array>;
  using Entry = typename Array::entry_type;
  using Header = ORXCacheFileHeader<ArrayBlock>;
  using Names = ORXCacheLogicNames<ORXCacheLogic>;

  // One view of the file, shared through intrusive pointers. One thread at a time, under the
  // file lock (or before the cache logic is shared).
  class Storage : public ORXRefCounter, public Memory::Storage {
   public:
    explicit Storage(const std::string& path) : Memory::Storage(path) {}

   protected:
    ~Storage() override = default;
  };
  using StoragePtr = boost::intrusive_ptr<Storage>;

  // Takes the file lock for one operation, and releases it when it goes. Per thread only.
  // It holds the store captured when it locked, and unlocks through that store even when a
  // growth has replaced the cache logic's current one in between.
  class LockGuard : private boost::noncopyable {
   public:
    explicit LockGuard(ORXCacheLogic& owner) : m_owner(owner) {
      m_result = owner.lockFile(m_storage, true);
    }
    ~LockGuard() {
      if (m_result == 0) m_owner.unlockFile(m_storage);
    }
    bool isLocked() const { return m_result == 0; }
    int result() const { return m_result; }
    const StoragePtr& storage() const { return m_storage; }

   private:
    ORXCacheLogic& m_owner;
    StoragePtr m_storage;
    int m_result;
  };

  class ValuesList;
  using ValuesListPtr = boost::intrusive_ptr<ValuesList>;

  // Not initialised: every operation fails until initialize() returns 0.
  ORXCacheLogic(const std::string& path, uint32_t maxItemSize, uint32_t maxValuesLists,
                uint32_t maxFileSize)
      : m_path(path),
        m_maxItemSize(maxItemSize),
        m_maxValuesLists(maxValuesLists),
        m_valuesLists(0),
        m_maxFileSize(maxFileSize) {}

  // Opens the file: maps it at the initial size, formats it when it was never formatted,
  // otherwise validates it and checks its structure. With `invalidateOnFailure` a file that
  // fails is marked invalid (m_valid 0) for every later opening. Returns a code of cachelogic.
  // REQUIRES: not initialised, and not yet shared with other threads.
  int initialize(bool invalidateOnFailure);

  bool isInitialized() const { return m_header.load(std::memory_order_acquire) != nullptr; }

  // Record operations (ORXCacheOperations.h). Keys and records are copied; nothing is kept.
  int insert(const Key& key, const Value& record);
  int update(const Key& key, const Value& record);
  int remove(const Key& key);
  // A private copy of the record of `key` (zero-filled malloc memory, released with free by
  // the pointer's deleter), owned by the caller; empty when there is none or on failure.
  std::shared_ptr<Value> getCopy(const Key& key);
  // A pinned view of the whole index, owned by the caller; null when not initialised, when
  // the lock fails or when the maximum of live values lists is reached.
  ValuesListPtr getValuesList();

  const std::string& getPath() const { return m_path; }
  uint32_t getMaxFileSize() const { return m_maxFileSize; }
  uint32_t getValuesListCount() const { return m_valuesLists.load(std::memory_order_relaxed); }
  // The current store, for inspection (the structure check); owned jointly with the caller.
  StoragePtr currentStorage() const {
    std::lock_guard<std::mutex> guard(m_storageMutex);
    return m_storage;
  }

  // The index and the heap, for the record operations and the values lists. Each REQUIRES
  // the file lock.
  //
  // The current array block with one more hold on it; `store` receives the store it was
  // reached through. Null when m_root does not name a block inside the view.
  ArrayBlock* acquireArray(StoragePtr& store);
  // Gives back a hold taken through `store`; the last hold frees the block and every item
  // only it named.
  void releaseArray(ArrayBlock* block, StoragePtr store);
  // The current array block, ready to change in place (copied first while a values list holds
  // it; one entry larger for an insert into a full array); null when there is no room.
  ArrayBlock* prepareArrayForWrite(int mode);
  // A payload of `size` bytes from the heap, growing the file when the heap is full; null when
  // the file may not or cannot grow. May replace the store: callers re-derive addresses.
  void* allocateGrowing(uint32_t size);

  // Whether the file holds a private claim (ORXCacheFileUse::kPrivate). Set by createStore.
  void attachPrivateFile(std::unique_ptr<ORXPrivateCacheFile> claim) {
    m_privateFile = std::move(claim);
  }
  bool hasPrivateFile() const { return m_privateFile != nullptr; }

 protected:
  // Reached when the last intrusive pointer goes: takes the lock once to be sure no operation
  // of this process is inside the file, releases it, and lets the store go. The file itself is
  // left as it is, except that a private file is removed.
  ~ORXCacheLogic() override;

 private:
  template <typename L>
  friend boost::intrusive_ptr<L> createStore(const std::string&, bool, uint32_t, uint32_t, uint32_t,
                                             ORXCacheFileUse);

  enum { kInsert = 0, kUpdate = 1, kRemove = 2 };

  // Takes the lock through the current store (captured), then follows a growth made by another
  // process unless `followGrowth` is false (an opening follows only after it validated).
  int lockFile(StoragePtr& captured, bool followGrowth);
  void unlockFile(StoragePtr& captured);
  int remapIfGrown();
  void format(char* base, size_t size);
  int validate(const Header* header) const;
  int checkStructure(const char* base, size_t size) const;
  // Replaces the current store; REQUIRES the file lock (or no sharing yet).
  void setStorage(StoragePtr storage) {
    Header* header = storage ? static_cast<Header*>(storage->getMemory()) : nullptr;
    std::lock_guard<std::mutex> guard(m_storageMutex);
    m_storage = std::move(storage);
    m_header.store(header, std::memory_order_release);
  }
  Header* header() const { return m_header.load(std::memory_order_acquire); }
  char* base() const { return reinterpret_cast<char*>(header()); }
  size_t viewSize() const { return m_storage->getSize(); }
  // True when [p, p + bytes) lies inside the current view.
  bool inView(const void* p, uint64_t bytes) const {
    const char* b = base();
    const char* c = static_cast<const char*>(p);
    return c >= b && static_cast<uint64_t>(c - b) <= viewSize() &&
           bytes <= viewSize() - static_cast<uint64_t>(c - b);
  }
  // The current array block, or null when m_root or the block's counts lead outside the view.
  ArrayBlock* rootBlock() const;
  // The item an entry names, or null when it does not lie inside the view.
  Value* itemOf(const Entry& entry) const;
  // Drops one array block's reference to `item`, freeing it with the last one. REQUIRES: the
  // file lock; `item` in the current view.
  void releaseItem(Value* item) {
    refCounterOf(item)->decRef();
    if (!refCounterOf(item)->isReferenced()) header()->m_heap.deallocate(item);
  }
  // Copies `record`'s bytes (getRawData, told of the stored record it replaces) into a new
  // item block with one reference: kOk with the block in *stored, or kTooLarge or kNoRoom. A
  // record below the nominal item size or without bytes is a broken invariant: the fatal
  // record at `sizeLine` or `dataLine` of `operation`. May grow the file (callers rebase).
  // REQUIRES: the file lock.
  int storeRecord(const Value& record, const Value* replaced, int sizeLine, int dataLine,
                  const char* operation, Value** stored);
  // Finds `key` in the current index and readies the index for an update or a removal (`mode`):
  // kOk with the block to change and the key's entry index, else kDamaged, kMissing or kNoRoom.
  // REQUIRES: the file lock.
  int prepareEntryForWrite(const Key& key, int mode, ArrayBlock** block, uint32_t* index);
  // Moves `p`, an address in the view of `from`, to the same byte in the current view.
  template <typename T>
  T* rebase(T* p, const Storage* from) const {
    if (p == nullptr || from == m_storage.get()) return p;
    const char* fromBase = static_cast<const char*>(from->getMemory());
    return reinterpret_cast<T*>(base() + (reinterpret_cast<char*>(p) - fromBase));
  }
  [[noreturn]] static void fatal(int line, const char* operation) {
    std::string name = std::string(Names::kPrefix) + operation;
    ORX::abort(cachelogic::kModule, cachelogic::kSource, line, name.c_str(), name.c_str());
  }

  // Changed only under the file lock (and m_storageMutex), or in initialize before sharing.
  std::atomic<Header*> m_header{nullptr};
  StoragePtr m_storage;
  std::string m_path;
  uint32_t m_maxItemSize;
  uint32_t m_maxValuesLists;
  std::atomic<uint32_t> m_valuesLists;  // changed under the file lock; tested without it
  uint32_t m_maxFileSize;
  // Guards the m_storage pointer itself, which lockFile reads before it holds the file lock.
  mutable std::mutex m_storageMutex;
  std::unique_ptr<ORXPrivateCacheFile> m_privateFile;
};

// The SID cache's instance.
using ORXSIDCacheLogic =
    ORXCacheLogic<limited_length_string<128, char>, ORXSIDItem, ORXMappedMemoryManager>;

template <>
struct ORXCacheLogicNames<ORXSIDCacheLogic> {
  static constexpr const char* kPrefix =
      "ORX::ORXCacheLogic<class ORX::limited_length_string<128,char>,struct ORX::ORXSIDItem,"
      "class ORX::ORXMappedMemoryManager>::";
};

// Makes and opens a cache logic over `path`, owned by the caller; null when the file cannot be
// opened. Without `noRecovery`, a file that fails the first opening is invalidated, removed
// (removeLockedCacheFile) and made afresh by a second opening.
//
// With ORXCacheFileUse::kPrivate the file belongs to this process (a TemporaryFile name,
// "<base>.XXXXXX"): the cache logic claims it for its lifetime, removes stale files of the same
// base that no live process claims, and deletes its own file when its last holder goes (also
// when opening fails).
template <typename Logic = ORXSIDCacheLogic>
boost::intrusive_ptr<Logic> createStore(const std::string& path, bool noRecovery,
                                        uint32_t maxItemSize, uint32_t maxValuesLists,
                                        uint32_t maxFileSize,
                                        ORXCacheFileUse use = ORXCacheFileUse::kShared) {
  boost::intrusive_ptr<Logic> logic(new Logic(path, maxItemSize, maxValuesLists, maxFileSize));
  if (use == ORXCacheFileUse::kPrivate) {
    std::unique_ptr<ORXPrivateCacheFile> claim = ORXPrivateCacheFile::claim(path);
    if (!claim) return nullptr;
    ORXPrivateCacheFile::removeStaleSiblings(path);
    logic->attachPrivateFile(std::move(claim));
  }
  if (noRecovery) return logic->initialize(false) == 0 ? logic : nullptr;
  int code = logic->initialize(true);
  if (code == 0) return logic;
  ORXMemoryMappedFile::removeLockedCacheFile(path, code);
  if (use == ORXCacheFileUse::kPrivate) {
    // The removal freed the path; claim the file the second opening makes there.
    logic->attachPrivateFile(nullptr);
    std::unique_ptr<ORXPrivateCacheFile> claim = ORXPrivateCacheFile::claim(path);
    if (!claim) return nullptr;
    logic->attachPrivateFile(std::move(claim));
  }
  return logic->initialize(false) == 0 ? logic : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Implementation.

template <typename K, typename V, typename M>
ORXCacheLogic<K, V, M>::~ORXCacheLogic() {
  if (header() != nullptr) {
    StoragePtr captured;
    if (lockFile(captured, false) != 0) fatal(573, "~ORXCacheLogic");
    unlockFile(captured);
  }
  if (m_privateFile) m_privateFile->remove();
}

template <typename K, typename V, typename M>
int ORXCacheLogic<K, V, M>::lockFile(StoragePtr& captured, bool followGrowth) {
  captured = currentStorage();
  if (!captured) {
    setErrorMessage("cache '%s' is not open", m_path.c_str());
    return cachelogic::kLockFailed;
  }
  int r = ORXCacheFileLockPolicy::lock(*captured);
  if (r != 0) {
    captured.reset();
    return r;
  }
  if (followGrowth) {
    r = remapIfGrown();
    if (r != 0) {
      ORXCacheFileLockPolicy::unlock(*captured);
      captured.reset();
    }
  }
  return r;
}

template <typename K, typename V, typename M>
void ORXCacheLogic<K, V, M>::unlockFile(StoragePtr& captured) {
  if (captured) ORXCacheFileLockPolicy::unlock(*captured);
  captured.reset();
}

template <typename K, typename V, typename M>
int ORXCacheLogic<K, V, M>::remapIfGrown() {
  const uint32_t total = header()->m_heap.m_total;
  if (viewSize() >= total) return 0;
  // Another process grew the file; a size above the maximum is damage, never a growth.
  if (total > m_maxFileSize) {
    setErrorMessage("cache '%s' claims %u bytes, more than the maximum of %u", m_path.c_str(),
                    total, m_maxFileSize);
    return cachelogic::kDamaged;
  }
  StoragePtr next(new Storage(m_path));
  if (next->map(total, m_storage.get()) == nullptr) return cachelogic::kNoRoom;
  setStorage(std::move(next));
  return 0;
}

template <typename K, typename V, typename M>
void ORXCacheLogic<K, V, M>::format(char* base, size_t size) {
  auto* h = reinterpret_cast<Header*>(base);
  new (base) Heap(static_cast<uint32_t>(size), cachefile::kHeaderSize);
  h->m_root = nullptr;
  h->m_magic = cachefile::kMagic;
  h->m_headerSize = cachefile::kHeaderSize;
  h->m_keySize = sizeof(K);
  h->m_valid = cachefile::kValid;
  h->m_valueTag = cachefile::kValueTag;
  h->m_itemSize = sizeof(V);
  h->m_reserved = cachefile::kReserved;
  ArrayBlock* block = ArrayBlock::initialize(h->m_heap.allocate(ArrayBlock::kFreshBytes));
  h->m_root = block;
  block->m_uses = 1;
}

template <typename K, typename V, typename M>
int ORXCacheLogic<K, V, M>::validate(const Header* h) const {
  using namespace cachelogic;
  if (h->m_valid == 0) return kInvalidated;
  if (h->m_headerSize != cachefile::kHeaderSize) return kBadHeaderSize;
  if (h->m_keySize != sizeof(K)) return kBadKeySize;
  if (h->m_magic != cachefile::kMagic) return kBadMagic;
  if (h->m_valueTag != cachefile::kValueTag) return kBadValueTag;
  if (h->m_itemSize != sizeof(V)) return kBadItemSize;
  return kOk;
}

template <typename K, typename V, typename M>
int ORXCacheLogic<K, V, M>::checkStructure(const char* base, size_t size) const {
  ORXCacheCheckOptions options;
  options.reportLeaks = false;
  options.maxFileSize = m_maxFileSize;
  ORXCacheCheckReport report = checkCacheFile<V>(base, size, options);
  if (report.ok()) return cachelogic::kOk;
  setErrorMessage("cache '%s' is damaged: %s", m_path.c_str(), report.problems.front().c_str());
  return cachelogic::kDamaged;
}

template <typename K, typename V, typename M>
int ORXCacheLogic<K, V, M>::initialize(bool invalidateOnFailure) {
  using namespace cachelogic;
  StoragePtr storage(new Storage(m_path));
  const size_t size = cachefile::initialSize(ORXMemoryMappedFile::getMemoryPageSize());
  if (storage->map(size, nullptr) == nullptr) return kMapFailed;
  setStorage(storage);

  StoragePtr locked;
  if (lockFile(locked, false) != 0) {
    // Written without the lock: later openings see a file they could not lock.
    header()->m_valid = 0;
    setStorage(nullptr);
    return kLockFailed;
  }
  struct Unlock {
    ORXCacheLogic* owner;
    StoragePtr* locked;
    ~Unlock() { owner->unlockFile(*locked); }
  } unlock{this, &locked};

  if (header()->m_heap.m_used == 0) {
    format(base(), viewSize());
  } else {
    // The header first, then the size it claims (followed only when within the maximum), then
    // every link and count the operations will follow.
    int code = validate(header());
    if (code != kOk)
      setErrorMessage("cache '%s' failed validation with code %d", m_path.c_str(), code);
    if (code == kOk) code = remapIfGrown();
    if (code == kNoRoom) code = kMapFailed;
    if (code == kOk)
      code = checkStructure(base(), std::min<size_t>(viewSize(), header()->m_heap.m_total));
    if (code != kOk) {
      if (invalidateOnFailure) header()->m_valid = 0;
      setStorage(nullptr);
      return code;
    }
  }
  StoragePtr held;
  ArrayBlock* root = acquireArray(held);
  if (root == nullptr || root->m_uses <= 1) fatal(745, "initialize");
  refCounterOf(root)->decRef();
  m_storage->syncMemory();
  return kOk;
}

template <typename K, typename V, typename M>
typename ORXCacheLogic<K, V, M>::ArrayBlock* ORXCacheLogic<K, V, M>::rootBlock() const {
  ArrayBlock* block = header()->m_root.get();
  if (block == nullptr || !inView(block, ArrayBlock::bytesFor(1))) return nullptr;
  const uint64_t slots = static_cast<uint64_t>(block->m_array.m_count) + block->m_array.m_spare;
  if (slots == 0 || !inView(block, 4 + 8 + sizeof(Entry) * slots)) return nullptr;
  return block;
}

template <typename K, typename V, typename M>
V* ORXCacheLogic<K, V, M>::itemOf(const Entry& entry) const {
  V* item = entry.value.get();
  if (item == nullptr || !inView(item, sizeof(V)) || !inView(item, item->size())) return nullptr;
  return item;
}

template <typename K, typename V, typename M>
typename ORXCacheLogic<K, V, M>::ArrayBlock* ORXCacheLogic<K, V, M>::acquireArray(
    StoragePtr& store) {
  ArrayBlock* root = rootBlock();
  store = m_storage;
  if (root != nullptr) root->addUse();
  return root;
}

template <typename K, typename V, typename M>
void ORXCacheLogic<K, V, M>::releaseArray(ArrayBlock* block, StoragePtr store) {
  block = rebase(block, store.get());
  refCounterOf(block)->decRef();
  if (!refCounterOf(block)->isReferenced()) {
    Heap& heap = header()->m_heap;
    for (const Entry& entry : block->m_array) {
      if (V* item = itemOf(entry)) releaseItem(item);
    }
    heap.deallocate(block);
  }
  store.reset();
}

template <typename K, typename V, typename M>
typename ORXCacheLogic<K, V, M>::ArrayBlock* ORXCacheLogic<K, V, M>::prepareArrayForWrite(
    int mode) {
  ArrayBlock* current = rootBlock();
  if (current == nullptr) return nullptr;
  if (current->isShared()) {
    StoragePtr captured = m_storage;
    const uint32_t bytes = mode == kInsert ? current->bytesForOneMore() : current->bytesInUse();
    auto* fresh = static_cast<ArrayBlock*>(allocateGrowing(bytes));
    if (fresh == nullptr) return nullptr;
    current = rebase(current, captured.get());
    fresh->copy(*current);
    fresh->setCapacity(bytes);
    fresh->m_uses = 1;
    for (const Entry& entry : fresh->m_array)
      if (V* item = itemOf(entry)) refCounterOf(item)->addRef();
    header()->m_root = fresh;
    releaseArray(current, m_storage);
  } else if (mode == kInsert && current->m_array.m_spare == 0) {
    StoragePtr captured = m_storage;
    const uint32_t bytes = current->bytesForOneMore();
    auto* fresh = static_cast<ArrayBlock*>(allocateGrowing(bytes));
    if (fresh == nullptr) return nullptr;
    current = rebase(current, captured.get());
    fresh->copy(*current);
    fresh->setCapacity(bytes);
    header()->m_heap.deallocate(current);
    header()->m_root = fresh;
  }
  return rootBlock();
}

template <typename K, typename V, typename M>
void* ORXCacheLogic<K, V, M>::allocateGrowing(uint32_t size) {
  void* r = header()->m_heap.allocate(size);
  static const size_t page = ORXMemoryMappedFile::getMemoryPageSize();
  while (r == nullptr) {
    StoragePtr current = m_storage;
    const uint64_t newSize = cachefile::grownSize(current->getSize(), size, page);
    if (newSize > m_maxFileSize) {
      setErrorMessage("cache '%s' cannot grow to %llu bytes: the maximum is %u", m_path.c_str(),
                      static_cast<unsigned long long>(newSize), m_maxFileSize);
      return nullptr;
    }
    if (current->map(newSize, nullptr) == nullptr) {
      StoragePtr next(new Storage(m_path));
      if (next->map(newSize, current.get()) == nullptr) return nullptr;
      setStorage(std::move(next));
    }
    header()->m_heap.resize(static_cast<uint32_t>(newSize));
    r = header()->m_heap.allocate(size);
  }
  return r;
}

}  // namespace ORX

#include "ORXCore/ORXCacheOperations.h"
