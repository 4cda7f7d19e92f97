// orxlocal sid resolve, dump, check, stats and backup: they read a copy of the whole file taken
// under its lock (readLockedFile) and never create, extend, format, invalidate, replace or write
// the file, nor any other. An
// absent file, or one that cannot be read, exits 2; one that is not a sound cache exits 1.
//
// check runs the full structure check (the heap, the order of the index, every item's size and
// key, every m_refs and m_uses against the holders it can count). Values lists of running
// processes hold array blocks this tool cannot count; they are accepted as long as their counts
// are consistent, and what a writer killed inside a change leaves (leaked blocks, the dirty
// mark) is told in numbers, not as damage: the next holder of the lock repairs it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Commands.h"
#include "Json.h"
#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXLog.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "ORXCore/internal/ORXCacheFiles.h"
#include "ORXCore/internal/ORXCacheWaits.h"
#include "ORXCore/internal/ORXSharedMemoryCheck.h"
#include "Progress.h"
#include "SidCommands.h"

namespace ORX::tool::sid {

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
  if (int rc = readLockedFile(path, true, snapshot.bytes, cachewait::lockWaitNanos()); rc != 0) {
    if (rc == ENOENT)
      failMissing(command, path);
    else
      fail(command, "cannot read the SID cache '%s': %s", path.c_str(), getErrorMessage());
    return kExitSidFile;
  }
  // A file that is not a cache at all (no magic) is not one this command can read, as when it
  // cannot be opened: it is left as it is, and the tool says so with exit 2.
  const std::string& b = snapshot.bytes;
  if (!cachefile::holdsMagic(b.data(), b.size())) {
    fail(command, "'%s' is not a SID cache file (%zu bytes without its magic number)", path.c_str(),
         b.size());
    return kExitSidFile;
  }
  ORXCacheCheckOptions options;
  // Leaks are tolerated by the cache: reported in numbers, not as problems.
  options.reportLeaks = false;
  options.tolerateIndexCopies = true;
  options.maxFileSize = maxFileSize();
  if (progress != nullptr) progress->step("checking " + sizeText(snapshot.bytes.size()));
  snapshot.report =
      checkCacheFile<ORXSIDItem>(snapshot.bytes.data(), snapshot.bytes.size(), options);
  return kExitOk;
}

int readSoundSnapshot(const CLI::App* command, const std::string& path, Snapshot& snapshot,
                      Progress* progress) {
  if (int rc = readSnapshot(command, path, snapshot, progress); rc != kExitOk) return rc;
  if (snapshot.report.ok()) return kExitOk;
  return fail(command, "'%s' is not a sound SID cache: %s", path.c_str(),
              snapshot.report.problems.front().c_str());
}

namespace {

std::string textOf(const ORXSIDItem::text_type& text) {
  return std::string(text.c_str(), text.length());
}

}  // namespace

int dump(const CLI::App* command, const Options& options) {
  const std::string path = options.path();
  Snapshot snapshot;
  if (int rc = readSoundSnapshot(command, path, snapshot); rc != kExitOk) return rc;
  JsonWriter json;
  json.beginObject().key("file").value(path).key("records").beginArray();
  for (const auto& entry : snapshot.index()) {
    const ORXSIDItem* item = entry.value.get();
    if (options.json) {
      json.beginObject().key("key").value(textOf(entry.key)).key("sids").beginArray();
      for (uint32_t i = 0; i < item->m_sidCount; ++i) json.value(textOf(item->m_sids[i]));
      json.endArray().endObject();
      continue;
    }
    std::string line = textOf(entry.key) + ":";
    for (uint32_t i = 0; i < item->m_sidCount; ++i) line += " " + textOf(item->m_sids[i]);
    std::printf("%s\n", escapeControlChars(line).c_str());  // texts from the file
  }
  if (options.json) json.endArray().endObject().print();
  return kExitOk;
}

