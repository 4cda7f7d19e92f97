// orxlocal sid resolve, show, dump, check, stats and backup: they read the file mapped read-only
// under its shared lock (ORXCacheReadView) and never create, extend, format, invalidate, replace
// or write it, nor any other. They cost what they read: resolve and show follow the index to the
// records they need, and the walks of dump and stats let go of the pages behind them, so memory
// does not grow with the file. An absent file, or one that cannot be read, exits 2; one that is
// not a sound cache exits 1.
//
// The shared lock keeps every writer of the host out, so it is held only for work bounded by the
// file (the reads and the checks), never while output waits on its consumer (a pager that stops
// reading, a stalled pipe, a slow disk): the commands that write the file's contents out (dump,
// backup) first take a private copy of the state the lock holds (Snapshot::letGo) and give the
// lock back; the others let go of it before they print.
//
// A file left with the dirty mark set (a writer died inside a change; the next write mends it)
// is copied into memory, mended there as the next writer would mend it, and read as mended: the
// rare case, so the copy is acceptable. check tells it as a finding of its own, not as damage.
//
// check runs the full structure check (the heap, the order of the index, every item's size and
// key, every m_refs and m_uses against the holders it can count). Values lists of running
// processes hold array blocks this tool cannot count; they are accepted as long as their counts
// are consistent, and leaked blocks are told in numbers, not as damage: the next holder of the
// lock repairs them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "Commands.h"
#include "Json.h"
#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXLog.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "ORXCore/internal/ORXCacheFiles.h"
#include "ORXCore/internal/ORXCacheWaits.h"
#include "ORXCore/internal/ORXSharedMemoryCheck.h"
#include "Output.h"
#include "Progress.h"
#include "SidCommands.h"

