// Opening a cache file and mending or replacing one that fails: what the path holds
// (classify), formatting a fresh file, validating a file of ours and checking its structure
// (checkAndRepair), replacing a failed file by a salvaged one (replaceFailed) and moving to the
// file now at the path (follow).
// Included by ORXCacheLogic.h; not meant to be included on its own.
#pragma once

namespace ORX {

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::follow(const StoragePtr& from, int64_t waitNanos) {
  ORXMutexLock guard(m_followMutex);
  if (currentStorage() != from) return cachelogic::kOk;  // another thread moved already
  // Under the in-process half of the old file's lock, so that no thread of this process is
  // inside a hold of the old file (working through m_storage) while m_storage moves on. Other
  // processes do not matter here, and the old file's flock may be out of reach (a view whose
  // descriptor the application took). Locks are taken old file first, so two followers cannot
  // wait for each other; the file at the path is never the old one (kSameFile), so the opening
  // never waits for this thread.
  StoragePtr old = from;
  old->lockThreads();
  struct Unlock {
    StoragePtr& held;
    ~Unlock() { held->unlockThreads(); }
  } unlock{old};
  if (currentStorage() != from) return cachelogic::kOk;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    const int code = openOnce(true, false, waitNanos, old.get());
    if (code == kSameFile) return cachelogic::kOk;
    if (code != kReplaced) return code == cachelogic::kOk ? code : cachelogic::kLockFailed;
  }
  setErrorMessage("cache '%s' keeps being replaced; giving up", m_path.c_str());
  return cachelogic::kLockFailed;
}

template <typename K, ORXCacheRecord V, typename M>
void ORXCacheLogic<K, V, M>::format(char* base, size_t size) {
  auto* h = reinterpret_cast<Header*>(base);
  // A formatting cut short leaves the mark set and no root: such a file is never taken for a
  // sound one, and the next opening formats it again (classify). Every store lies in the first
  // 64 bytes or in the root block at the end.
  setDirty(h, 1);
  new (base) Heap(static_cast<uint32_t>(size), cachefile::kHeaderSize);
  h->m_root = nullptr;
  h->m_magic = cachefile::kMagic;
  h->m_headerSize = cachefile::kHeaderSize;
  h->m_keySize = sizeof(K);
  h->m_valid = cachefile::kValid;
  h->m_valueTag = cachefile::kValueTag;
  h->m_itemSize = sizeof(V);
  // The write sequence, inside the formatter's hold: the hold's end makes it kReserved (1).
  storeSequence(h, cachefile::kReserved - 1);
  ArrayBlock* block = ArrayBlock::initialize(h->m_heap.allocate(ArrayBlock::kFreshBytes));
  block->m_uses = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  h->m_root = block;
  setDirty(h, 0);
}

