// A map from fixed-size keys to variable-size records, kept in one file that several processes
// map at once (ORXCacheFileLayout.h lays out its bytes). This header declares the cache logic
// and its lock; the members are defined, one idea to a header, in ORXCacheViews.h (views and
// growth), ORXCacheOpening.h (opening, mending, replacing a failed file), ORXCacheIndex.h (index
// blocks and values lists), ORXCacheRecords.h (insert, update, remove, modify, bulk load) and
// ORXCacheUnlockedRead.h (the write sequence and the look-ups without the lock).
//
// The protocol
// ============
//
// Crash model. A process that uses the file may be killed at any instruction (a signal, an
// abort, the OOM killer) and other processes go on. Its stores up to that instruction are in the
// page cache, which outlives it; its locks go with it. That is what the file survives. It does
// not promise to survive power loss or a kernel crash: a change is not synced to the disk
// (msync runs only at the end of an opening and before a growth), and the disk may then hold
// any mix of old and new pages. Only the copy of a failed file kept aside is synced.
//
// Who locks what. Every change of the file runs under its exclusive lock, which has two halves
// (ORXMemoryMappedFile::lock): an in-process mutex per inode, shared by every view of the file
// in this process, keeps its threads apart, and flock(LOCK_EX) on the view's descriptor keeps
// processes apart; the kernel drops the flock when its holder dies. Nothing outside the file
// takes part, so every process that opens it, whatever its environment or release, meets the
// same lock. Besides, every descriptor open on a cache file holds a shared open-file-description
// lock over the whole file (F_OFD_SETLK, F_RDLCK) until its last view goes: the claim that tells
// a sweep of stale private files (ORXPrivateCacheFile) that the file is in use. The claim never
// excludes a writer. In this object, m_fileLock names the exclusive lock for the analysis;
// m_storageMutex guards the pointer to the current store that threads read before they hold it.
//
// How long anyone waits (ORXCacheWaits.h). No wait for the lock is without a bound, since a
// holder may be stopped (SIGSTOP, a freezer, a debugger) as long as it likes: writers, openings
// and values lists wait cachewait::lockWaitNanos() (10 s unless set), polling the flock
// (lockFileWithin), and then fail with kLockFailed and the holder named in the error message.
// Look-ups never wait for a holder at rest, and wait for a writer inside a change at most
// cachewait::lookupWaitNanos() (lookUp, below). The destructor tries the lock once.
//
// Forks and descriptors. A flock lives as long as its open file description, and a mapping holds
// the description it was made through: so each view's descriptor is a ForkSafeFd, which every
// forked child exchanges at the fork for a description of its own, and each view is mapped
// through another description that never carries the lock. A parent killed while it holds the
// lock then frees it whatever its children do. No in-process mutex is inherited held: the
// per-inode mutexes, m_storageMutex and m_followMutex are made anew in a forked child
// (ORXForkSafeMutex), and a view's lock taken before a fork does not count as held after it. The
// application owns the descriptor table: before a hold takes the flock, the view checks (fstat,
// device and inode) that its number still names its file, and otherwise opens the file again by
// its path; a number it lost is never closed, locked or used again. When the path names another
// file by then, the view is detached (it cannot be locked any more), and the holder follows.
//
// What a holder checks first (lockFile, enterHeld), before it reads anything through the mapping:
// that the path still names its file (else it follows, below), that the file is at least as long
// as its view and its heap (a file cut short is damage), that m_valid is 1, that its view covers
// m_total (else it maps a larger view: another process grew the file), and that the dirty mark is
// clear (else it mends, below). Every hold also moves on the time of the next path check. The
// path costs one fstat of the descriptor per hold (ORXMemoryMappedFile::heldState): a file
// removed or replaced by a rename over its name has no link left, and the path itself is looked
// up when the file's status changed (a rename away sets its ctime) or 100 ms passed.
//
// What a writer stores, in which order. Each change runs inside a DirtyScope:
//   1. the write sequence (m_reserved, header byte 45) goes from odd to even, then a release
//      fence (beginWriting);
//   2. the dirty mark (header byte 24) goes to 1;
//   3. the change itself, a new place for everything it writes: a record is copied into a new
//      item block before an entry names it; an entry names its new item before the old item is
//      released; an entry leaves the index before its item is released; an index held by a
//      values list (m_uses above 1) is never changed in place but copied, and the copy becomes
//      the root (m_root) only once it is whole, before the old block's hold is given back
//      (replaceRoot); a file is extended (its room reserved) before m_total says so;
//   4. the dirty mark goes back to 0 (left at 1 when the change met damage: the next holder
//      checks the file);
//   5. when the lock goes, a release fence and the write sequence to the next odd value
//      (endSequence). A hold that only read finds it odd and leaves the file byte for byte.
// Compiler fences keep the stores of each step on their side; x86-64 keeps stores in order.
//
// What a look-up without the lock may see, and how it knows (getCopy, readWalk). It reads the
// sequence (readBegin) and goes on only when it is odd: no holder is writing. It then reads the
// header, the root block, the entries and the record, every link and count loaded once and
// checked against its view before it is followed, so a torn or damaged word can send it to a
// wrong place inside the view but never outside it; a view that does not cover m_total, a file
// invalidated or left dirty, sends it to the lock. It keeps what it read only when the sequence
// reads the same afterwards (readEnd); otherwise it tries again. A holder at rest (the sequence
// odd) is never waited for. When a writer is inside (the sequence even), after a few torn tries,
// or when only a hold can answer, it waits for the lock in short slices, reading again without
// it after each (through a view of the whole file when another process grew it), for at most
// its bound (lookUp); past it the look-up answers as when the record is absent, and the first
// look-up of such an episode writes one level 1 record naming the holder. That the path still
// names the file is checked without the lock as well: every 100 ms (kPathCheckNanos) one look-up
// compares what the path names (lstat) with the view's device and inode, and only a file replaced
// at the path sends look-ups to the lock, which follows. A values list instead takes a hold
// (m_uses + 1) on the index block under the lock and walks it without: a held block and its items
// never change, only the hold is given back under the lock again.
//
// What a kill leaves, and how the next holder mends it.
//   - Killed inside a change: the mark is set and the sequence even. The next holder mends the
//     file where it stands (ORXCacheMend.h: free space rebuilt from the tiling, blocks nobody
//     reaches given back, an index shift cut short finished or undone, counts recounted), checks
//     its structure (ORXCacheCheck.h), clears the mark and logs what it did at level 3. A kill
//     during the mend leaves its own mark (2), and the next mend goes by the tiling alone.
//   - Killed between steps 4 and 5: a file at rest with an even sequence. Look-ups without the
//     lock see a holder inside and take the lock, and the first hold moves the sequence on.
//   - Killed holding a values list: a hold that nobody gives back; the block and its items stay
//     allocated (a leak, never damage) until the file is made afresh.
//   - Killed while formatting a new file: the mark is set and there is no root; the next opening
//     takes it for a fresh file and formats it again (classify).
// A file that cannot be mended (damage from outside: the mend or the check fails, a change meets
// damage, the file was cut short or is invalidated) is replaced (replaceFailed), under its lock
// and only while its path still names it: the whole file is read (pread, never through the
// mapping), every intact record salvaged into a new file made beside it ("<path>.new-XXXXXX",
// through bulkLoad), a copy of the failed file kept as "<path>.damaged-<UTC time>" (the newest
// three; a private file keeps none), m_valid of the failed file set to 0 through its descriptor,
// and the new file renamed over the path, with a level 1 log record. Every process that then
// takes the lock of the failed file sees m_valid 0 or a path that names another file, and
// follows (follow): under the in-process half of the old file's lock, so that no thread of this
// process is inside it, it opens the file at the path and makes it current; a path that still
// names the old file is left alone (its lock would wait for the follower itself). Values lists keep the file they pinned. A
// replacer killed before the rename leaves the path naming a file with m_valid 0, which the next
// holder replaces in turn.
//
// Opening (openOnce) works on a view of its own under that view's lock and publishes it only once
// it proved sound: what the path holds is read, never mapped (a file that is not a cache is left
// byte for byte), a fresh one is formatted, any other validated and its growth followed. Its
// whole structure is checked (and mended, as above) only when the dirty mark is set or the file
// bears no mark of a check since the machine started (checkOpened; the mark is an extended
// attribute, ORXCacheFiles.h): within one boot the page cache is the file, and every holder of
// the lock leaves it sound or marked dirty, so a full check at every opening would only cost
// time that grows with the file. What else is checked at every opening costs the same for any
// file: the header, the heap's head, its first free block and the root block (checkCacheHead).
// After a crash or power loss the pages come back from the disk in any state, and the first
// opening of the new boot checks everything. Damage a program writes into a file from outside,
// within one boot, is met by the operations instead: every link they follow is checked against
// the view, a write that meets damage fails and leaves the file for the next holder to salvage,
// and the tool's check finds it all.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXLockWait.h"
#include "ORXCommon/ORXLog.h"
#include "ORXCommon/ORXForkSafeMutex.h"
#include "ORXCommon/ORXMutex.h"
#include "ORXCommon/ORXOutlivingThreadLocal.h"
#include "ORXCommon/ORXThreadAnnotations.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "ORXCore/ORXRefCounter.h"
#include "ORXCore/internal/ORXCacheCheck.h"
#include "ORXCore/internal/ORXCacheFileLayout.h"
#include "ORXCore/internal/ORXCacheFiles.h"
#include "ORXCore/internal/ORXCacheMend.h"
#include "ORXCore/internal/ORXCacheRecord.h"
#include "ORXCore/internal/ORXCacheResults.h"
#include "ORXCore/internal/ORXCacheWaits.h"
#include "ORXCore/internal/ORXFlatSortedArray.h"
#include "ORXCore/internal/ORXIndexHints.h"
#include "ORXCore/internal/ORXMappedMemoryManager.h"
#include "ORXCore/internal/ORXPrivateCacheFile.h"
#include "ORXCore/internal/ORXSharedMemoryManager.h"