namespace ORX::tool::sid {

namespace {

using Key = ORXSIDItem::text_type;
using Block = cachecheck::ArrayBlockOf<ORXSIDItem>;

// What check and stats say of a file a writer left inside a change.
constexpr const char* kLeftDirty =
    "left by a writer that died inside a change; the next write mends it";
// Below this size letGo copies the file into memory; from it on, into a private file.
constexpr size_t kCopyBelow = 4u << 20;

std::string textOf(const Key& text) {
  return std::string(text.c_str(), text.length());
}

// The pace of a walk over the snapshot: it lets go of the mapping's pages as it goes.
ORXCheckPace paceOf(const Snapshot& snapshot) {
  return ORXCheckPace(
      [](void* context) { static_cast<const Snapshot*>(context)->releaseResident(); },
      const_cast<Snapshot*>(&snapshot));
}

ORXCacheCheckReport checkWhole(const Snapshot& snapshot) {
  ORXCheckPace pace = paceOf(snapshot);
  ORXCacheCheckOptions options;
  // Leaks are tolerated by the cache: reported in numbers, not as problems.
  options.reportLeaks = false;
  options.tolerateIndexCopies = true;
  options.maxFileSize = maxFileSize();
  options.pace = &pace;
  return checkCacheFile<ORXSIDItem>(snapshot.data, snapshot.size, options);
}

// The current index of a snapshot whose head checked out: where it is and its entries.
struct IndexView {
  uint32_t root = 0;
  uint32_t count = 0;
};

IndexView indexOf(const Snapshot& s) {
  const ORXRegionReader r(s.data, s.size);
  IndexView index;
  index.root = *r.link(cachecheck::kRoot);
  index.count = *r.u32(index.root + Block::kCountAt);
  return index;
}

// The key of entry `i` of the index block at `payload`, false when it does not end within its
// field. REQUIRES: the entry lies inside the region.
bool keyAt(const ORXRegionReader& r, uint32_t payload, uint64_t i, Key& key) {
  const unsigned char* bytes = r.bytes(payload + Block::entryAt(i));
  if (bytes[sizeof(Key) - 1] != 0) return false;
  std::memcpy(static_cast<void*>(&key), bytes, sizeof(Key));
  return true;
}

// The intact record that entry `i` of the index block at `payload` names, for `key`; null with
// the reason in *problem otherwise. REQUIRES: the entry lies inside the region.
const ORXSIDItem* recordAt(const ORXRegionReader& r, uint32_t payload, uint64_t i, const Key& key,
                           std::string* problem) {
  const std::optional<uint32_t> item = r.link(payload + Block::entryAt(i) + Block::kValueAt);
  uint32_t bytes = 0;
  if (!item || !ORXStoredRecordCheck<ORXSIDItem>::check(r, *item, key, {nullptr, maxRecordSize()},
                                                        &bytes, nullptr)) {
    *problem = formatString("index entry %llu (\"%s\") names no intact record",
                            static_cast<unsigned long long>(i), key.c_str());
    return nullptr;
  }
  return reinterpret_cast<const ORXSIDItem*>(r.bytes(*item));
}

// Entry of `key` in the index block at `payload` of `count` entries (inside the region), found
// by binary search over bounds-checked reads: its position, or -1 when the key is absent; -2
// with the reason in *problem when a key visited does not end within its field.
int64_t findEntry(const ORXRegionReader& r, uint32_t payload, uint32_t count, const Key& key,
                  std::string* problem) {
  uint64_t low = 0, high = count;
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    Key at;
    if (!keyAt(r, payload, mid, at)) {
      *problem = formatString("index entry %llu does not end within its field",
                              static_cast<unsigned long long>(mid));
      return -2;
    }
    if (at == key) return static_cast<int64_t>(mid);
    if (at < key)
      low = mid + 1;
    else
      high = mid;
  }
  return -1;
}

// The record of `key` in the snapshot's current index: null when there is none, or (with the
// reason in *problem) when what the search visits is not intact.
const ORXSIDItem* findRecord(const Snapshot& s, const Key& key, std::string* problem) {
  const ORXRegionReader r(s.data, s.size);
  const IndexView index = indexOf(s);
  const int64_t at = findEntry(r, index.root, index.count, key, problem);
  if (at < 0) return nullptr;
  return recordAt(r, index.root, static_cast<uint64_t>(at), key, problem);
}

// Calls visit(key, record) for every entry of the current index in order, each checked first
// (its key ends within its field and is above the one before, it names an intact record of its
// key); stops at the first that is not, and returns why ("" when every entry was visited or
// the visit asked to stop).
template <typename Visit>
std::string walkIndex(const Snapshot& s, Visit&& visit) {
  const ORXRegionReader r(s.data, s.size);
  const IndexView index = indexOf(s);
  ORXCheckPace pace = paceOf(s);
  std::string problem;
  Key key, previous;
  for (uint32_t i = 0; i < index.count; ++i) {
    if (!keyAt(r, index.root, i, key))
      return formatString("index entry %u does not end within its field", i);
    if (i > 0 && !(previous < key))
      return formatString("index entry %u (\"%s\") is not above entry %u", i, key.c_str(), i - 1);
    const ORXSIDItem* record = recordAt(r, index.root, i, key, &problem);
    if (record == nullptr) return problem;
    // A visit that answers false (its output failed) ends the walk.
    if constexpr (std::is_same_v<decltype(visit(key, *record)), bool>) {
      if (!visit(key, *record)) return std::string();
    } else {
      visit(key, *record);
    }
    pace.step(Block::kEntryBytes + record->size());
    previous = key;
  }
  return std::string();
}

// The copy of a dirty file, mended: its mark cleared and its write sequence left odd, as the
// next writer leaves them once its mend checks out.
void mendCopy(Snapshot& s) {
  s.mend = mendCacheFile<ORXSIDItem>(s.copy.data(), s.copy.size(), maxRecordSize());
  if (!s.mend.ok()) return;
  s.copy[cachecheck::kDirty] = static_cast<char>(cachemark::kAtRest);
  uint32_t sequence;
  std::memcpy(&sequence, s.copy.data() + cachefile::kSequenceOffset, sizeof sequence);
  if (sequence % 2 == 0) {
    ++sequence;
    std::memcpy(s.copy.data() + cachefile::kSequenceOffset, &sequence, sizeof sequence);
  }
}

// Fails `command` when the mend of a dirty snapshot found what it cannot explain.
int failUnmended(const CLI::App* command, const std::string& path, const Snapshot& snapshot) {
  return fail(command,
              "'%s' is not a sound SID cache: a writer died inside a change, and the mend "
              "cannot put it right: %s",
              path.c_str(), snapshot.mend.problem.c_str());
}

}  // namespace