template <typename K, ORXCacheRecord V, typename M>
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

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::checkAndRepair(const StoragePtr& view) {
  Header* h = headerOf(view);
  char* b = reinterpret_cast<char*>(h);
  const bool dirty = h->m_lockPolicy.m_dirty != cachemark::kAtRest;
  const size_t size = std::min<size_t>(view->getSize(), h->m_heap.m_total);
  // A writer (or a mend) died inside a change: under the lock nobody else is inside one, so
  // the file is mended where it stands, from what its index reaches, and then checked.
  ORXCacheMendReport mend;
  if (dirty) {
    beginWriting(h);
    mend = mendCacheFile<V>(b, size, m_maxItemSize);
  }
  if (!mend.ok()) {
    setErrorMessage("cache '%s' is damaged: %s", m_path.c_str(), mend.problem.c_str());
    return cachelogic::kDamaged;
  }
  ORXCacheCheckOptions options;
  options.reportLeaks = false;
  options.tolerateIndexCopies = true;
  options.maxFileSize = m_maxFileSize;
  ORXCacheCheckReport report = checkCacheFile<V>(b, size, options);
  if (!report.ok()) {
    setErrorMessage("cache '%s' is damaged: %s", m_path.c_str(), report.problems.front().c_str());
    return cachelogic::kDamaged;
  }
  if (!dirty) return cachelogic::kOk;
  setDirty(h, cachemark::kAtRest);
  Log2(cachelogic::kModule, cachelogic::kSource, kRepairLine,
       (std::string(Names::kPrefix) + "checkAndRepair").c_str(),
       (std::string(Names::kPrefix) + "checkAndRepair").c_str())
      .put(3,
           "Cache %s: a writer died inside a change; mended in place: %u index entries dropped, "
           "%u reference counts recounted, %u leaked blocks (%llu bytes) reclaimed, m_used "
           "%u -> %u\n",
           m_path.c_str(), mend.entriesDropped, mend.refsFixed + mend.rootUsesFixed,
           mend.blocksFreed, static_cast<unsigned long long>(mend.bytesFreed), mend.usedBefore,
           mend.usedAfter);
  return cachelogic::kOk;
}

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::checkOpened(const StoragePtr& view, int fd) {
  const Header* h = headerOf(view);
  if (h->m_lockPolicy.m_dirty == cachemark::kAtRest && checkedInThisBoot(fd)) {
    const std::vector<std::string> problems = checkCacheHead<V>(h, view->getSize(), m_maxFileSize);
    if (problems.empty()) return cachelogic::kOk;
    setErrorMessage("cache '%s' is damaged: %s", m_path.c_str(), problems.front().c_str());
    return cachelogic::kDamaged;
  }
  const int code = checkAndRepair(view);
  if (code == cachelogic::kOk) markCheckedInThisBoot(fd);
  return code;
}

