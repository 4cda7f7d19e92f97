// orxlocal perf stat and perf watch: look at a performance cache file without writing to it.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Commands.h"
#include "Json.h"
#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXLog.h"
#include "ORXLibLocal/ORXPerfDataCache.h"
#include "Output.h"
#include "PerfCommands.h"

namespace ORX::tool::perf {
namespace {

struct ClassStat {
  uint32_t recordSize;
  int32_t lastRecord;
  int32_t expired;
};

// The classes of a locked reader's file. The reader's lock() checked the file's shape, so the
// walk of the descriptions stays inside the mapping.
std::vector<ClassStat> classesOf(const ORXPerfDataCacheReader& reader) {
  std::vector<ClassStat> classes;
  const ORXPerfClassHeaderCached* header = reader.getHeader();
  const auto* base = reinterpret_cast<const char*>(header);
  for (uint32_t offset = kPerfFirstInfoOffset; offset < header->m_recordsOffset;) {
    const auto* info = reinterpret_cast<const ORXPerfClassInfoCached*>(base + offset);
    classes.push_back({info->m_recordSize,
                       perfdata::lastRecord(info).load(std::memory_order_acquire),
                       perfdata::expired(info).load(std::memory_order_acquire)});
    offset += static_cast<uint32_t>(info->m_nextInfo);
  }
  return classes;
}

volatile sig_atomic_t g_stop = 0;
extern "C" void onStop(int) {
  g_stop = 1;
}

}  // namespace

int stat(const CLI::App* command, const Options& options) {
  const std::string path = pathOf(command, options);
  if (path.empty()) return kExitFailed;
  ORXPerfDataCacheReader reader(ORXEID::parse(options.eid), 0, options.name);
  if (reader.lock() != 0) return fail(command, "%s", getErrorMessage());
  const ORXPerfClassHeaderCached* header = reader.getHeader();
  const int32_t lockWord = perfdata::lockWord(header).load(std::memory_order_acquire);
  const uint32_t rowSize = header->m_rowSize;
  const uint32_t recordsOffset = header->m_recordsOffset;
  const std::vector<ClassStat> classes = classesOf(reader);
  reader.unlock();
  struct ::stat st {};
  const long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  // A live writer holds an exclusive flock on the file for as long as its value is in the word.
  pid_t holder = 0;
  if (fileLockHolder(path, true, &holder) != 0) return fail(command, "%s", getErrorMessage());
  const char* writer = holder != 0 ? "live" : lockWord != 0 ? "dead" : "none";

  if (options.json) {
    JsonWriter json;
    json.beginObject().key("file").value(path).key("size").value(static_cast<int64_t>(size));
    json.key("lockWord").value(lockWord);
    json.key("readersBarred").value((lockWord & kPerfLockBarsReaders) != 0);
    json.key("writer").value(writer).key("writerPid");
    if (holder > 0) {
      json.value(static_cast<int64_t>(holder));
    } else {
      json.null();
    }
    json.key("recordsOffset").value(recordsOffset).key("rowSize").value(rowSize);
    json.key("classes").beginArray();
    for (size_t k = 0; k < classes.size(); ++k) {
      const ClassStat& c = classes[k];
      json.beginObject().key("index").value(static_cast<int64_t>(k));
      json.key("recordSize").value(c.recordSize).key("lastRecord").value(c.lastRecord);
      json.key("expired").value(c.expired);
      json.key("valid").value(c.lastRecord > c.expired ? c.lastRecord - c.expired : 0);
      json.endObject();
    }
    json.endArray().endObject().print();
    return kExitOk;
  }
  printOut("file: %s\nsize: %lld bytes\n", escapeControlChars(path).c_str(), size);
  printOut("lock word: %d%s\n", lockWord,
           (lockWord & kPerfLockBarsReaders) != 0 ? " (readers barred)" : "");
  if (holder > 0) {
    printOut("writer: live (pid %d)\n", static_cast<int>(holder));
  } else if (holder < 0) {
    printOut("writer: live (pid unknown)\n");
  } else {
    printOut("writer: %s\n", lockWord != 0 ? "dead (the lock word was left set)" : "none");
  }
  printOut("classes: %zu, row size %u bytes, records at offset %u\n", classes.size(), rowSize,
           recordsOffset);
  for (size_t k = 0; k < classes.size(); ++k) {
    const ClassStat& c = classes[k];
    printOut("class %zu: record size %u, last record %d, expired %d, valid %d\n", k, c.recordSize,
             c.lastRecord, c.expired, c.lastRecord > c.expired ? c.lastRecord - c.expired : 0);
  }
  return kExitOk;
}

int watch(const CLI::App* command, const Options& options) {
  const std::string path = pathOf(command, options);
  if (path.empty()) return kExitFailed;
  struct sigaction action {};
  action.sa_handler = onStop;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(sig, &action, nullptr);

  ORXPerfDataCacheReader reader(ORXEID::parse(options.eid), options.classIndex, options.name);
  if (reader.lock() != 0) return fail(command, "%s", getErrorMessage());
  struct ::stat mapped {};
  ::stat(path.c_str(), &mapped);
  // Records published before the watch began are not shown, as tail -f -n 0 would.
  int32_t shown = perfdata::lastRecord(reader.getInfo()).load(std::memory_order_acquire);
  unsigned printed = 0;
  const auto interval = std::chrono::milliseconds(options.intervalMs);
  while (!g_stop && (options.watchCount == 0 || printed < options.watchCount)) {
    const ORXPerfClassInfoCached* info = reader.getInfo();
    // The counters are anybody's who may write the file: checked every round, as lock() checked
    // them, so that a walk stays inside the ring's window and never runs up to the counter's
    // limit (nor past it). Loaded again when they read as no publication leaves them: a writer
    // that moves them down at their limit stores one, then the other.
    int32_t last = 0, oldest = 0;
    bool sound = false;
    for (int load = 0; load < 3 && !sound; ++load) {
      last = perfdata::lastRecord(info).load(std::memory_order_acquire);
      oldest = perfdata::expired(info).load(std::memory_order_acquire);
      sound = last >= 0 && oldest >= 0 && last != INT32_MAX &&
              int64_t{last} - int64_t{oldest} <= kPerfExpireDistance;
    }
    if (!sound)
      return fail(command, "perf cache '%s': class %d has the counters %d (last) and %d (expired)",
                  path.c_str(), options.classIndex, last, oldest);
    // The writer moved the counters down by kPerfCounterRebase at their limit: what was shown
    // moves with them (or, if they moved otherwise, the watch goes on from the newest).
    if (last < shown) {
      const int64_t moved = int64_t{shown} - kPerfCounterRebase;
      shown = moved >= 0 && moved <= last ? static_cast<int32_t>(moved) : last;
    }
    const uint32_t size = info->m_recordSize;
    std::string record(size, '\0');
    for (int32_t n = shown + 1; n <= last && !g_stop; ++n) {
      if (options.watchCount != 0 && printed == options.watchCount) break;
      const int32_t expired = perfdata::expired(info).load(std::memory_order_acquire);
      if (n <= expired) {
        // The writer lapped the watch: those records are gone.
        std::fprintf(stderr, "%s: records %d to %d were overwritten before they were shown\n",
                     commandPath(command).c_str(), n, std::min(expired, last));
        n = std::min(expired, last);  // never beyond the round's end: no step past the limit
        continue;
      }
      std::memcpy(record.data(), reader.getRecord(n), size);
      if (!perfdata::copyStillValid(info, n)) {
        --n;  // lapped while copying: the check above skips it
        continue;
      }
      // Nobody reads the records any more (a closed pipe, a full disk): the watch is over.
      if (!printOut("%s\n", recordLine(n, record.data(), size).c_str()) || !flushOut())
        return kExitFailed;
      shown = n;
      ++printed;
    }
    if (options.watchCount != 0 && printed == options.watchCount) break;
    std::this_thread::sleep_for(interval);
    // The producer replaces a file by renaming a new one into place: follow it, from its start.
    struct ::stat now {};
    if (::stat(path.c_str(), &now) != 0) continue;
    const bool same = now.st_ino == mapped.st_ino && now.st_dev == mapped.st_dev;
    // A file cut short under the mapping would fault at the next read past its end.
    if (same && now.st_size < mapped.st_size)
      return fail(command, "perf cache '%s': cut short to %lld bytes", path.c_str(),
                  static_cast<long long>(now.st_size));
    if (!same) {
      reader.unlock();
      if (reader.lock() != 0) return fail(command, "%s", getErrorMessage());
      mapped = now;
      shown = 0;
    }
  }
  return kExitOk;
}

}  // namespace ORX::tool::perf