int Snapshot::takeCopy() {
  if (data == nullptr || data == copy.data()) return 0;
  if (int rc = view.copyInto(copy); rc != 0) return rc;
  data = copy.data();
  size = copy.size();
  view.close();
  return 0;
}

int Snapshot::letGo() {
  if (data == nullptr || data == copy.data() || view.detached()) return 0;
  if (size < kCopyBelow) return takeCopy();
  if (int rc = view.detach(); rc != 0) return rc;
  data = view.data();
  return 0;
}

int readSnapshot(const CLI::App* command, const std::string& path, Snapshot& snapshot,
                 Progress* progress) {
  if (path.empty()) {
    fail(command, "no SID cache file named");
    return kExitSidFile;
  }
  if (progress != nullptr && progress->enabled()) {
    struct stat st;
    const bool sized = ::stat(path.c_str(), &st) == 0;
    progress->step("reading '" + path + "'" +
                   (sized ? " (" + sizeText(static_cast<uint64_t>(st.st_size)) + ")" : ""));
  }
  if (int rc = snapshot.view.open(path, true, cachewait::lockWaitNanos()); rc != 0) {
    if (rc == ENOENT)
      failMissing(command, path);
    else
      fail(command, "cannot read the SID cache '%s': %s", path.c_str(), getErrorMessage());
    return kExitSidFile;
  }
  snapshot.data = snapshot.view.data();
  snapshot.size = snapshot.view.size();
  // A file that is not a cache at all (no magic) is not one this command can read, as when it
  // cannot be opened: it is left as it is, and the tool says so with exit 2.
  if (!cachefile::holdsMagic(snapshot.data, snapshot.size)) {
    fail(command, "'%s' is not a SID cache file (%zu bytes without its magic number)", path.c_str(),
         snapshot.size);
    return kExitSidFile;
  }
  if (snapshot.data[cachecheck::kDirty] == static_cast<char>(cachemark::kAtRest)) return kExitOk;
  // Under the shared lock no writer is inside a change: the mark was left by one that died.
  snapshot.leftDirty = true;
  if (progress != nullptr) progress->step("mending a copy in memory");
  if (snapshot.takeCopy() != 0) {
    fail(command, "cannot read the SID cache '%s': %s", path.c_str(), getErrorMessage());
    return kExitSidFile;
  }
  mendCopy(snapshot);
  return kExitOk;
}

int readUsableSnapshot(const CLI::App* command, const std::string& path, Snapshot& snapshot,
                       Progress* progress) {
  if (int rc = readSnapshot(command, path, snapshot, progress); rc != kExitOk) return rc;
  if (snapshot.leftDirty && !snapshot.mend.ok()) return failUnmended(command, path, snapshot);
  const std::vector<std::string> problems =
      checkCacheHead<ORXSIDItem>(snapshot.data, snapshot.size, maxFileSize());
  if (problems.empty()) return kExitOk;
  return fail(command, "'%s' is not a sound SID cache: %s", path.c_str(), problems.front().c_str());
}

