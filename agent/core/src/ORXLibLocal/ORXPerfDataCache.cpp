#include "ORXLibLocal/ORXPerfDataCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXFolders.h"
#include "ORXCommon/ORXLog.h"
#include "ORXLibLocal/internal/ORXPerfFileDescriptor.h"

namespace ORX {
namespace {

constexpr const char* kModule = "ORXLibLocal";
constexpr const char* kSource = "agent/core/src/ORXLibLocal/ORXPerfDataCache";
// The address checks name their source in lower case.
constexpr const char* kCheckSource = "agent/core/src/orxliblocal/ORXPerfDataCache";

constexpr const char* kWriterLock = "ORX::ORXPerfDataCacheWriter::lock";
constexpr const char* kWriterCheck = "ORX::ORXPerfDataCacheWriter::checkAddress";
constexpr const char* kReaderLock = "ORX::ORXPerfDataCacheReader::lock";
constexpr const char* kReaderCheck = "ORX::ORXPerfDataCacheReader::checkAddress";
constexpr const char* kReaderLast = "ORX::ORXPerfDataCacheReader::lastRecord";
constexpr const char* kWriterFirst = "ORX::ORXPerfDataCacheWriter::firstClass";

// The lines of the fatal and log records, one per check; fixed, since readers of the log know
// them.
constexpr int kLineWriterLockedTwice = 116;  // writer lock: already holds a mapping
constexpr int kLineWriterFoundLocked = 132;  // writer lock: a dead writer's lock word, reset
constexpr int kLineWriterOutsideFile = 388;  // writer checkAddress: outside the mapping
constexpr int kLineReaderLockedTwice = 174;  // reader lock: already holds a mapping
constexpr int kLineReaderRacedWriter = 192;  // reader lock: the file was empty when mapped
constexpr int kLineReaderOutsideFile = 332;  // reader checkAddress: outside the mapping

// Both sides open an existing file only, shared between processes: the writer for reading and
// writing, readers for reading only (the file may lie on a read-only mount).
const tFileMappingOptions kPerfMapping{7, kMapOpenExisting, 1, 1};
const tFileMappingOptions kPerfReadMapping{7, kMapOpenExisting, 1, 1, false, true};

constexpr size_t kInfoFields = sizeof(ORXPerfClassInfoCached);

const char* bytesAt(const void* base, uint64_t offset) {
  return static_cast<const char*>(base) + offset;
}

// Checks everything the two sides follow in a mapped file of `size` bytes: the header, the
// chain of descriptions up to m_recordsOffset, the row size and the size of the record area.
// Returns true with the number of classes, or false with the reason in the thread's error
// message.
bool checkShape(const void* base, size_t size, const std::string& path, uint32_t* classes) {
  if (size < sizeof(ORXPerfClassHeaderCached)) {
    setErrorMessage("perf cache '%s': %zu bytes, shorter than its header", path.c_str(), size);
    return false;
  }
  const auto* header = static_cast<const ORXPerfClassHeaderCached*>(base);
  const uint64_t recordsOffset = header->m_recordsOffset;
  if (recordsOffset < kPerfFirstInfoOffset + kInfoFields || recordsOffset > size) {
    setErrorMessage(
        "perf cache '%s': records offset %llu outside the %zu bytes of the file or "
        "before its first class description",
        path.c_str(), static_cast<unsigned long long>(recordsOffset), size);
    return false;
  }
  uint64_t offset = kPerfFirstInfoOffset;
  uint64_t rowSum = 0;
  uint32_t count = 0;
  while (offset < recordsOffset) {
    if (offset + kInfoFields > recordsOffset) {
      setErrorMessage("perf cache '%s': class description %u runs past the records offset",
                      path.c_str(), count);
      return false;
    }
    const auto* info = reinterpret_cast<const ORXPerfClassInfoCached*>(bytesAt(base, offset));
    const int32_t next = info->m_nextInfo;
    if (next < static_cast<int32_t>(kInfoFields)) {
      setErrorMessage("perf cache '%s': class description %u has the length %d", path.c_str(),
                      count, next);
      return false;
    }
    rowSum += info->m_recordSize;
    ++count;
    offset += static_cast<uint64_t>(next);
  }
  const uint64_t rowSize = header->m_rowSize;
  if (rowSize == 0 || rowSize != rowSum) {
    setErrorMessage("perf cache '%s': row size %llu is not the sum %llu of the record sizes",
                    path.c_str(), static_cast<unsigned long long>(rowSize),
                    static_cast<unsigned long long>(rowSum));
    return false;
  }
  const uint64_t needed = recordsOffset + kPerfRingRows * rowSize;
  if (needed > size) {
    setErrorMessage("perf cache '%s': %zu bytes, fewer than the %llu its record area needs",
                    path.c_str(), size, static_cast<unsigned long long>(needed));
    return false;
  }
  *classes = count;
  return true;
}

// Whose view of the counters is checked: the writer's, who holds the file and continues from
// them, or a reader's, beside a writer that may be publishing.
enum class CounterView { writer, reader };

// How often a reader loads a class's counters again when they read as no publication leaves
// them: a rebase moves the two one after the other (see ORXPerfDataCacheFile.h).
constexpr int kCounterLoads = 3;

// The counters of every class, against each other and the ring. A writer continues from
// 0 <= m_expired <= m_lastRecord <= INT32_MAX, with at most one more valid record than a
// publication leaves. A reader needs both counters non-negative and at most that many valid
// records; it accepts m_expired above m_lastRecord, which a live writer can show it (see
// perfdata::Counter, and the rebase) and which only means "no valid record". REQUIRES:
// checkShape passed.
bool checkCounters(const ORXPerfClassHeaderCached* header, const std::string& path,
                   CounterView view) {
  uint64_t offset = kPerfFirstInfoOffset;
  for (uint32_t k = 0; offset < header->m_recordsOffset; ++k) {
    const auto* info = reinterpret_cast<const ORXPerfClassInfoCached*>(bytesAt(header, offset));
    int64_t last = 0, expired = 0;
    bool sound = false;
    for (int load = 0; load < kCounterLoads && !sound; ++load) {
      // m_lastRecord first: a writer moves it before m_expired.
      last = perfdata::lastRecord(info).load(std::memory_order_acquire);
      expired = perfdata::expired(info).load(std::memory_order_acquire);
      sound = view == CounterView::writer
                  ? expired >= 0 && expired <= last && last - expired <= kPerfExpireDistance
                  : expired >= 0 && last >= 0 && last - expired <= kPerfExpireDistance;
      if (view == CounterView::writer) break;  // nobody else moves them under the writer
    }
    if (!sound) {
      setErrorMessage("perf cache '%s': class %u has the counters %lld (last) and %lld (expired)",
                      path.c_str(), k, static_cast<long long>(last),
                      static_cast<long long>(expired));
      return false;
    }
    offset += static_cast<uint64_t>(info->m_nextInfo);
  }
  return true;
}

bool insideMapping(const void* address, const void* base, size_t size) {
  const auto p = reinterpret_cast<uintptr_t>(address);
  const auto start = reinterpret_cast<uintptr_t>(base);
  return base != nullptr && p > start && p - start < size;
}

// Address of the record of counter `n` at `rowOffset` within its row, the remainder taking the
// sign of n. Computed on integers: the result is checked before it is used.
uintptr_t recordAddress(const ORXPerfClassHeaderCached* header, int64_t n, uint32_t rowOffset) {
  const int64_t row = n % static_cast<int64_t>(kPerfRingRows);
  return reinterpret_cast<uintptr_t>(header) + header->m_recordsOffset +
         static_cast<uintptr_t>(row * static_cast<int64_t>(header->m_rowSize)) + rowOffset;
}

// True when `path` names a regular file (not through a link) that holds no bytes.
bool isEmptyFile(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) return false;
  const auto size = std::filesystem::file_size(path, error);
  return !error && size == 0;
}

// The reader's wait bound in milliseconds, from $ORX_PERF_READER_WAIT_MS: 0 up to
// 9223372036854775807; anything else selects the default.
long long readerWaitMs() {
  const char* text = std::getenv("ORX_PERF_READER_WAIT_MS");
  if (text == nullptr || *text == '\0') return ORXPerfDataCacheReader::kDefaultWaitMs;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) return ORXPerfDataCacheReader::kDefaultWaitMs;
  return value;
}