int resolve(const CLI::App* command, const Options& options, const std::vector<ORXSID>& sids) {
  const std::string path = options.path();
  Snapshot snapshot;
  if (int rc = readSoundSnapshot(command, path, snapshot); rc != kExitOk) return rc;
  // The copy passed the check and nobody else changes it: its links can be followed.
  const auto* header = reinterpret_cast<const ORXSIDCacheLogic::Header*>(snapshot.bytes.data());
  const auto& array = header->m_root.get()->m_array;
  const std::set<ORXSID> resolved = resolveThrough(
      sids.front(), {sids.begin() + 1, sids.end()},
      [&](const ORXSIDItem::text_type& key, uint64_t,
          std::vector<char>& buffer) -> const ORXSIDItem* {
        uint32_t i;
        if (!array.findIndex(key, i)) return nullptr;
        const ORXSIDItem* item = array.at(i)->value.get();
        buffer.assign(reinterpret_cast<const char*>(item),
                      reinterpret_cast<const char*>(item) + item->size());
        return reinterpret_cast<const ORXSIDItem*>(buffer.data());
      });
  if (!options.json) {
    for (const ORXSID& sid : resolved) std::printf("%s\n", sid.toString().c_str());
    return kExitOk;
  }
  JsonWriter json;
  json.beginObject().key("file").value(path);
  json.key("principal").value(sids.front().toString()).key("sids").beginArray();
  for (const ORXSID& sid : resolved) json.value(sid.toString());
  json.endArray().endObject().print();
  return kExitOk;
}

int check(const CLI::App* command, const Options& options) {
  const std::string path = options.fileArgument.empty() ? options.path() : options.fileArgument;
  Snapshot snapshot;
  {
    Progress progress(command, options.json);
    if (int rc = readSnapshot(command, path, snapshot, &progress); rc != kExitOk) return rc;
  }
  const ORXCacheCheckReport& report = snapshot.report;
  if (options.json) {
    JsonWriter json;
    json.beginObject().key("file").value(path).key("ok").value(report.ok());
    json.key("keys").value(report.keys).key("usedBytes").value(report.used);
    json.key("totalBytes").value(report.total).key("leakedBytes").value(report.leakedBytes);
    json.key("olderIndexBlocks").value(report.olderArrays).key("dirty").value(report.dirty);
    json.key("problems").beginArray();
    for (const std::string& problem : report.problems) json.value(problem);
    json.endArray().endObject().print();
  } else if (report.ok()) {
    std::printf("ok\n%u keys, %u bytes used, %u bytes total\n", report.keys, report.used,
                report.total);
    std::printf("%llu bytes in leaked blocks\n",
                static_cast<unsigned long long>(report.leakedBytes));
    if (report.olderArrays != 0)
      std::printf("%u older index blocks held by values lists\n", report.olderArrays);
    if (report.dirty) std::printf("dirty mark set\n");
  } else {
    for (const std::string& problem : report.problems)
      std::printf("%s\n", escapeControlChars(problem).c_str());
  }
  if (report.ok()) return kExitOk;
  return fail(command, "'%s' is not a sound SID cache: %zu problems", path.c_str(),
              report.problems.size());
}

