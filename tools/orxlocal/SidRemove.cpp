// orxlocal sid remove SID... [--from FILE]: removes each SID's own record and drops the SIDs
// from every record that implies them, in one walk over the records however many SIDs are
// named. FILE holds SIDs one a line ("-" reads stdin; blank lines are skipped), each line at
// most as long as a line of a dump (maxLineBytes()).
//
// Every SID is read and checked before the file is touched. Then one walk over the index, in key
// order and in short batches of the lock (each a complete change), picks the SIDs' own records
// and every record holding any of them; each is removed or rewritten from the record as it is,
// as uncacheSID does for one SID. Nothing is pinned, so no index is copied and the file does not
// grow. SIGINT, SIGTERM or SIGHUP stop the walk after its current batch: the records up to the
// last key it reached are done, the others unchanged, and the tool says so (exit 128 + signal).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Commands.h"
#include "ORXCommon/ORXError.h"
#include "Progress.h"
#include "SidCommands.h"

namespace ORX::tool::sid {
namespace {

using Text = ORXSIDItem::text_type;
using Cache = ORXSIDCacheLogic;

std::string_view viewOf(const Text& text) {
  return std::string_view(text.c_str(), text.length());
}

// Reads the SIDs of the command line and of --from into `texts` (their fields' text form, each
// once); false with the failure on stderr when one is malformed or the file cannot be read.
bool readSIDs(const CLI::App* command, const Options& options, std::vector<std::string>& texts) {
  std::unordered_set<std::string> seen;
  const auto take = [&](const std::string& word, const std::string& where) {
    ORXSID sid;
    if (!sid.fromString(word)) {
      // The word is outside text: a NUL in it shows as \x00 instead of cutting the line short.
      fail(command, "%s'%s' is not a SID (expected S-R-I-S1-S2-...)", where.c_str(),
           escapeControlChars(word).c_str());
      return false;
    }
    // A SID too long for a field has no record and is in none: nothing to remove.
    Text text;
    if (text.assign(sid.toString()) && seen.insert(sid.toString()).second)
      texts.push_back(sid.toString());
    return true;
  };
  for (const std::string& word : options.sids)
    if (!take(word, "")) return false;
  if (options.from.empty()) return true;
  Input input;
  if (openInput(command, options.from, input) != kExitOk) return false;
  std::FILE* in = input.stream;
  const std::string& shown = input.shown;
  LineReader reader(in);
  std::string line;
  for (size_t number = 1;; ++number) {
    const LineReader::Result r = reader.next(line);
    if (r == LineReader::kEnd) break;
    if (r == LineReader::kReadError) {
      fail(command, "cannot read %s: %s", shown.c_str(), formatWin32Error(errno).c_str());
      return false;
    }
    if (r == LineReader::kTooLong) {
      fail(command, "line %zu of %s: longer than %zu bytes", number, shown.c_str(), maxLineBytes());
      return false;
    }
    std::string_view text(line);
    constexpr std::string_view kSpace = " \t\r";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) continue;
    text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    if (!take(std::string(text), "line " + std::to_string(number) + " of " + shown + ": "))
      return false;
  }
  return true;
}

// The record `stored` without the texts in `gone`, for the cache to store; null when it holds
// none of them. A record left without texts has a count of 0.
std::shared_ptr<ORXSIDItem> without(const ORXSIDItem& stored,
                                    const std::unordered_set<std::string_view>& gone) {
  std::vector<const Text*> kept;
  for (uint32_t i = 0; i < stored.m_sidCount; ++i)
    if (gone.count(viewOf(stored.m_sids[i])) == 0) kept.push_back(&stored.m_sids[i]);
  if (kept.size() == stored.m_sidCount) return nullptr;
  const uint32_t count = static_cast<uint32_t>(kept.size());
  const size_t bytes = ORXSIDItem::sizeFor(count < 1 ? 1 : count);
  std::shared_ptr<char[]> buffer(new char[bytes]());
  auto* item = reinterpret_cast<ORXSIDItem*>(buffer.get());
  std::memcpy(static_cast<void*>(&item->m_keySid), &stored.m_keySid, sizeof(Text));
  item->m_sidCount = count;
  for (uint32_t i = 0; i < count; ++i)
    std::memcpy(reinterpret_cast<char*>(item) + ORXSIDItem::sizeFor(i), kept[i], sizeof(Text));
  return std::shared_ptr<ORXSIDItem>(buffer, item);
}

// Whether `stored` is the record of a SID in `gone` or holds one.
bool touches(const ORXSIDItem& stored, const std::unordered_set<std::string_view>& gone) {
  if (gone.count(viewOf(stored.m_keySid)) != 0) return true;
  for (uint32_t i = 0; i < stored.m_sidCount; ++i)
    if (gone.count(viewOf(stored.m_sids[i])) != 0) return true;
  return false;
}

// Removes the records of `texts` and drops them from every record, in batches: one walk over
// the index picks the records, and each is changed as it is. 0 or the first failing code; when
// a signal stopped the walk, *stopped holds how far it came; *done holds how far it had come at
// the end of its last batch but one.
int removeAll(Cache& cache, const std::vector<std::string>& texts, Progress& progress,
              std::optional<Cache::BulkProgress>* stopped,
              std::optional<Cache::BulkProgress>* done) {
  progress.step("removing " + std::to_string(texts.size()) + " SIDs");
  const std::unordered_set<std::string_view> gone(texts.begin(), texts.end());
  const auto select = [&](const ORXSIDItem& stored) { return touches(stored, gone); };
  const auto change = [&](const ORXSIDItem* stored, std::shared_ptr<ORXSIDItem>& next) {
    if (stored == nullptr) return ORXCacheChange::kKeep;
    if (gone.count(viewOf(stored->m_keySid)) != 0) return ORXCacheChange::kRemove;
    next = without(*stored, gone);
    if (!next) return ORXCacheChange::kKeep;
    return next->m_sidCount > 0 ? ORXCacheChange::kStore : ORXCacheChange::kRemove;
  };
  const auto control = [&](const Cache::BulkProgress& sofar) {
    *done = sofar;
    if (StopOnSignal::signalled() == 0) return true;
    *stopped = sofar;
    return false;
  };
  return cache.modifyEach(select, change, control);
}

}  // namespace