int readSoundSnapshot(const CLI::App* command, const std::string& path, Snapshot& snapshot,
                      Progress* progress) {
  if (int rc = readSnapshot(command, path, snapshot, progress); rc != kExitOk) return rc;
  if (snapshot.leftDirty && !snapshot.mend.ok()) return failUnmended(command, path, snapshot);
  if (progress != nullptr) progress->step("checking " + sizeText(snapshot.size));
  snapshot.report = checkWhole(snapshot);
  if (snapshot.report.ok()) return kExitOk;
  return fail(command, "'%s' is not a sound SID cache: %s", path.c_str(),
              snapshot.report.problems.front().c_str());
}

int dump(const CLI::App* command, const Options& options) {
  std::string path;
  if (int rc = cachePath(command, options, "", Access::kRead, path); rc != kExitOk) return rc;
  Snapshot snapshot;
  if (int rc = readUsableSnapshot(command, path, snapshot); rc != kExitOk) return rc;
  // The lock is given back before anything is printed: the output may wait on its reader for as
  // long as the reader likes (a pager, a stalled pipe), and writers must not wait with it. The
  // walks read the copy, the state the lock held.
  if (snapshot.letGo() != 0)
    return fail(command, "cannot read the SID cache '%s': %s", path.c_str(), getErrorMessage());
  // Every entry is checked before the first line is printed: a damaged file prints nothing.
  if (const std::string problem = walkIndex(snapshot, [](const Key&, const ORXSIDItem&) {});
      !problem.empty())
    return fail(command, "'%s' is not a sound SID cache: %s", path.c_str(), problem.c_str());
  JsonWriter json;
  json.beginObject().key("file").value(path).key("records").beginArray();
  walkIndex(snapshot, [&](const Key& key, const ORXSIDItem& item) {
    if (options.json) {
      json.beginObject().key("key").value(textOf(key)).key("sids").beginArray();
      for (uint32_t i = 0; i < item.m_sidCount; ++i) json.value(textOf(item.m_sids[i]));
      json.endArray().endObject();
      return true;
    }
    std::string line = textOf(key) + ":";
    for (uint32_t i = 0; i < item.m_sidCount; ++i) line += " " + textOf(item.m_sids[i]);
    // Texts from the file, escaped; once output fails the rest would be lost too.
    if (!printOut("%s\n", escapeControlChars(line).c_str())) return false;
    return true;
  });
  if (options.json) json.endArray().endObject().print();
  return kExitOk;
}

int resolve(const CLI::App* command, const Options& options, const std::vector<ORXSID>& sids) {
  std::string path;
  if (int rc = cachePath(command, options, "", Access::kRead, path); rc != kExitOk) return rc;
  std::set<ORXSID> resolved;
  {
    Snapshot snapshot;
    if (int rc = readUsableSnapshot(command, path, snapshot); rc != kExitOk) return rc;
    std::string problem;
    resolved = resolveThrough(
        sids.front(), {sids.begin() + 1, sids.end()},
        [&](const Key& key, uint64_t, std::vector<char>& buffer) -> const ORXSIDItem* {
          if (!problem.empty()) return nullptr;
          const ORXSIDItem* item = findRecord(snapshot, key, &problem);
          if (item == nullptr) return nullptr;
          buffer.assign(reinterpret_cast<const char*>(item),
                        reinterpret_cast<const char*>(item) + item->size());
          return reinterpret_cast<const ORXSIDItem*>(buffer.data());
        });
    if (!problem.empty())
      return fail(command, "'%s' is not a sound SID cache: %s", path.c_str(), problem.c_str());
  }  // the lock is given back before anything is printed
  if (!options.json) {
    for (const ORXSID& sid : resolved) printOut("%s\n", sid.toString().c_str());
    return kExitOk;
  }
  JsonWriter json;
  json.beginObject().key("file").value(path);
  json.key("principal").value(sids.front().toString()).key("sids").beginArray();
  for (const ORXSID& sid : resolved) json.value(sid.toString());
  json.endArray().endObject().print();
  return kExitOk;
}