// The pause before the reader's next look at a barred file: it doubles from a few microseconds
// (a writer usually bars readers only while it writes a row) up to a few milliseconds, so a long
// wait costs next to no processor time.
std::chrono::microseconds nextReaderPause(std::chrono::microseconds pause) {
  return std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(4));
}

// Whether `waitMs` milliseconds have passed since `start`. Compared in milliseconds, so a bound
// near the largest value never overflows a time point or a finer duration.
bool waitedFor(std::chrono::steady_clock::time_point start, long long waitMs) {
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return waited.count() >= waitMs;
}

// How often a reader kept out by a writer's bar looks whether that writer still lives.
constexpr auto kLivenessLookInterval = std::chrono::milliseconds(100);

// Whether the bar on the file at `path` was left by a writer that ended: a writer holds the
// writers' exclusive flock for as long as it holds the lock word, and the kernel drops it with
// the writer's process. Looked up in the kernel's list of locks, so that the look never takes a
// lock a writer starting now could stumble over. False when the list cannot be read.
bool barLeftByDeadWriter(const std::string& path) {
  PreservedErrorMessage preserved;
  pid_t holder = 0;
  return fileLockHolder(path, true, &holder) == 0 && holder == 0;
}

}  // namespace

// ---- ORXPerfDataLayout ----