int remove(const CLI::App* command, const Options& options) {
  // Without a SID or --from there is nothing to do: a usage error, as a missing argument is.
  if (options.sids.empty() && options.from.empty()) throw CLI::RequiredError("SID or --from");
  std::vector<std::string> texts;
  if (!readSIDs(command, options, texts)) return kExitFailed;
  std::string path;
  if (int rc = cachePath(command, options, "", Access::kWrite, path); rc != kExitOk) return rc;
  ORXSIDCachePtr service = openService(command, path);
  if (!service) return kExitSidFile;
  if (texts.empty()) return kExitOk;
  Progress progress(command, false);
  clearErrorMessage();
  std::optional<Cache::BulkProgress> stopped, done;
  int code;
  {
    StopOnSignal stop;
    code = removeAll(*cacheLogicOf(service), texts, progress, &stopped, &done);
  }
  // Stopped while a batch waited for the lock: the batches before it are what was applied.
  if (code != cachelogic::kOk && StopOnSignal::signalled() != 0) {
    stopped = done.value_or(Cache::BulkProgress{});
    code = cachelogic::kOk;
  }
  if (code != cachelogic::kOk) {
    progress.clear();
    const int rc = failWithCode(command, code);
    if (done && done->hasLast)
      fail(command,
           "%llu records, every one up to key '%s', were changed before the failure; the records "
           "above it may be unchanged",
           static_cast<unsigned long long>(done->changed), done->last.c_str());
    return rc;
  }
  if (!stopped) return kExitOk;
  progress.clear();
  if (!stopped->hasLast) {
    fail(command, "interrupted before any change; the file is unchanged");
  } else {
    fail(command,
         "interrupted: %llu records changed, every one up to key '%s'; the records above it are "
         "unchanged (run the command again to finish)",
         static_cast<unsigned long long>(stopped->changed), stopped->last.c_str());
  }
  return StopOnSignal::exitCode();
}

}  // namespace ORX::tool::sid