int stats(const CLI::App* command, const Options& options) {
  const std::string path = options.path();
  Snapshot snapshot;
  if (int rc = readSoundSnapshot(command, path, snapshot); rc != kExitOk) return rc;
  const ORXCacheCheckReport& report = snapshot.report;
  // The check found the heap sound, so its walk covers every block.
  const ORXHeapReport heap = checkSharedMemoryHeap(snapshot.bytes.data(), snapshot.bytes.size());
  uint64_t freeBytes = 0, largestFree = 0;
  uint32_t freeBlocks = 0;
  for (const ORXHeapBlockInfo& block : heap.blocks) {
    if (!block.free) continue;
    const uint64_t bytes = static_cast<uint64_t>(block.units) * 8;
    freeBytes += bytes;
    largestFree = std::max(largestFree, bytes);
    ++freeBlocks;
  }
  const uint64_t headroom = maxFileSize() > report.total ? maxFileSize() - report.total : 0;
  const uint64_t fileSize = snapshot.bytes.size();
  if (!options.json) {
    std::printf(
        "keys: %u\nbytes used: %u\nbytes free: %llu\nfree blocks: %u\nlargest free block: %llu\n"
        "bytes in leaked blocks: %llu\nolder index blocks held by values lists: %u\n"
        "file size: %llu\nroom to grow: %llu (of at most %u)\ndirty mark: %s\n",
        report.keys, report.used, static_cast<unsigned long long>(freeBytes), freeBlocks,
        static_cast<unsigned long long>(largestFree),
        static_cast<unsigned long long>(report.leakedBytes), report.olderArrays,
        static_cast<unsigned long long>(fileSize), static_cast<unsigned long long>(headroom),
        maxFileSize(), report.dirty ? "set" : "clear");
    return kExitOk;
  }
  JsonWriter json;
  json.beginObject().key("file").value(path).key("keys").value(report.keys);
  json.key("usedBytes").value(report.used).key("freeBytes").value(freeBytes);
  json.key("freeBlocks").value(freeBlocks).key("largestFreeBlock").value(largestFree);
  json.key("leakedBytes").value(report.leakedBytes);
  json.key("olderIndexBlocks").value(report.olderArrays);
  json.key("fileSize").value(fileSize).key("maxFileSize").value(maxFileSize());
  json.key("growthHeadroom").value(headroom).key("dirty").value(report.dirty);
  json.endObject().print();
  return kExitOk;
}

namespace {

// Writes the copy to stdout, which must not be a terminal; kExitOk or the failure.
int writeToStdout(const CLI::App* command, const std::string& bytes, Progress& progress) {
  if (::isatty(STDOUT_FILENO) == 1)
    return fail(command, "standard output is a terminal; send it to a file or a pipe");
  progress.step("writing to standard output");
  std::fflush(stdout);
  constexpr size_t kChunk = 1 << 20;
  for (size_t done = 0; done < bytes.size();) {
    const size_t n = std::min(kChunk, bytes.size() - done);
    if (int rc = writeAllTo(STDOUT_FILENO, bytes.data() + done, n); rc != 0)
      return fail(command, "cannot write to standard output: %s", formatWin32Error(rc).c_str());
    done += n;
    progress.advance(done, bytes.size());
  }
  return kExitOk;
}

}  // namespace

int backup(const CLI::App* command, const Options& options) {
  const std::string path = options.path();
  const std::string& dest = options.fileArgument;
  Progress progress(command, false);
  Snapshot snapshot;
  if (int rc = readSoundSnapshot(command, path, snapshot, &progress); rc != kExitOk) return rc;
  // "-": the copy goes to stdout, for a pipe or a redirection; nothing else is printed there.
  if (dest == "-") return writeToStdout(command, snapshot.bytes, progress);
  // A copy renamed over the cache itself would leave every process that maps it on a file no
  // longer at the path, each going on with changes nobody else sees.
  struct stat from, to;
  if (::lstat(path.c_str(), &from) == 0 && ::lstat(dest.c_str(), &to) == 0 &&
      from.st_dev == to.st_dev && from.st_ino == to.st_ino)
    return fail(command, "'%s' is the SID cache file itself", dest.c_str());
  progress.step("writing '" + dest + "' (" + sizeText(snapshot.bytes.size()) + ")");
  if (replaceFileWith(dest, snapshot.bytes.data(), snapshot.bytes.size()) != 0)
    return fail(command, "%s", getErrorMessage());
  progress.clear();
  std::printf("%s: %u keys, %zu bytes\n", escapeControlChars(dest).c_str(), snapshot.report.keys,
              snapshot.bytes.size());
  return kExitOk;
}

}  // namespace ORX::tool::sid