int show(const CLI::App* command, const Options& options, const ORXSID& sid) {
  std::string path;
  if (int rc = cachePath(command, options, "", Access::kRead, path); rc != kExitOk) return rc;
  const std::string text = sid.toString();
  Key key;
  std::vector<std::string> implied;
  bool found = false;
  // A SID whose text does not fit a key has no record.
  if (key.assign(text.c_str())) {
    Snapshot snapshot;
    if (int rc = readUsableSnapshot(command, path, snapshot); rc != kExitOk) return rc;
    std::string problem;
    const ORXSIDItem* item = findRecord(snapshot, key, &problem);
    if (!problem.empty())
      return fail(command, "'%s' is not a sound SID cache: %s", path.c_str(), problem.c_str());
    if (item != nullptr) {
      found = true;
      for (uint32_t i = 0; i < item->m_sidCount; ++i) implied.push_back(textOf(item->m_sids[i]));
    }
  } else if (!fileIsThere(command, path)) {
    return kExitSidFile;
  }
  if (!found) return fail(command, "'%s' has no record of %s", path.c_str(), text.c_str());
  if (options.json) {
    JsonWriter json;
    json.beginObject().key("file").value(path).key("key").value(text).key("sids").beginArray();
    for (const std::string& t : implied) json.value(t);
    json.endArray().endObject().print();
    return kExitOk;
  }
  std::string line = text + ":";
  for (const std::string& t : implied) line += " " + t;
  printOut("%s\n", escapeControlChars(line).c_str());
  return kExitOk;
}

int check(const CLI::App* command, const Options& options) {
  std::string path;
  if (int rc = cachePath(command, options, options.fileArgument, Access::kRead, path);
      rc != kExitOk)
    return rc;
  ORXCacheCheckReport report;
  bool leftDirty = false;
  ORXCacheMendReport mend;
  {
    Snapshot snapshot;
    Progress progress(command, options.json);
    if (int rc = readSnapshot(command, path, snapshot, &progress); rc != kExitOk) return rc;
    progress.step("checking " + sizeText(snapshot.size));
    // A mend that cannot explain what it found leaves the copy as it was: the check then tells
    // every problem of the file as the writer left it.
    report = checkWhole(snapshot);
    leftDirty = snapshot.leftDirty;
    mend = snapshot.mend;
    if (leftDirty && !mend.ok())
      report.problems.insert(report.problems.begin(),
                             std::string(kLeftDirty) + ", but the mend cannot put it right: " +
                                 mend.problem);
  }  // the lock is given back before anything is printed
  std::vector<std::string> findings;
  if (leftDirty && mend.ok()) {
    findings.push_back(kLeftDirty);
    findings.push_back(formatString(
        "the mend drops %u index entries, recounts %u reference counts and frees %u blocks "
        "(%llu bytes)",
        mend.entriesDropped, mend.refsFixed + mend.rootUsesFixed, mend.blocksFreed,
        static_cast<unsigned long long>(mend.bytesFreed)));
  }
  if (options.json) {
    JsonWriter json;
    json.beginObject().key("file").value(path).key("ok").value(report.ok());
    json.key("keys").value(report.keys).key("usedBytes").value(report.used);
    json.key("totalBytes").value(report.total).key("leakedBytes").value(report.leakedBytes);
    json.key("olderIndexBlocks").value(report.olderArrays).key("dirty").value(leftDirty);
    json.key("leftByDeadWriter").value(leftDirty).key("findings").beginArray();
    for (const std::string& finding : findings) json.value(finding);
    json.endArray().key("problems").beginArray();
    for (const std::string& problem : report.problems) json.value(problem);
    json.endArray().endObject().print();
  } else if (report.ok()) {
    printOut("ok\n%u keys, %u bytes used, %u bytes total\n", report.keys, report.used,
                report.total);
    printOut("%llu bytes in leaked blocks\n",
                static_cast<unsigned long long>(report.leakedBytes));
    if (report.olderArrays != 0)
      printOut("%u older index blocks held by values lists\n", report.olderArrays);
    for (const std::string& finding : findings) printOut("%s\n", finding.c_str());
  } else {
    for (const std::string& problem : report.problems)
      printOut("%s\n", escapeControlChars(problem).c_str());
  }
  if (report.ok()) return kExitOk;
  return fail(command, "'%s' is not a sound SID cache: %zu problems", path.c_str(),
              report.problems.size());
}