std::string ORXPerfDataLayout::getFolder() {
  const pathSimple uploads = ORXInstanceFolders().uploads();
  return uploads.str().empty() ? std::string() : uploads.leaf("perfdata").str();
}

std::string ORXPerfDataLayout::getCacheFile(const ORXEID& eid, const std::string& name) {
  if (!eid.isValid()) return std::string();
  // The name comes from outside: it must stay one file name inside the folder.
  if (name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::string();
  std::string file = eid.toString();
  if (!name.empty()) file += "." + name;
  const std::string folder = getFolder();
  return folder.empty() ? std::string() : pathSimple(folder).leaf(file).str();
}

// ---- ORXPerfDataCacheWriter ----

ORXPerfDataCacheWriter::ORXPerfDataCacheWriter(const ORXEID& eid, const std::string& name)
    : m_eid(eid),
      m_header(nullptr),
      m_info(nullptr),
      m_record(nullptr),
      m_nextOffset(0),
      m_path(ORXPerfDataLayout::getCacheFile(eid, name)) {}

ORXPerfDataCacheWriter::ORXPerfDataCacheWriter(const std::string& path)
    : m_header(nullptr), m_info(nullptr), m_record(nullptr), m_nextOffset(0), m_path(path) {}

ORXPerfDataCacheWriter::~ORXPerfDataCacheWriter() {
  unlock();
}

void ORXPerfDataCacheWriter::release() {
  m_header = nullptr;
  m_file.unmap();
  if (m_descriptor) m_descriptor->close();  // drops the flock, after the mapping
}

int ORXPerfDataCacheWriter::lock(int value) {
  if (m_header != nullptr)
    ORX::abort(kModule, kSource, kLineWriterLockedTwice, kWriterLock, kWriterLock);
  void* base = m_file.map(m_path, 0, kPerfMapping, nullptr);
  if (base == nullptr) return 1;
  auto refuse = [this] {
    Log2(kModule, kSource, __LINE__, kWriterLock, kWriterLock).put(1, "%s", getErrorMessage());
    release();
    return 1;
  };
  if (m_file.getSize() < sizeof(ORXPerfClassHeaderCached)) {
    uint32_t classes = 0;
    checkShape(base, m_file.getSize(), m_path, &classes);
    return refuse();
  }
  m_cutShort = false;
  if (!m_descriptor) m_descriptor = std::make_unique<detail::PerfFileDescriptor>();
  // The flock tells a live holder of the lock word from a dead one: it is held exactly while a
  // writer holds the word, and the kernel drops it with the holder's process.
  if (m_descriptor->open(m_path, m_file) != 0 || m_descriptor->lockWriters() != 0) return refuse();
  // Under the flock no writer changes the file; the size is checked before the header is read
  // past what the mapping's size promised.
  if (m_descriptor->checkSize(m_file.getSize()) != 0) return refuse();
  m_header = static_cast<ORXPerfClassHeaderCached*>(base);
  // Only a file that has a ring's shape is one of ours to reset: anything else under the name (a
  // text file, another program's data) is refused as the reader refuses it, and kept.
  uint32_t classes = 0;
  if (!checkShape(base, m_file.getSize(), m_path, &classes)) return refuse();
  if (perfdata::lockWord(m_header).load(std::memory_order_acquire) != 0) {
    Log2(kModule, kSource, kLineWriterFoundLocked, kWriterLock, kWriterLock)
        .put("ORXPerfDataCacheWriter: Locked file encountered. Resetting perfcache.");
    // Removed while this writer still holds the flock, and only when the path still names the
    // file found locked: the producer may have renamed a fresh file into place since.
    const int removed = m_descriptor->removeIfAt(m_path);
    release();
    if (removed == 0)
      setErrorMessage("perf cache '%s': left locked by a writer that ended; removed",
                      m_path.c_str());
    return 1;
  }
  if (!checkCounters(m_header, m_path, CounterView::writer)) return refuse();
  perfdata::lockWord(m_header).store(value, std::memory_order_release);
  return 0;
}

int ORXPerfDataCacheWriter::unlock() {
  if (m_header != nullptr) {
    // The word is cleared before the flock goes, so the next writer finds it 0. A forked
    // child's copy holds no flock: the word is its parent's; so is it when the application took
    // the descriptor and another writer the file meanwhile.
    // A file cut short below its header has no lock word left to clear (and no page to write).
    if (m_descriptor && m_descriptor->checkSize(sizeof(ORXPerfClassHeaderCached)) == 0 &&
        m_descriptor->holdsWritersLock())
      perfdata::lockWord(m_header).store(0, std::memory_order_release);
    release();
  }
  return 0;
}

ORXPerfClassCached* ORXPerfDataCacheWriter::slotOf(const ORXPerfClassInfoCached* info,
                                                   uint32_t rowOffset) const {
  const int64_t next =
      static_cast<int64_t>(perfdata::lastRecord(info).load(std::memory_order_relaxed)) + 1;
  auto* slot = reinterpret_cast<ORXPerfClassCached*>(recordAddress(m_header, next, rowOffset));
  checkAddress(slot);
  return slot;
}

int ORXPerfDataCacheWriter::firstClass(ORXPerfClassInfoCached** info, ORXPerfClassCached** record,
                                       unsigned skip) {
  assert(m_header != nullptr);
  // Anyone who may write the file can cut it short under the mapping, and a write past its new
  // end would raise SIGBUS: the size is checked once a round, before the round touches the
  // file. The check also finds a descriptor the application took (it is opened anew, and the
  // writers' lock taken again, or the writer stops), and a copy of the writer that a forked
  // child inherited: the file is its parent's, which writes it; one writer at a time.
  if (m_cutShort) return 1;
  if (m_descriptor && m_descriptor->inheritedLocked()) {
    m_cutShort = true;
    setErrorMessage(
        "perf cache '%s': locked by the process this one was forked from; a writer of this "
        "process must lock it itself",
        m_path.c_str());
    Log2(kModule, kSource, __LINE__, kWriterFirst, kWriterFirst).put(1, "%s", getErrorMessage());
    return 1;
  }
  if (m_descriptor && m_descriptor->checkSize(m_file.getSize()) != 0) {
    m_cutShort = true;
    Log2(kModule, kSource, __LINE__, kWriterFirst, kWriterFirst).put(1, "%s", getErrorMessage());
    return 1;
  }
  m_info = reinterpret_cast<ORXPerfClassInfoCached*>(reinterpret_cast<char*>(m_header) +
                                                     kPerfFirstInfoOffset);
  checkAddress(m_info);
  m_nextOffset = m_info->m_recordSize;
  m_record = slotOf(m_info, 0);
  ORXPerfClassInfoCached* skippedInfo;
  ORXPerfClassCached* skippedRecord;
  for (unsigned i = 0; i < skip; ++i) {
    if (nextClass(&skippedInfo, &skippedRecord) != 0) break;  // stays on the last class
  }
  *info = m_info;
  *record = m_record;
  return 0;
}

int ORXPerfDataCacheWriter::nextClass(ORXPerfClassInfoCached** info, ORXPerfClassCached** record) {
  assert(m_header != nullptr && m_info != nullptr);
  if (m_cutShort) return -1;
  const auto next = reinterpret_cast<uintptr_t>(m_info) + static_cast<intptr_t>(m_info->m_nextInfo);
  if (next >= reinterpret_cast<uintptr_t>(m_header) + m_header->m_recordsOffset) return -1;
  m_info = reinterpret_cast<ORXPerfClassInfoCached*>(next);
  checkAddress(m_info);
  m_record = slotOf(m_info, m_nextOffset);
  m_nextOffset += m_info->m_recordSize;
  *info = m_info;
  *record = m_record;
  return 0;
}

void ORXPerfDataCacheWriter::nextRecord() {
  assert(m_header != nullptr && m_info != nullptr);
  if (m_cutShort) return;
  checkAddress(m_info);
  auto last = perfdata::lastRecord(m_info);
  auto expired = perfdata::expired(m_info);
  int32_t newest = last.load(std::memory_order_relaxed);
  int32_t oldest = expired.load(std::memory_order_relaxed);
  if (newest >= kPerfCounterRebaseAt) {
    // Both counters move down by a whole number of rings before they could pass INT32_MAX: the
    // record just written keeps its row (see ORXPerfDataCacheFile.h). m_lastRecord first, so that
    // in between there is no valid record rather than too many. lock() checked
    // m_expired >= m_lastRecord - 1023, so m_expired stays above 0.
    newest -= kPerfCounterRebase;
    oldest -= kPerfCounterRebase;
    last.store(newest, std::memory_order_release);
    expired.store(oldest, std::memory_order_release);
  }
  const int32_t published = newest + 1;
  last.store(published, std::memory_order_release);  // after the record's bytes
  if (static_cast<int64_t>(published) - oldest >= kPerfExpireDistance)
    expired.store(oldest + 1, std::memory_order_release);
  // The next slot of this class reuses a row only m_expired releases: its bytes must not be
  // seen before the m_expired store above.
  perfdata::releaseFence();
}

bool ORXPerfDataCacheWriter::checkAddress(const void* address) const {
  if (!insideMapping(address, m_header, m_file.getSize()))
    ORX::abort(kModule, kCheckSource, kLineWriterOutsideFile, kWriterCheck, kWriterCheck);
  return true;
}

// ---- ORXPerfDataCacheReader ----

ORXPerfDataCacheReader::ORXPerfDataCacheReader(const ORXEID& eid, int classIndex,
                                               const std::string& name)
    : m_eid(eid),
      m_header(nullptr),
      m_info(nullptr),
      m_rowOffset(0),
      m_classIndex(classIndex),
      m_current(0),
      m_name(name) {}

ORXPerfDataCacheReader::~ORXPerfDataCacheReader() {
  unlock();
}

int ORXPerfDataCacheReader::fail() {
  Log2(kModule, kSource, __LINE__, kReaderLock, kReaderLock).put(1, "%s", getErrorMessage());
  m_header = nullptr;
  m_file.unmap();
  if (m_descriptor) m_descriptor->close();
  return 1;
}

int ORXPerfDataCacheReader::lock() {
  if (m_header != nullptr)
    ORX::abort(kModule, kSource, kLineReaderLockedTwice, kReaderLock, kReaderLock);
  const std::string path = ORXPerfDataLayout::getCacheFile(m_eid, m_name);
  const long long waitMs = readerWaitMs();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  Clock::time_point nextLivenessLook = start;
  auto pause = std::chrono::microseconds(8);
  m_refusalLogged = false;
  while (true) {
    m_header =
        static_cast<ORXPerfClassHeaderCached*>(m_file.map(path, 0, kPerfReadMapping, nullptr));
    // An empty file cannot be mapped; it still is the one being made or reset under the reader.
    if (m_header == nullptr && !isEmptyFile(path)) return 1;
    if (m_file.getSize() == 0) {
      Log2(kModule, kSource, kLineReaderRacedWriter, kReaderLock, kReaderLock)
          .put(1, "PerfMonCache Read/Write Racing");
      m_header = nullptr;
      m_file.unmap();
      return 1;
    }
    if (m_file.getSize() < sizeof(ORXPerfClassHeaderCached)) {
      uint32_t classes = 0;
      checkShape(m_header, m_file.getSize(), path, &classes);
      return fail();
    }
    const int32_t word = perfdata::lockWord(m_header).load(std::memory_order_acquire);
    if ((word & kPerfLockBarsReaders) == 0) break;
    // A dead writer's bar keeps nobody out: the publish order keeps every valid record whole
    // whatever the writer was doing when it died, so the reader reads at once.
    if (Clock::now() >= nextLivenessLook) {
      if (barLeftByDeadWriter(path)) {
        static std::atomic<bool> noted{false};
        if (!noted.exchange(true))
          Log2(kModule, kSource, __LINE__, kReaderLock, kReaderLock)
              .put(3, "perf cache '%s': readers barred by a writer that ended; read at once",
                   path.c_str());
        break;
      }
      nextLivenessLook = Clock::now() + kLivenessLookInterval;
    }
    m_header = nullptr;
    m_file.unmap();
    if (waitedFor(start, waitMs)) {
      setErrorMessage("perf cache '%s': a writer kept readers out for longer than %lld ms",
                      path.c_str(), waitMs);
      Log2(kModule, kSource, __LINE__, kReaderLock, kReaderLock).put(1, "%s", getErrorMessage());
      return 1;
    }
    std::this_thread::sleep_for(pause);
    pause = nextReaderPause(pause);
  }
  if (!m_descriptor) m_descriptor = std::make_unique<detail::PerfFileDescriptor>();
  // A file cut short since it was mapped would fault past its end: its size is checked before
  // anything beyond the header is read.
  if (m_descriptor->open(path, m_file) != 0 || m_descriptor->checkSize(m_file.getSize()) != 0)
    return fail();
  uint32_t classes = 0;
  if (!checkShape(m_header, m_file.getSize(), path, &classes) ||
      !checkCounters(m_header, path, CounterView::reader))
    return fail();
  if (m_classIndex > 0 && static_cast<uint32_t>(m_classIndex) >= classes) {
    setErrorMessage("perf cache '%s': no class %d; the file has %u", path.c_str(), m_classIndex,
                    classes);
    return fail();
  }
  m_info = reinterpret_cast<ORXPerfClassInfoCached*>(reinterpret_cast<char*>(m_header) +
                                                     kPerfFirstInfoOffset);
  checkAddress(m_info);
  m_rowOffset = 0;
  for (int i = 0; i < m_classIndex; ++i) {
    m_rowOffset += m_info->m_recordSize;
    m_info = reinterpret_cast<ORXPerfClassInfoCached*>(reinterpret_cast<char*>(m_info) +
                                                       m_info->m_nextInfo);
    checkAddress(m_info);
  }
  return 0;
}

int ORXPerfDataCacheReader::unlock() {
  if (m_header != nullptr) {
    m_header = nullptr;
    m_file.unmap();
    if (m_descriptor) m_descriptor->close();
  }
  return 0;
}

int ORXPerfDataCacheReader::lastRecord(ORXPerfClassCached** record) {
  assert(m_header != nullptr);
  // The counters were checked by lock(), but the file is anybody's who may write it: a walk
  // starts only on a file still whole, and stays inside the ring's window.
  // Logged once per lock(): a caller may well ask again and again.
  auto refuse = [this] {
    if (!m_refusalLogged)
      Log2(kModule, kSource, __LINE__, kReaderLast, kReaderLast).put(1, "%s", getErrorMessage());
    m_refusalLogged = true;
    m_walkEnd = INT32_MAX;  // prevRecord() has nothing to walk either
    return 1;
  };
  if (m_descriptor->checkSize(m_file.getSize()) != 0) return refuse();
  int32_t expired = 0;
  bool sound = false;
  for (int load = 0; load < kCounterLoads && !sound; ++load) {
    m_current = perfdata::lastRecord(m_info).load(std::memory_order_acquire);
    expired = perfdata::expired(m_info).load(std::memory_order_acquire);
    sound = m_current >= 0 && expired >= 0 &&
            int64_t{m_current} - int64_t{expired} <= kPerfExpireDistance;
  }
  if (!sound) {
    setErrorMessage("perf cache: class %d has the counters %d (last) and %d (expired)",
                    m_classIndex, m_current, expired);
    return refuse();
  }
  // No valid record: also keeps expired + 1 below from passing INT32_MAX.
  if (m_current <= expired) {
    m_walkEnd = INT32_MAX;
    return 1;
  }
  m_walkEnd = std::max<int32_t>({1, expired + 1, m_current - (kPerfExpireDistance - 1)});
  if (m_current < m_walkEnd) return 1;
  *record = getRecord(m_current);
  return 0;
}

int ORXPerfDataCacheReader::prevRecord(ORXPerfClassCached** record) {
  assert(m_header != nullptr);
  if (m_current < m_walkEnd) return 1;  // the walk is over already
  m_current -= 1;
  // m_expired is read afresh: a writer that lapped the walk ends it here, and so does a rebase
  // (m_expired then lies far below the walk).
  const int64_t oldest = perfdata::expired(m_info).load(std::memory_order_acquire);
  if (m_current < m_walkEnd || m_current <= oldest || m_current - oldest > kPerfExpireDistance)
    return 1;
  *record = getRecord(m_current);
  return 0;
}

ORXPerfClassCached* ORXPerfDataCacheReader::getRecord(int n) const {
  auto* record = reinterpret_cast<ORXPerfClassCached*>(recordAddress(m_header, n, m_rowOffset));
  checkAddress(record);
  return record;
}

bool ORXPerfDataCacheReader::checkAddress(const void* address) const {
  if (!insideMapping(address, m_header, m_file.getSize()))
    ORX::abort(kModule, kCheckSource, kLineReaderOutsideFile, kReaderCheck, kReaderCheck);
  return true;
}

namespace detail {

int checkRingFile(const std::string& path) {
  UniqueFd fd;
  FileId id;
  if (int rc = openReadOnlyAt(path, "perf cache", fd, id); rc != 0) return rc;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return setSystemError(errno, "examine perf cache", path.c_str());
  if (!S_ISREG(st.st_mode)) {
    setErrorMessage("perf cache '%s': not a regular file", path.c_str());
    return EINVAL;
  }
  std::string bytes;
  if (int rc = readWholeFile(fd.get(), path, bytes); rc != 0) return rc;
  uint32_t classes = 0;
  return checkShape(bytes.data(), bytes.size(), path, &classes) ? 0 : EINVAL;
}

}  // namespace detail
}  // namespace ORX