template <typename K, ORXCacheRecord V, typename M>
typename ORXCacheLogic<K, V, M>::Found ORXCacheLogic<K, V, M>::classify(int fd, uint64_t size) {
  if (size == 0) return Found::kFresh;
  // Read, not mapped: nothing of a file that may not be ours is mapped, let alone extended.
  alignas(8) char raw[sizeof(Header)] = {};
  const Header& h = *reinterpret_cast<const Header*>(raw);
  const size_t head = static_cast<size_t>(std::min<uint64_t>(size, sizeof raw));
  if (::pread(fd, raw, head, 0) != static_cast<ssize_t>(head)) return Found::kForeign;
  // A formatting killed part way stored only into the first 64 bytes (the header and the first
  // free block's header) and into the root block at the end of a file of whole pages, at least
  // the initial size, and set the dirty mark first and the root last; a file of ours has a root
  // from then on.
  const size_t page = ORXMemoryMappedFile::getMemoryPageSize();
  const uint64_t tail = Heap::kUnit + ArrayBlock::kFreshBytes;
  const bool partFormatted = size >= cachefile::initialSize(page) && size % page == 0 &&
                             h.m_lockPolicy.m_dirty == 1 &&
                             (h.m_magic == 0 || h.m_magic == cachefile::kMagic) &&
                             (h.m_root.isNull() || readOnce<int32_t>(&h.m_root) == 0);
  if (!partFormatted && cachefile::holdsMagic(raw, head)) return Found::kOurs;
  // All of it zero, or, after a formatting cut short, all but the formatting's own bytes.
  if (partFormatted) return isZeroRange(fd, 64, size - tail) ? Found::kFresh : Found::kForeign;
  return isZeroRange(fd, 0, size) ? Found::kFresh : Found::kForeign;
}

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::openOnce(bool recover, bool invalidateOnFailure, int64_t waitNanos,
                                     const Storage* leaving) {
  using namespace cachelogic;
  StoragePtr locked(new Storage(m_path));
  if (locked->open() != 0) return kMapFailed;
  if (leaving != nullptr && locked->fileId() == leaving->fileId()) return kSameFile;
  // A lock that cannot be taken leaves the file alone: nothing may be written without it.
  if (ORXCacheFileLockPolicy::lock(*locked, waitNanos) != 0) return kLockFailed;
  struct Unlock {
    StoragePtr& locked;
    ~Unlock() {
      endSequence(*locked);
      ORXCacheFileLockPolicy::unlock(*locked);
    }
  } unlock{locked};

  // What is at the path decides what may be written to it, before anything is: a file that is
  // not a cache (and not one whose formatting was cut short) is left byte for byte.
  ORXMemoryMappedFile::FileState state;
  if (locked->state(state) != 0) return kMapFailed;
  if (!state.atPath) return kReplaced;
  const Found found = classify(locked->descriptor(), state.size);
  if (found == Found::kForeign) {
    setErrorMessage(
        "'%s' is not a SID cache file (%llu bytes without its magic number); it is "
        "left as it is",
        m_path.c_str(), static_cast<unsigned long long>(state.size));
    const std::string function = std::string(Names::kPrefix) + "initialize";
    Log2(kModule, kSource, kForeignLine, function.c_str(), function.c_str())
        .put(1, "Cache %s not opened: %s\n", m_path.c_str(), getErrorMessage());
    return kBadMagic;
  }
  // A fresh file is extended (its room reserved first) to at least the initial size and to whole
  // pages, so that its heap ends on a whole unit; any other is mapped as long as it is.
  const uint64_t freshSize =
      cachefile::formattedSize(state.size, ORXMemoryMappedFile::getMemoryPageSize());
  if (found == Found::kFresh && freshSize > m_maxFileSize) {
    setErrorMessage("'%s' holds %llu zero bytes, more than a cache may", m_path.c_str(),
                    static_cast<unsigned long long>(state.size));
    return kMapFailed;
  }
  const size_t size = found == Found::kFresh ? static_cast<size_t>(freshSize) : state.size;
  bool mapped = false;
  for (int attempt = 0; attempt < ORXMappedMemoryManager::kMapAttempts && !mapped; ++attempt) {
    mapped = locked->mapOpened(size, found == Found::kFresh) != nullptr;
    if (!mapped) schedYield();
  }
  if (!mapped) return kMapFailed;
  locked->m_entered = true;
  // A file of ours may have holes (a sparse copy): their blocks are allocated now, or, on a full
  // file system, the file opens for look-ups and every change is refused until they can be.
  if (found != Found::kFresh && locked->reserveMapped() != 0) locked->m_roomReserved = false;

  StoragePtr view = locked;
  int code = kOk;
  if (found == Found::kFresh) {
    std::memset(view->getMemory(), 0, std::min<size_t>(view->getSize(), 64));
    std::memset(static_cast<char*>(view->getMemory()) + view->getSize() -
                    (Heap::kUnit + ArrayBlock::kFreshBytes),
                0, Heap::kUnit + ArrayBlock::kFreshBytes);
    format(static_cast<char*>(view->getMemory()), view->getSize());
    markCheckedInThisBoot(locked->descriptor());
  } else {
    // The header first, then the size it claims (followed only when within the maximum and the
    // file), then every link and count the operations will follow.
    code = validate(headerOf(view));
    if (code != kOk)
      setErrorMessage("cache '%s' failed validation with code %d", m_path.c_str(), code);
    if (code == kOk && headerOf(view)->m_heap.m_total > state.size) {
      setErrorMessage("cache '%s' was cut short to %llu bytes; its heap has %u", m_path.c_str(),
                      static_cast<unsigned long long>(state.size), headerOf(view)->m_heap.m_total);
      code = kDamaged;
    }
    if (code == kOk) code = growView(view);
    if (code == kNoRoom) code = kMapFailed;
    if (code == kOk) code = checkOpened(view, locked->descriptor());
  }
  if (code == kOk) {
    setStorage(view);
    StoragePtr held;
    ArrayBlock* root = acquireArray(held);
    if (root == nullptr || root->m_uses <= 1) fatal(kLineRootNotHeld, "initialize");
    refCounterOf(root)->decRef();
    m_storage->syncMemory();
    m_nextPathCheck.store(coarseNow() + kPathCheckNanos, std::memory_order_relaxed);
    return kOk;
  }
  if (invalidateOnFailure) headerOf(view)->m_valid = 0;
  if (!recover || code == kMapFailed) return code;
  return replaceFailed(locked, code);
}

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::initialize(bool invalidateOnFailure) {
  return openOnce(false, invalidateOnFailure, cachewait::lockWaitNanos());
}

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::open() {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    const int code = openOnce(true, false, cachewait::lockWaitNanos());
    if (code != kReplaced) return code;
  }
  setErrorMessage("cache '%s' keeps being replaced; giving up", m_path.c_str());
  return cachelogic::kLockFailed;
}

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::replaceFailed(const StoragePtr& locked, int code) {
  using namespace cachelogic;
  // Under the lock of the failed file, and only while the path names it: every process that
  // replaces a file holds its lock, so two cannot both replace it, and a file made at the path
  // by someone else is never touched.
  if (!locked->isFileAt(m_path)) return kReplaced;
  const std::string reason = getErrorMessage();
  // The whole file as it is, whatever its header claims: read, not mapped, so a file cut
  // short under the mapping is a short read, and the copy kept aside holds every byte of it
  // and nothing more.
  std::string whole;
  if (readWholeFile(locked->descriptor(), m_path, whole) != 0) return kMapFailed;
  const char* bytes = whole.data();
  alignas(8) char head[sizeof(Header)] = {};
  std::memcpy(head, bytes, std::min(whole.size(), sizeof head));
  // A file of ours, however damaged or invalidated, is salvaged; one with another format's
  // constants is only kept aside.
  const bool ours =
      whole.size() >= sizeof(Header) && hasOwnConstants(reinterpret_cast<const Header*>(head));
  ORXCacheSalvage salvage;
  if (ours) salvage = salvageCacheFile<V>(bytes, whole.size(), m_maxItemSize);
  std::vector<std::pair<K, const V*>> records;
  for (const std::string& record : salvage.records) {
    const V* item = reinterpret_cast<const V*>(record.data());
    records.emplace_back(item->m_keySid, item);
  }
  std::string aside;
  if (!m_privateFile) {
    if (int rc = keepDamagedCopy(m_path, bytes, whole.size(), 3, aside); rc != 0) return kNoRoom;
  }
  std::string made;
  if (int rc = buildReplacement(records, made); rc != kOk) return rc;
  // Processes that map the failed file leave it at their next lock, before the rename makes
  // the new file the one they find at the path.
  // Written through the descriptor, which reaches the bytes every view maps (one page cache)
  // also when the file was cut short below the field.
  const uint32_t invalid = 0;
  if (::pwrite(locked->descriptor(), &invalid, sizeof invalid, cachefile::kValidOffset) !=
      static_cast<ssize_t>(sizeof invalid)) {
    discardReplacementFile(made);
    setSystemError(errno, "invalidate", m_path.c_str());
    return kNoRoom;
  }
  // A private file's replacement is claimed before it bears the private name, so no other
  // process's sweep can take it for a stale one in between.
  if ((m_privateFile ? m_privateFile->replaceWith(made) : moveReplacementIntoPlace(made, m_path)) !=
      0)
    return kNoRoom;
  const std::string function = std::string(Names::kPrefix) + "replaceFailed";
  Log2(kModule, kSource, kSalvageLine, function.c_str(), function.c_str())
      .put(1,
           "Cache %s failed (code %d: %s); replaced by a new file with %zu records kept and "
           "%u lost%s%s\n",
           m_path.c_str(), code, reason.c_str(), records.size(),
           salvage.entries > records.size()
               ? salvage.entries - static_cast<uint32_t>(records.size())
               : 0u,
           aside.empty() ? "" : "; the failed file is kept as ", aside.c_str());
  return kReplaced;
}

template <typename K, ORXCacheRecord V, typename M>
int ORXCacheLogic<K, V, M>::buildReplacement(const std::vector<std::pair<K, const V*>>& records,
                                             std::string& made) {
  using namespace cachelogic;
  if (makeReplacementFile(m_path, made) != 0) return kNoRoom;
  int code;
  {
    boost::intrusive_ptr<ORXCacheLogic> fresh(
        new ORXCacheLogic(made, m_maxItemSize, m_maxValuesLists, m_maxFileSize));
    code = fresh->initialize(false);
    if (code == kOk && !records.empty()) code = fresh->bulkLoad(records, Alone());
  }
  if (code != kOk) discardReplacementFile(made);
  return code;
}

}  // namespace ORX