namespace {

// What stats tells of a heap, from walks that hold nothing per block.
struct HeapFigures {
  uint64_t freeBytes = 0, largestFree = 0, leakedBytes = 0;
  uint32_t freeBlocks = 0, olderArrays = 0;
};

// Whether the allocated block with `payload` and `bytes` of payload reads as an index block of
// ascending keys whose entries all name something inside the region (what a values list holds).
bool readsAsIndex(const ORXRegionReader& r, uint32_t payload, uint64_t bytes) {
  if (bytes < Block::entryAt(1)) return false;
  const uint64_t count = *r.u32(payload + Block::kCountAt);
  const uint64_t slots = count + *r.u32(payload + Block::kSpareAt);
  if (*r.i32(payload) < 1 || slots == 0 || Block::entryAt(slots) > bytes) return false;
  Key key, previous;
  for (uint64_t i = 0; i < count; ++i) {
    if (!keyAt(r, payload, i, key) || (i > 0 && !(previous < key)) ||
        !r.link(payload + Block::entryAt(i) + Block::kValueAt))
      return false;
    previous = key;
  }
  return true;
}

// Walks the heap's blocks in address order beside its free list (which ascends), calling
// visit(header offset, units, free) for each: "" when the tiling and the list agree, else why.
template <typename Visit>
std::string walkHeap(const Snapshot& s, Visit&& visit) {
  const ORXRegionReader r(s.data, s.size);
  const uint32_t begin = *r.u32(16), total = *r.u32(cachecheck::kTotal);
  ORXCheckPace pace = paceOf(s);
  std::optional<uint32_t> nextFree = r.link(0);
  for (uint64_t at = begin; at < total;) {
    const uint32_t units = *r.u32(at + 4);
    if (units == 0 || at + uint64_t{units} * ORXSharedMemoryManager::kUnit > total)
      return formatString("heap: the block at %llu has %u units",
                          static_cast<unsigned long long>(at), units);
    const bool free = nextFree && *nextFree == at;
    if (free) {
      const std::optional<uint32_t> after = r.link(at);
      if (!after || (*after != 0 && *after <= at))
        return formatString("heap: the free block at %llu does not lead further on",
                            static_cast<unsigned long long>(at));
      nextFree = after;
    }
    visit(static_cast<uint32_t>(at), units, free);
    pace.step(ORXSharedMemoryManager::kUnit);
    at += uint64_t{units} * ORXSharedMemoryManager::kUnit;
  }
  if (!nextFree || *nextFree != 0) return "heap: the free list names a block the tiling does not";
  return std::string();
}

// The free space, the older index blocks values lists hold, and the blocks nothing reaches (an
// item is reached when the current index or an older one names it by its key), in two walks over
// the heap; "" or the first problem met.
std::string heapFigures(const Snapshot& s, HeapFigures& figures) {
  const ORXRegionReader r(s.data, s.size);
  const IndexView index = indexOf(s);
  constexpr uint32_t kUnit = ORXSharedMemoryManager::kUnit;
  std::vector<std::pair<uint32_t, uint32_t>> older;  // payload, count: few (values lists)
  std::string problem = walkHeap(s, [&](uint32_t at, uint32_t units, bool free) {
    const uint64_t bytes = uint64_t{units} * kUnit;
    if (free) {
      figures.freeBytes += bytes;
      figures.largestFree = std::max(figures.largestFree, bytes);
      ++figures.freeBlocks;
    } else if (at + kUnit != index.root && readsAsIndex(r, at + kUnit, bytes - kUnit)) {
      older.emplace_back(at + kUnit, *r.u32(at + kUnit + Block::kCountAt));
    }
  });
  if (!problem.empty()) return problem;
  figures.olderArrays = static_cast<uint32_t>(older.size());
  const auto names = [&](uint32_t block, uint32_t count, const Key& key, uint32_t item) {
    std::string ignored;
    const int64_t i = findEntry(r, block, count, key, &ignored);
    return i >= 0 && r.link(block + Block::entryAt(static_cast<uint64_t>(i)) + Block::kValueAt) ==
                         std::optional<uint32_t>(item);
  };
  return walkHeap(s, [&](uint32_t at, uint32_t units, bool free) {
    const uint32_t payload = at + kUnit;
    if (free || payload == index.root) return;
    for (const auto& [block, count] : older)
      if (block == payload) return;
    Key key;
    const uint64_t keyAtOffset = uint64_t{payload} + offsetof(ORXSIDItem, m_keySid);
    if (uint64_t{units} * kUnit - kUnit >= offsetof(ORXSIDItem, m_keySid) + sizeof(Key) &&
        r.bytes(keyAtOffset)[sizeof(Key) - 1] == 0) {
      std::memcpy(static_cast<void*>(&key), r.bytes(keyAtOffset), sizeof(Key));
      if (names(index.root, index.count, key, payload)) return;
      for (const auto& [block, count] : older)
        if (names(block, count, key, payload)) return;
    }
    figures.leakedBytes += uint64_t{units} * kUnit;
  });
}

}  // namespace