namespace ORX {

#pragma pack(push, 1)

// The use count of an array block (m_uses) or of an item (m_refs): one word in the file,
// changed only under the file lock. A block counts as referenced while its count is above 0.
template <typename T>
struct ORXCachedItemRefCounterBase {
  T m_count;

  T count() const noexcept { return m_count; }
  void set(T value) noexcept { m_count = value; }
  // Adds one, unless the count is below 0 or at its limit (a damaged file): false, unchanged.
  [[nodiscard]] bool addRef() noexcept {
    if (m_count < 0 || m_count >= cachefile::kCountLimit) return false;
    ++m_count;
    return true;
  }
  // REQUIRES: the count is at least 0 (fatal otherwise).
  void decRef() noexcept {
    if (m_count < 0) {
      ORX::abort(cachelogic::kModule, cachelogic::kSource, cachelogic::kLineDecRefBelowZero,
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

template <typename Key, ORXCacheRecord Value, typename Memory>
class ORXCacheLogic;

// Whether a cache file is shared by every process that names it, or belongs to one process.
enum class ORXCacheFileUse { kShared, kPrivate };

// What a change made through ORXCacheLogic::modify does with the record of its key.
enum class ORXCacheChange { kKeep, kStore, kRemove };

// Safe for concurrent use by the threads of every process that maps the file, under the
// protocol above. Raw addresses into a view are valid only until the next growth.
//
// The object holds the current store (view). A lock in progress and every values list hold the
// store they started with, so an older view stays mapped while it is held.
template <typename Key, ORXCacheRecord Value, typename Memory>
class ORXCacheLogic : public virtual ORXRefCounter {
 public:
  static_assert(std::is_same_v<Key, typename Value::text_type>,
                "the index is keyed by the records' own key type");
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

    // Whether the holder of the file lock taken through this store found the file whole and
    // current (so it may touch the header, and leaves the write sequence odd when it lets go).
    // Read and written by that holder only.
    bool m_entered = false;
    // Whether every block of the view's length is allocated, so that a store through it cannot
    // meet a full disk. Only an opening of a sparse file on a full file system leaves it false;
    // changes are then refused (requireRoom). Under the file lock.
    bool m_roomReserved = true;

   protected:
    ~Storage() override = default;
  };
  using StoragePtr = boost::intrusive_ptr<Storage>;

  // Takes the file lock for one operation, and releases it when it goes. Per thread only.
  // It holds the store captured when it locked, and unlocks through that store even when a
  // growth has replaced the cache logic's current one in between.
  //
  // The analysis counts m_fileLock as held for the guard's whole scope, also when taking it
  // failed: callers test isLocked() before anything the lock guards.
  class ORX_SCOPED_CAPABILITY LockGuard : private boost::noncopyable {
   public:
    // Waits for the lock at most the process's bound of a writer (cachewait::lockWaitNanos).
    explicit LockGuard(ORXCacheLogic& owner) ORX_ACQUIRE(owner.m_fileLock)
        : LockGuard(owner, cachewait::lockWaitNanos()) {}
    // Waits at most `waitNanos` (0: tries once) for each lock it takes.
    LockGuard(ORXCacheLogic& owner, int64_t waitNanos) ORX_ACQUIRE(owner.m_fileLock)
        : m_owner(owner) {
      m_result = owner.lockFile(m_storage, true, waitNanos);
    }
    ~LockGuard() ORX_RELEASE() {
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

  // Not initialised: every operation fails until initialize() or open() returns 0.
  ORXCacheLogic(const std::string& path, uint32_t maxItemSize, uint32_t maxValuesLists,
                uint32_t maxFileSize)
      : m_path(path),
        m_maxItemSize(maxItemSize),
        m_maxValuesLists(maxValuesLists),
        m_valuesLists(0),
        m_maxFileSize(maxFileSize) {}

  // One opening attempt, without recovery: maps the file at the initial size, formats it when
  // it was never formatted, otherwise validates it and checks its structure (repairing a file
  // that a dead writer left sound). With `invalidateOnFailure` a file that fails is marked
  // invalid (m_valid 0). Returns a code of cachelogic; the file is not replaced.
  // REQUIRES: not initialised, and not yet shared with other threads.
  int initialize(bool invalidateOnFailure) ORX_EXCLUDES(m_fileLock);

  // Opens the file with recovery: a file that fails is salvaged and replaced (see the protocol
  // above) and the file then at the path is opened. Returns a code of cachelogic. REQUIRES: not
  // initialised, and not yet shared with other threads.
  int open() ORX_EXCLUDES(m_fileLock);

  bool isInitialized() const { return m_header.load(std::memory_order_acquire) != nullptr; }

  // Record operations (ORXCacheRecords.h). Keys and records are copied; nothing is kept.
  // Each takes the file lock itself.
  int insert(const Key& key, const Value& record) ORX_EXCLUDES(m_fileLock);
  int update(const Key& key, const Value& record) ORX_EXCLUDES(m_fileLock);
  int remove(const Key& key) ORX_EXCLUDES(m_fileLock);
  // A read-modify-write under one hold of the lock: `change(current, next)` is called with the
  // stored record of `key` (null when there is none; valid only during the call) and returns
  // what to do: keep the file as it is, store `next` (inserting or updating), or remove the
  // record. Returns kOk, or the code of the failed store or removal (kMissing when asked to
  // remove an absent key). `change` runs under the file lock: it must not call the cache.
  template <typename Change>
  int modify(const Key& key, Change&& change) ORX_EXCLUDES(m_fileLock);
  // Bulk work (modifyEach, bulkLoad) holds the lock for short batches, each a complete change
  // (its own dirty mark, the write sequence moved on when the lock goes), so that a look-up or a
  // write of another thread or process waits at most one batch. A batch ends once it has worked
  // kBatchNanos (steady clock) or made kBatchChanges changes, and the lock is then left free for
  // a quarter of that time (pauseBetweenBatches); its last step may run over: one
  // change of a record, or one pass over the index when a load merges records into the middle
  // of a large index (a batch then stores records for as long as that pass took, so that the
  // passes cost at most half of the load's time).
  static constexpr int64_t kBatchNanos = 4'000'000;
  static constexpr uint32_t kBatchChanges = 4096;
  // What a bulk change has done so far, handed to its control between two batches (the lock
  // not held). The changes run in ascending key order, so what is done is a prefix: every key up
  // to `last` (when `hasLast`) was dealt with, and nothing above it was touched.
  struct BulkProgress {
    uint64_t changed = 0;  // records dealt with so far (picked by modifyEach; loaded)
    uint64_t batches = 0;  // holds of the lock so far
    bool hasLast = false;
    Key last{};
  };
  // The control of a bulk change that never stops it.
  struct GoOn {
    bool operator()(const BulkProgress&) const { return true; }
  };
  // The same for a file no other thread or process knows yet (a replacement or a copy being
  // built under a name of its own): nobody waits for its lock, so the batches follow each other
  // without a pause.
  struct Alone : GoOn {};
  // modify for every record that `select(stored)` picks, in ascending key order, in batches:
  // each batch takes the lock, goes on from the key where the one before ended, and changes the
  // records it picks as modify would. After each batch but the last, `control(progress)` (the
  // lock not held) says whether to go on; when it returns false the walk ends there, the keys
  // above the last one dealt with untouched. A record another process adds or changes meanwhile
  // is picked as it is when the walk reaches its key (one added below that key is not). Returns
  // kOk, or the first failure (a key gone meanwhile, kMissing, is not one); a change that meets
  // damage, or a lock that cannot be taken, ends the walk.
  template <typename Select, typename Change, typename Control = GoOn>
  int modifyEach(Select&& select, Change&& change, Control&& control = Control())
      ORX_EXCLUDES(m_fileLock);
  // Runs `walk(find)` on one state of the index that no writer changed while it ran, without
  // a hold in the file (nothing a killed walker leaves pins the index). `find(key, hash,
  // buffer)` copies the record of `key` (whose hash() is `hash`, or kNoHash) into `buffer`
  // (resized to it, reused from call to call) and returns it, or null when there is none. The walk runs first without the lock, and again
  // when the sequence shows that a writer came in; after a few tries it runs under the lock.
  // It must start afresh at each run and may not call the cache.
  template <typename Walk>
  void readWalk(Walk&& walk) ORX_EXCLUDES(m_fileLock);
  // Merges `records` (key and record, in strictly ascending key order) into the index, records
  // of existing keys replaced, in batches (see kBatchNanos) in key order. Nothing is written
  // unless every key is in order (kUnsorted), every record fits (kTooLarge) and the file can
  // grow to hold them all (kNoRoom). The first batch makes one index block with room for every
  // key the load adds, so a load into an empty file leaves one index and the records one after
  // the other. Meanwhile other threads and processes see a prefix of the load: the records of
  // the keys up to the last batch's. After each batch but the last, `control(progress)` (the lock
  // not held) says whether to go on. A failure part way (the disk full, the lock not taken,
  // damage met) leaves the batches before it loaded and the failing batch's records not.
  template <typename Control = GoOn>
  int bulkLoad(const std::vector<std::pair<Key, const Value*>>& records,
               Control&& control = Control()) ORX_EXCLUDES(m_fileLock);
  // A private copy of the record of `key` (malloc memory that the record fills, released with free
  // by the pointer's deleter), owned by the caller; empty when there is none or on failure.
  std::shared_ptr<Value> getCopy(const Key& key) ORX_EXCLUDES(m_fileLock);
  // A pinned view of the whole index, owned by the caller; null when not initialised, when
  // the lock fails or when the maximum of live values lists is reached.
  ValuesListPtr getValuesList() ORX_EXCLUDES(m_fileLock);

  const std::string& getPath() const { return m_path; }
  uint32_t getMaxFileSize() const { return m_maxFileSize; }
  uint32_t getValuesListCount() const { return m_valuesLists.load(std::memory_order_relaxed); }
  // The current store, owned jointly with the caller: for a thread about to take the lock, and
  // for inspection (the structure check). Needs no lock of the caller's.
  StoragePtr currentStorage() const ORX_EXCLUDES(m_storageMutex) {
    ORXMutexLock guard(m_storageMutex);
    return m_published;
  }

  // The index and the heap, for the record operations and the values lists. Each REQUIRES
  // the file lock.
  //
  // The current array block with one more hold on it; `store` receives the store it was
  // reached through. Null when m_root does not name a block inside the view.
  ArrayBlock* acquireArray(StoragePtr& store) ORX_REQUIRES(m_fileLock);
  // Gives back a hold taken through `store`; the last hold frees the block and every item
  // only it named.
  void releaseArray(ArrayBlock* block, StoragePtr store) ORX_REQUIRES(m_fileLock);
  // Releases the items of a block (in the current view) whose last hold is gone, then the block.
  void dropArray(ArrayBlock* block) ORX_REQUIRES(m_fileLock);
  // The current array block, ready to change in place (copied first while a values list holds
  // it; for an insert into a full array, into a block with room for half as many keys again);
  // null when there is no room.
  ArrayBlock* prepareArrayForWrite(int mode) ORX_REQUIRES(m_fileLock);
  // A payload of `size` bytes from the heap, growing the file when the heap is full; null when
  // the file may not or cannot grow. May replace the store: callers hold addresses across it in a
  // FileRef.
  void* allocateGrowing(uint32_t size) ORX_REQUIRES(m_fileLock);
  // Grows the file to `newSize` bytes: a new store, mapped through the current one's
  // descriptor after the current view is written back, replaces it, and the heap takes the new
  // room. False (nothing changed) when the larger view cannot be made.
  bool growFile(uint64_t newSize) ORX_REQUIRES(m_fileLock);
  // Grows the file once so that blocks of `bytes` bytes in all (headers included) fit in the
  // free space it adds, for a batch of allocations that would otherwise grow it step by step.
  // Best effort: when the file may not or cannot grow that far, allocateGrowing still grows it
  // as each allocation needs. May replace the store: callers hold addresses across it in a FileRef.
  void reserveGrowing(uint64_t bytes) ORX_REQUIRES(m_fileLock);
  // Heap bytes of a block with a payload of `size` bytes, its header included.
  static constexpr uint64_t heapBytes(uint64_t size) { return (size + 7) / 8 * 8 + Heap::kUnit; }

  // Whether the file holds a private claim (ORXCacheFileUse::kPrivate). Set by createStore.
  void attachPrivateFile(std::unique_ptr<ORXPrivateCacheFile> claim) {
    m_privateFile = std::move(claim);
  }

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
  // Internal: the file was replaced (or found replaced); open the one at the path again.
  static constexpr int kReplaced = -1000;
  // Internal: a follower found the file it leaves at the path still; nothing to follow.
  static constexpr int kSameFile = -1001;
  // Openings in a row that may find their file replaced before one sticks.
  static constexpr int kOpenAttempts = 8;
  static constexpr int kSalvageLine = 600;  // the level 1 record of a replaced file
  static constexpr int kRepairLine = 610;   // the level 3 record of a repaired file
  static constexpr int kForeignLine = 620;  // the level 1 record of a file that is not a cache
  // The lines of the fatal records, one per check; fixed, since readers of the log know them.
  static constexpr int kLineRootNotHeld = 745;         // initialize: the root's hold did not count
  static constexpr int kLineInsertTooSmall = 1150;     // insert: a record below its type
  static constexpr int kLineInsertWithoutData = 1160;  // insert: a record without bytes
  static constexpr int kLineUpdateTooSmall = 1243;     // update: a record below its type
  static constexpr int kLineUpdateWithoutData = 1253;  // update: a record without bytes

  // Sets the dirty mark for the life of one change. REQUIRES: the file lock. The mark is in
  // the file, so a growth in between (a new view of the same file) changes nothing.
  // A change that met damage (damaged()) leaves the mark set, for the next holder to check.
  class DirtyScope : private boost::noncopyable {
   public:
    explicit DirtyScope(ORXCacheLogic& owner) ORX_REQUIRES(owner.m_fileLock) : m_owner(owner) {
      owner.m_damageMet = false;
      beginWriting(owner.header());
      setDirty(owner.header(), cachemark::kWriterInside);
    }
    ~DirtyScope() ORX_NO_THREAD_SAFETY_ANALYSIS {  // within the change's hold of the lock
      if (!m_owner.m_damageMet) setDirty(m_owner.header(), cachemark::kAtRest);
    }

   private:
    ORXCacheLogic& m_owner;
  };
  // The compiler keeps every store of the change on its side of the mark's.
  static void setDirty(Header* header, uint8_t value) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    header->m_lockPolicy.m_dirty = value;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }

  // Takes the lock through the current store (captured). With `followGrowth` (every operation
  // but the destructor's) it then follows a growth made by another process, moves to the file
  // at the path when this one was replaced, and repairs a file a dead writer left behind.
  //
  // These two are where m_fileLock is really taken and released, through the view in
  // `captured`, which the analysis cannot tie to m_fileLock: their bodies are not checked.
  // Each lock it takes (this file's, and the old and new files' of a follow) is waited for at
  // most `waitNanos`; past it the result is kLockFailed with the holder in the error message.
  int lockFile(StoragePtr& captured, bool followGrowth, int64_t waitNanos)
      ORX_TRY_ACQUIRE(0, m_fileLock) ORX_NO_THREAD_SAFETY_ANALYSIS;
  void unlockFile(StoragePtr& captured) ORX_RELEASE(m_fileLock) ORX_NO_THREAD_SAFETY_ANALYSIS;
  // What lockFile checks once it holds the lock of `captured`, before anything reads the
  // mapping: the path still names the file, the file is as long as its view and its heap, it
  // is valid, its view covers its heap and no writer died inside a change (else it repairs or
  // salvages). kOk, kReplaced (move to the file at the path), or a failure code.
  int enterHeld(const StoragePtr& captured) ORX_REQUIRES(m_fileLock) ORX_NO_THREAD_SAFETY_ANALYSIS;

  // The write sequence (m_reserved, header byte 45; see the protocol above), in
  // ORXCacheUnlockedRead.h. A holder's half: beginWriting before its first store (REQUIRES: the
  // file lock, held and entered), endSequence when it lets go of `held`.
  static uint32_t loadSequence(const Header* h);
  static void storeSequence(Header* h, uint32_t value);
  static void beginWriting(Header* h);
  static void endSequence(Storage& held);
  // A reader's half: the sequence before its reads (usable only when odd), and whether it is
  // still the same after them.
  static uint32_t readBegin(const Storage& view);
  static bool readEnd(const Storage& view, uint32_t begin);
  // Readers without the lock check every this often that the path still names their file, by
  // the path alone (pathStillNamesView); only when it does not do they take the lock, which
  // follows a file replaced at the path.
  static constexpr int64_t kPathCheckNanos = 100'000'000;
  static int64_t coarseNow();
  // Whether the path still names the file of `view`, looked up (one lstat, by one thread) when
  // kPathCheckNanos passed since the last look or hold; true in between.
  bool pathStillNamesView(const Storage& view);
  // What an opening finds at the path (see openOnce).
  enum class Found { kFresh, kOurs, kForeign };
  // Classifies the `size` bytes of the file at `fd`: kFresh for an empty file, one of zero bytes
  // or one a formatting killed part way left (nothing but what format() writes, with the dirty
  // mark set and no root yet); kOurs when the header holds the magic; else kForeign.
  static Found classify(int fd, uint64_t size);
  int remapIfGrown() ORX_REQUIRES(m_fileLock);
  // Maps `view` again at m_total when it is smaller (the file grew); kDamaged when m_total is
  // beyond the maximum, kNoRoom when the larger view cannot be made.
  int growView(StoragePtr& view);
  // One opening attempt; with `recover`, a failed file is replaced and kReplaced returned.
  // It locks a view of its own, which becomes the current store only once it proved sound,
  // and works on it as the holder of m_fileLock: a lock the analysis cannot tie to
  // m_fileLock, so the body is not checked. `leaving`: the store of a follower, whose
  // in-process lock it holds; kSameFile when the path names that store's file still (its lock
  // would wait for the follower itself).
  int openOnce(bool recover, bool invalidateOnFailure, int64_t waitNanos,
               const Storage* leaving = nullptr)
      ORX_EXCLUDES(m_fileLock) ORX_NO_THREAD_SAFETY_ANALYSIS;
  // Moves to the file now at the path, when `from` is still the current store.
  int follow(const StoragePtr& from, int64_t waitNanos) ORX_EXCLUDES(m_fileLock);
  void format(char* base, size_t size);
  int validate(const Header* header) const;
  // Whether every constant but m_valid is this format's.
  static bool hasOwnConstants(const Header* h) {
    return h->m_headerSize == cachefile::kHeaderSize && h->m_keySize == sizeof(Key) &&
           h->m_magic == cachefile::kMagic && h->m_valueTag == cachefile::kValueTag &&
           h->m_itemSize == sizeof(Value);
  }
  // The structure check of an opened file (`view`, locked); a file a dead writer left sound
  // gets its leaked blocks back and the dirty mark cleared. kOk or kDamaged.
  int checkAndRepair(const StoragePtr& view);
  // The checks of a file of ours an opening found at the path (`view`, locked; `fd` open on it):
  // checkAndRepair when the dirty mark is set or the file bears no mark of a check in this boot
  // (then it is marked once it passes), else only the checks whose cost does not grow with the
  // file (checkCacheHead). kOk or kDamaged.
  int checkOpened(const StoragePtr& view, int fd);
  // Replaces the failed file behind `locked` (whose lock this thread holds) when the path still
  // names it: kReplaced when it did so or someone else already had, else a failure code.
  int replaceFailed(const StoragePtr& locked, int code);
  // Writes `records` into a fresh file beside the path; `made` receives its name.
  int buildReplacement(const std::vector<std::pair<Key, const Value*>>& records, std::string& made);
  // Replaces the current store; REQUIRES the file lock (or no sharing yet: openOnce).
  void setStorage(StoragePtr storage) ORX_REQUIRES(m_fileLock) {
    Header* header = storage ? static_cast<Header*>(storage->getMemory()) : nullptr;
    // The stores replaced go after the mutex: a store's end unmaps and closes, which takes
    // locks of their own (that fork() takes too), and nothing may wait under m_storageMutex.
    StoragePtr oldPublished, oldStorage = std::move(m_storage);
    ORXMutexLock guard(m_storageMutex);
    oldPublished = std::move(m_published);
    m_published = storage;
    m_storage = std::move(storage);
    m_header.store(header, std::memory_order_release);
    m_storageGeneration.fetch_add(1, std::memory_order_release);
    guard.unlock();
  }
  // The current store as this thread last took it, without a lock or a count change while
  // the store has not been replaced since: look-ups go through here. The thread's cache keeps
  // the store it names (its view and lock mapped) until the thread next reads another cache
  // logic or a newer store, or ends.
  // With `widen`, a view that does not cover the file's heap (another process grew it) is
  // replaced, for this thread, by one that does, made without the lock.
  const StoragePtr& readerStorage(bool widen = false) const;
  static Header* headerOf(const StoragePtr& view) {
    return static_cast<Header*>(view->getMemory());
  }
  Header* header() const { return m_header.load(std::memory_order_acquire); }
  char* base() const { return reinterpret_cast<char*>(header()); }
  size_t viewSize() const ORX_REQUIRES(m_fileLock) { return m_storage->getSize(); }
  // True when [p, p + bytes) lies inside the current view.
  bool inView(const void* p, uint64_t bytes) const ORX_REQUIRES(m_fileLock) {
    const char* b = base();
    const char* c = static_cast<const char*>(p);
    return c >= b && static_cast<uint64_t>(c - b) <= viewSize() &&
           bytes <= viewSize() - static_cast<uint64_t>(c - b);
  }
  // The current array block, or null when m_root or the block's counts lead outside the view.
  ArrayBlock* rootBlock() const ORX_REQUIRES(m_fileLock);

  // Look-ups without the lock. A reader validates what it read with the write sequence
  // (readBegin) and tries this often before it takes the lock instead.
  static constexpr int kReadAttempts = 4;
  enum class ReadResult { kFound, kAbsent, kUnsure };
  // One look-up of `key` in `view` without the lock, every link and count read once and checked
  // against the view: kFound with a private copy, kAbsent, or kUnsure when this view cannot
  // answer (the file grew beyond it, was invalidated, or was left half changed) or a link leads
  // outside it. What it finds counts only once the sequence validates it.
  ReadResult readUnlocked(const Storage& view, const Key& key, std::shared_ptr<Value>& copy) const;
  // The same, the record copied into memory from `allocate(bytes)` (null: no memory), which the
  // caller owns; *found receives it.
  template <typename Allocate>
  ReadResult readUnlockedWith(const Storage& view, const Key& key, uint64_t hash, Allocate&& allocate,
                              Value** found) const;
  // The record of `key` in the current index copied into `buffer` (readWalk's find under the
  // lock), or null.
  const Value* findLockedInto(const Key& key, std::vector<char>& buffer) ORX_REQUIRES(m_fileLock);
  // modify's work under the lock.
  template <typename Change>
  int modifyLocked(const Key& key, Change&& change) ORX_REQUIRES(m_fileLock);
  // The look-up under the lock, for what a read without it could not settle.
  std::shared_ptr<Value> getCopyLocked(const Key& key) ORX_REQUIRES(m_fileLock);
  // A look-up's way to its answer: `unlocked(view, seen)` (true when it answered; `seen` the
  // write sequence it read) on the view of this thread while the path names its file, and when
  // it cannot answer, `locked()` under the lock. The lock is never waited for while the sequence
  // says no writer is inside: the wait is for a writer inside a change (or for a hold that must
  // follow the file), in slices of kLookupSliceNanos with `unlocked` tried again after each, and
  // for at most cachewait::lookupWaitNanos(). False when it gave up: then the look-up answers as
  // when the record is absent, and the first look-up that gives up in an episode writes one
  // level 1 record naming the holder (noteLookupStall).
  template <typename Unlocked, typename Locked>
  bool lookUp(Unlocked&& unlocked, Locked&& locked) ORX_EXCLUDES(m_fileLock);
  static constexpr int64_t kLookupSliceNanos = 2'000'000;
  static constexpr int kLookupWaitLine = 630;  // the level 1 record of look-ups that gave up
  // An episode of look-ups that give up is named by the write sequence they found (stallKey);
  // it ends with the next look-up that answers.
  static uint64_t stallKey(uint32_t sequence) { return (uint64_t{1} << 32) | sequence; }
  void noteLookupStall(const StoragePtr& view, uint32_t seen, int64_t bound);
  void endLookupStall() {
    if (m_lookupStall.load(std::memory_order_relaxed) != 0)
      m_lookupStall.store(0, std::memory_order_relaxed);
  }
  // A private copy (one allocation with the pointer's count, allocateShared) of the record `at`
  // bytes into the `size` bytes from `base`, its count word as stored or 0; empty when the record
  // does not lie wholly inside them, is below the nominal size or claims more than `maxBytes`.
  // Its size is read once and the copy must claim as much, so a record that changes meanwhile
  // cannot lead the copy outside.
  static std::shared_ptr<Value> copyRecordAt(const char* base, uint64_t size, int64_t at,
                                             uint64_t maxBytes, bool withCount);
  // `bytes` of uninitialised memory, max_align_t-aligned, in one allocation with the count of the
  // pointer that `owner` receives; null when there is no memory.
  static void* allocateShared(size_t bytes, std::shared_ptr<void>& owner) noexcept;
  // The same into memory from `allocate(bytes)` (null: no memory), which the caller owns (also
  // when the copy is refused).
  template <typename Allocate>
  static Value* copyRecordWith(const char* base, uint64_t size, int64_t at, uint64_t maxBytes,
                               bool withCount, Allocate&& allocate);
  // The item an entry names, or null when it does not lie inside the view.
  Value* itemOf(const Entry& entry) const ORX_REQUIRES(m_fileLock);
  // Drops one array block's reference to `item`, freeing it with the last one; a count or
  // block that another process damaged is noted (damaged()). REQUIRES: the file lock; `item`
  // in the current view.
  void releaseItem(Value* item) ORX_REQUIRES(m_fileLock) {
    if (!refCounterOf(item)->isReferenced()) {
      damaged("an item's reference count is below 1");
      return;
    }
    refCounterOf(item)->decRef();
    if (!refCounterOf(item)->isReferenced()) freeBlock(item);
  }
  // Gives a block back to the heap, noting a block the heap never handed out (damaged()).
  void freeBlock(const void* payload) ORX_REQUIRES(m_fileLock) {
    if (!header()->m_heap.tryDeallocate(payload)) damaged("a block to free is not a heap block");
  }
  // Notes damage that another process made and this change met: the change fails with
  // kDamaged, and the dirty mark stays set (DirtyScope), so the next holder of the lock checks
  // the file and salvages it. Returns kDamaged. REQUIRES: the file lock.
  int damaged(const char* what) ORX_REQUIRES(m_fileLock) {
    setErrorMessage("cache '%s' is damaged: %s", m_path.c_str(), what);
    m_damageMet = true;
    beginWriting(header());
    setDirty(header(), cachemark::kWriterInside);
    return cachelogic::kDamaged;
  }
  // kOk when a change may store through the current view: every block of its length is
  // allocated (tried again each time until it is), else kNoRoom with the reason, and nothing is
  // written. A look-up needs no blocks: reading a hole stores nothing.
  int requireRoom() ORX_REQUIRES(m_fileLock) {
    if (m_storage->m_roomReserved) return cachelogic::kOk;
    if (m_storage->reserveMapped() != 0) {
      const std::string reason = getErrorMessage();
      setErrorMessage(
          "cache '%s' takes no changes while its file system has no room for its "
          "holes: %s",
          m_path.c_str(), reason.c_str());
      return cachelogic::kNoRoom;
    }
    m_storage->m_roomReserved = true;
    return cachelogic::kOk;
  }
  // kDamaged when the change met damage, else `code`.
  int damagedOr(int code) const ORX_REQUIRES(m_fileLock) {
    return m_damageMet ? cachelogic::kDamaged : code;
  }
  // Makes `fresh` (built with m_uses 0, its items already counting it unless `itemsMoved`) the
  // current block in place of `old`, and gives back the root's hold on `old`; with
  // `itemsMoved` the items pass from `old` to `fresh` with their counts, and `old` only goes.
  void replaceRoot(ArrayBlock* fresh, ArrayBlock* old, bool itemsMoved) ORX_REQUIRES(m_fileLock);
  // Copies `record`'s bytes (getRawData, told of the stored record it replaces) into a new
  // item block with one reference: kOk with the block in *stored, or kTooLarge or kNoRoom. A
  // record below the nominal item size or without bytes is a broken invariant: the fatal
  // record at `sizeLine` or `dataLine` of `operation`. May grow the file (callers hold addresses in
  // a FileRef). REQUIRES: the file lock.
  int storeRecord(const Value& record, const Value* replaced, int sizeLine, int dataLine,
                  const char* operation, Value** stored) ORX_REQUIRES(m_fileLock);
  // Finds `key` in the current index and readies the index for an update or a removal (`mode`):
  // kOk with the block to change and the key's entry index, else kDamaged, kMissing or kNoRoom.
  // The change begins (`dirty` set) once the key is found. REQUIRES: the file lock.
  int prepareEntryForWrite(const Key& key, int mode, ArrayBlock** block, uint32_t* index,
                           std::optional<DirtyScope>& dirty) ORX_REQUIRES(m_fileLock);
  // The record operations without their lock. Each REQUIRES the file lock.
  int insertLocked(const Key& key, const Value& record) ORX_REQUIRES(m_fileLock);
  int updateLocked(const Key& key, const Value& record) ORX_REQUIRES(m_fileLock);
  int removeLocked(const Key& key) ORX_REQUIRES(m_fileLock);
  // One batch of modifyEach from past `progress.last`; *finished when it reached the end of the
  // index.
  template <typename Select, typename Change>
  int modifyBatch(Select& select, Change& change, BulkProgress& progress, bool* finished)
      ORX_REQUIRES(m_fileLock);
  // One batch of bulkLoad over records [*next, end): *next moves past what it loaded. The first
  // batch (`first`) checks the room and makes the index block for the whole load. `mergeNanos`
  // is the time the last pass over the index took.
  int loadBatch(const std::vector<std::pair<Key, const Value*>>& records, size_t* next, bool first,
                int64_t* mergeNanos) ORX_REQUIRES(m_fileLock);
  // Stores records from *next on (until `itemDeadline`, or a cap) and merges them into a new
  // index block of `slots` entries (at least the merged count), which becomes the root; *next
  // moves past them and *mergeNanos receives the time the merge pass took. REQUIRES: a change
  // begun (DirtyScope).
  int mergeRecords(const std::vector<std::pair<Key, const Value*>>& records, size_t* next,
                   int64_t itemDeadline, uint64_t slots, int64_t* mergeNanos)
      ORX_REQUIRES(m_fileLock);
  // Between two batches of bulk work that held the lock for `heldNanos`: leaves the lock free a
  // while (a quarter of the hold, from 0.2 to 2 ms), so that a thread or process that waits for
  // it gets it. A released lock is not handed over to a waiter: without the pause the bulk work
  // would take it again before a woken waiter runs, batch after batch.
  static void pauseBetweenBatches(int64_t heldNanos) {
    const int64_t pause = std::clamp<int64_t>(heldNanos / 4, 200'000, 2'000'000);
    std::this_thread::sleep_for(std::chrono::nanoseconds(pause));
  }
  // The entry of `key` among the `count` entries from `first`, which need not be the current
  // index's (a values list's, or one read without the lock), or null; an order found broken at
  // the key counts as no entry. First through this thread's hints for the array at `first`
  // (ORXIndexHints): a look-up in a large index that stays put then reads one entry instead of
  // a dozen. `hash` is key.hash() when the caller has it already, else kNoHash.
  static constexpr uint64_t kNoHash = 0;
  static const Entry* findEntry(const Entry* first, uint32_t count, const Key& key,
                                uint64_t hash = kNoHash);
  // One load of a value that a writer may change meanwhile: the compiler may not load it again.
  template <typename T>
  static T readOnce(const void* p);
  // The offset from `base` of what the link at `link` (in the same view) names, its stored word
  // read once; -1 for a null link.
  template <typename Link>
  static int64_t linkTarget(const char* base, const Link& link);
  // A place in the file held across a call that may grow it: the offset of the place, resolved
  // against the current view at every use, so that code which may grow the file cannot keep
  // a stale address by construction. Valid while the file lock is held (the file at the path
  // does not change under it). One thread.
  template <typename T>
  class FileRef {
   public:
    FileRef(const ORXCacheLogic& owner, T* p)
        : m_owner(owner), m_offset(p == nullptr ? -1 : reinterpret_cast<char*>(p) - owner.base()) {}
    T* get() const {
      return m_offset < 0 ? nullptr : reinterpret_cast<T*>(m_owner.base() + m_offset);
    }
    T* operator->() const { return get(); }
    explicit operator bool() const { return m_offset >= 0; }

   private:
    const ORXCacheLogic& m_owner;
    int64_t m_offset;
  };
  template <typename T>
  FileRef<T> refTo(T* p) const ORX_REQUIRES(m_fileLock) {
    return FileRef<T>(*this, p);
  }
  // Moves `p`, an address in the view of `from` (a values list's view, say), to the same byte in
  // the current view.
  template <typename T>
  T* rebase(T* p, const Storage* from) const ORX_REQUIRES(m_fileLock) {
    if (p == nullptr || from == m_storage.get()) return p;
    const char* fromBase = static_cast<const char*>(from->getMemory());
    return reinterpret_cast<T*>(base() + (reinterpret_cast<char*>(p) - fromBase));
  }
  [[noreturn]] static void fatal(int line, const char* operation) {
    std::string name = std::string(Names::kPrefix) + operation;
    ORX::abort(cachelogic::kModule, cachelogic::kSource, line, name.c_str(), name.c_str());
  }

  // The file lock of this process's operations, as the analysis names it: held from
  // lockFile's success to unlockFile, taken through the current store's file lock.
  [[no_unique_address]] ORXLockName m_fileLock;
  // Whether the change in progress met damage (damaged()); read by DirtyScope.
  bool m_damageMet ORX_GUARDED_BY(m_fileLock) = false;
  // Changed only under the file lock (and m_storageMutex), or in an opening before sharing.
  // Atomic, since isInitialized() and header() read it without either lock.
  std::atomic<Header*> m_header{nullptr};
  // The current store, twice: for the holder of the file lock, and for threads that have not
  // taken it yet (currentStorage, which lockFile reads before it holds the lock). setStorage
  // changes both at once, holding both locks, so they always name the same store.
  StoragePtr m_storage ORX_GUARDED_BY(m_fileLock);
  StoragePtr m_published ORX_GUARDED_BY(m_storageMutex);
  std::string m_path;
  uint32_t m_maxItemSize;
  uint32_t m_maxValuesLists;
  std::atomic<uint32_t> m_valuesLists;  // changed under the file lock; tested without it
  uint32_t m_maxFileSize;
  // This object among all cache logics of the process, and how often its store was replaced:
  // together they tell a thread whether the store it cached for reads is still the current one.
  const uint64_t m_identity = nextIdentity();
  std::atomic<uint64_t> m_storageGeneration{0};
  static uint64_t nextIdentity() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  // Held for a pointer copy only, yet a forked child makes it anew (a thread of the parent may
  // have held it at the fork): what it guards is a pointer and counts that may only run high.
  mutable ORXForkSafeMutex m_storageMutex;
  // Keeps apart the threads of this process that move to a replaced file at the same time
  // (follow); it guards no member. Its holder may wait for another process: made anew in a
  // forked child.
  ORXForkSafeMutex m_followMutex;
  // When look-ups without the lock next check the path (coarseNow()); moved on by every hold.
  std::atomic<int64_t> m_nextPathCheck{0};
  // The episode of look-ups that gave up (stallKey of the sequence they found), 0 when none.
  std::atomic<uint64_t> m_lookupStall{0};
  std::unique_ptr<ORXPrivateCacheFile> m_privateFile;
};

// Makes and opens a cache logic over `path`, owned by the caller; null when the file cannot be
// opened. Without `noRecovery`, a file that fails its opening is salvaged into a new file that
// replaces it (see the protocol above), which is then opened.
//
// With ORXCacheFileUse::kPrivate the file belongs to this process ("<base>.private.XXXXXX",
// ORXPrivateCacheFile::reserveName): the cache logic claims it for its lifetime, removes stale
// files of the same base that no live process claims, and deletes its own file when its last
// holder goes (also when opening fails).
template <typename Logic>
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
  const int code = noRecovery ? logic->initialize(false) : logic->open();
  return code == 0 ? logic : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Implementation.

template <typename K, ORXCacheRecord V, typename M>
ORXCacheLogic<K, V, M>::~ORXCacheLogic() {
  if (header() != nullptr) {
    // Waits for this process's operations only, through the in-process half of the lock: no
    // other process, and no descriptor the application took, can keep a drop from finishing.
    if (const StoragePtr current = currentStorage()) {
      current->lockThreads();
      current->unlockThreads();
    }
  }
  if (m_privateFile) m_privateFile->remove();
}

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::lockFile(StoragePtr& captured, bool followGrowth, int64_t waitNanos) {
  using namespace cachelogic;
  for (int hop = 0;; ++hop) {
    captured = currentStorage();
    if (!captured) {
      setErrorMessage("cache '%s' is not open", m_path.c_str());
      return kLockFailed;
    }
    if (const int rc = ORXCacheFileLockPolicy::lock(*captured, waitNanos); rc != 0) {
      // A view whose file nothing can lock any more (the application took its descriptor and
      // the path names another file): the file at the path is the cache now.
      if (rc != ESTALE || !followGrowth) {
        captured.reset();
        return kLockFailed;
      }
      const StoragePtr from = std::move(captured);
      if (hop + 1 >= kOpenAttempts) {
        setErrorMessage("cache '%s' keeps being replaced; giving up", m_path.c_str());
        return kLockFailed;
      }
      if (const int r = follow(from, waitNanos); r != kOk) return r;
      continue;
    }
    // The destructor's hold only waits for this process's operations: it reads nothing.
    if (!followGrowth) return 0;
    int r = enterHeld(captured);
    if (r == kOk) {
      m_nextPathCheck.store(coarseNow() + kPathCheckNanos, std::memory_order_relaxed);
      return 0;
    }
    const StoragePtr from = captured;
    unlockFile(captured);
    if (r != kReplaced) return r == kNoRoom ? kLockFailed : r;
    if (hop + 1 >= kOpenAttempts) {
      setErrorMessage("cache '%s' keeps being replaced; giving up", m_path.c_str());
      return kLockFailed;
    }
    r = follow(from, waitNanos);
    if (r != kOk) return r;
  }
}

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::enterHeld(const StoragePtr& captured) {
  using namespace cachelogic;
  // Another thread moved to a newer file while this one waited for the lock of the old one. (A
  // newer view of the same file, made by a growth meanwhile, is the same lock: go on with it.)
  if (captured != m_storage && captured->fileId() != m_storage->fileId()) return kReplaced;
  // Before anything touches the mapping: a file no longer at the path takes no more writes,
  // and one cut short (its pages past the end would fault) is damage.
  ORXMemoryMappedFile::FileState state;
  if (captured->heldState(state) != 0) return kLockFailed;
  if (!state.atPath) return kReplaced;
  if (state.size < sizeof(Header) || state.size < captured->getSize()) {
    setErrorMessage("cache '%s' was cut short to %llu bytes under a view of %zu", m_path.c_str(),
                    static_cast<unsigned long long>(state.size), captured->getSize());
    return replaceFailed(captured, kDamaged);
  }
  captured->m_entered = true;
  // The common case: the file is current, its view covers its heap and no writer died inside.
  const Header* h = header();
  if (h->m_valid == 0) {
    // Invalidated, yet still at the path: its replacer died before the rename.
    setErrorMessage("cache '%s' was invalidated", m_path.c_str());
    return replaceFailed(captured, kInvalidated);
  }
  if (h->m_heap.m_total > state.size) {
    setErrorMessage("cache '%s' was cut short to %llu bytes; its heap has %u", m_path.c_str(),
                    static_cast<unsigned long long>(state.size), h->m_heap.m_total);
    return replaceFailed(captured, kDamaged);
  }
  int r = remapIfGrown();
  if (r == kOk && header()->m_lockPolicy.m_dirty == 0) return kOk;
  if (r == kOk || r == kDamaged) r = checkAndRepair(m_storage);
  if (r == kDamaged) r = replaceFailed(captured, r);
  return r;
}

template <typename K, ORXCacheRecord V, typename M>
void ORXCacheLogic<K, V, M>::unlockFile(StoragePtr& captured) {
  if (captured) {
    endSequence(*captured);
    ORXCacheFileLockPolicy::unlock(*captured);
  }
  captured.reset();
}

}  // namespace ORX

#include "ORXCore/internal/ORXCacheIndex.h"
#include "ORXCore/internal/ORXCacheOpening.h"
#include "ORXCore/internal/ORXCacheRecords.h"
#include "ORXCore/internal/ORXCacheUnlockedRead.h"
#include "ORXCore/internal/ORXCacheViews.h"