int stats(const CLI::App* command, const Options& options) {
  std::string path;
  if (int rc = cachePath(command, options, "", Access::kRead, path); rc != kExitOk) return rc;
  HeapFigures heap;
  uint32_t keys = 0, used = 0, total = 0;
  uint64_t fileSize = 0;
  bool leftDirty = false;
  {
    Snapshot snapshot;
    if (int rc = readUsableSnapshot(command, path, snapshot); rc != kExitOk) return rc;
    if (const std::string problem = heapFigures(snapshot, heap); !problem.empty())
      return fail(command, "'%s' is not a sound SID cache: %s", path.c_str(), problem.c_str());
    const ORXRegionReader r(snapshot.data, snapshot.size);
    keys = indexOf(snapshot).count;
    used = *r.u32(cachecheck::kUsed);
    total = *r.u32(cachecheck::kTotal);
    fileSize = snapshot.size;
    leftDirty = snapshot.leftDirty;
  }  // the lock is given back before anything is printed
  const uint64_t headroom = maxFileSize() > total ? maxFileSize() - total : 0;
  if (!options.json) {
    printOut(
        "keys: %u\nbytes used: %u\nbytes free: %llu\nfree blocks: %u\nlargest free block: %llu\n"
        "bytes in leaked blocks: %llu\nolder index blocks held by values lists: %u\n"
        "file size: %llu\nroom to grow: %llu (of at most %u)\ndirty mark: %s\n",
        keys, used, static_cast<unsigned long long>(heap.freeBytes), heap.freeBlocks,
        static_cast<unsigned long long>(heap.largestFree),
        static_cast<unsigned long long>(heap.leakedBytes), heap.olderArrays,
        static_cast<unsigned long long>(fileSize), static_cast<unsigned long long>(headroom),
        maxFileSize(), (leftDirty ? "set (" + std::string(kLeftDirty) + ")" : std::string("clear")).c_str());
    return kExitOk;
  }
  JsonWriter json;
  json.beginObject().key("file").value(path).key("keys").value(keys);
  json.key("usedBytes").value(used).key("freeBytes").value(heap.freeBytes);
  json.key("freeBlocks").value(heap.freeBlocks).key("largestFreeBlock").value(heap.largestFree);
  json.key("leakedBytes").value(heap.leakedBytes);
  json.key("olderIndexBlocks").value(heap.olderArrays);
  json.key("fileSize").value(fileSize).key("maxFileSize").value(maxFileSize());
  json.key("growthHeadroom").value(headroom).key("dirty").value(leftDirty);
  json.endObject().print();
  return kExitOk;
}

namespace {

// Writes the snapshot to stdout, which must not be a terminal; kExitOk or the failure.
int writeToStdout(const CLI::App* command, const Snapshot& snapshot, Progress& progress) {
  if (::isatty(STDOUT_FILENO) == 1)
    return fail(command, "standard output is a terminal; send it to a file or a pipe");
  progress.step("writing to standard output");
  std::fflush(stdout);
  constexpr size_t kChunk = 1 << 20;
  ORXCheckPace pace = paceOf(snapshot);
  for (size_t done = 0; done < snapshot.size;) {
    const size_t n = std::min(kChunk, snapshot.size - done);
    if (int rc = writeAllTo(STDOUT_FILENO, snapshot.data + done, n); rc != 0) {
      // Told as every lost output is, when the tool ends (quietly for a closed pipe).
      progress.clear();
      noteOutputError(rc);
      return kExitFailed;
    }
    done += n;
    pace.step(n);
    progress.advance(done, snapshot.size);
  }
  return kExitOk;
}

}  // namespace

int backup(const CLI::App* command, const Options& options) {
  std::string path;
  if (int rc = cachePath(command, options, "", Access::kRead, path); rc != kExitOk) return rc;
  const std::string& dest = options.fileArgument;
  // The copy goes to a new file or over an earlier copy, a regular file of this user's; never
  // over anything else (a device node, a link, a FIFO, a socket, a folder, another's file).
  struct stat st;
  if (dest != "-" && ::lstat(dest.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      fail(command, "'%s' is %s; the copy goes to a new file or over an earlier copy", dest.c_str(),
           kindOf(st.st_mode));
      return kExitSidFile;
    }
    if (st.st_uid != ::geteuid()) {
      fail(command, "'%s' belongs to user %u; the copy replaces only a file of user %u",
           dest.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
      return kExitSidFile;
    }
  }
  Progress progress(command, false);
  Snapshot snapshot;
  if (int rc = readSoundSnapshot(command, path, snapshot, &progress); rc != kExitOk) return rc;
  // The copy is written without the lock: its destination (a pipe, a slow or remote disk) may
  // take as long as it likes, and writers must not wait with it.
  if (snapshot.letGo() != 0)
    return fail(command, "cannot read the SID cache '%s': %s", path.c_str(), getErrorMessage());
  // "-": the copy goes to stdout, for a pipe or a redirection; nothing else is printed there.
  if (dest == "-") return writeToStdout(command, snapshot, progress);
  // A copy renamed over the cache itself would leave every process that maps it on a file no
  // longer at the path, each going on with changes nobody else sees.
  struct stat from, to;
  if (::lstat(path.c_str(), &from) == 0 && ::lstat(dest.c_str(), &to) == 0 &&
      from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
    fail(command, "'%s' is the SID cache file itself", dest.c_str());
    return kExitSidFile;
  }
  progress.step("writing '" + dest + "' (" + sizeText(snapshot.size) + ")");
  if (int rc = replaceFileWith(dest, snapshot.data, snapshot.size,
                               [&snapshot] { snapshot.releaseResident(); });
      rc != 0) {
    fail(command, "%s", getErrorMessage());
    // Refused (not a regular file, or switched meanwhile) rather than failed on the way.
    return rc == EINVAL || rc == ESTALE || rc == EEXIST ? kExitSidFile : kExitFailed;
  }
  progress.clear();
  printOut("%s: %u keys, %zu bytes\n", escapeControlChars(dest).c_str(), snapshot.report.keys,
              snapshot.size);
  return kExitOk;
}

}  // namespace ORX::tool::sid
