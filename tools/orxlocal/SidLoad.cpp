// orxlocal sid load DUMPFILE: reads the text form sid dump prints ("KEY: TEXT TEXT ...", one
// line per key; DUMPFILE "-" is stdin) and writes its records into the cache file in one bulk
// load, in key order and in short batches of the file's lock (each a complete change). A record
// whose key the file holds already replaces it; the file's other records stay. Other processes
// see a prefix of the load meanwhile; SIGINT, SIGTERM or SIGHUP stop it after its current batch,
// with the records up to the last key loaded and the others not, and the tool says so.
//
// The whole dump is read and checked before the file is touched: a line without ':' or with an
// empty key, a key or text that is not a SID in its standard form (or does not fit the 127
// characters of a field), a line without texts or with a text twice, a record larger than the
// cache takes, a line longer than any record's text form can be, and a key on two lines are
// refused with the line's number, and nothing is loaded.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Commands.h"
#include "ORXCommon/ORXError.h"
#include "Output.h"
#include "Progress.h"
#include "SidCommands.h"

namespace ORX::tool::sid {

size_t maxLineBytes() {
  return maxRecordSize();
}

LineReader::Result LineReader::next(std::string& line) {
  line.clear();
  int c;
  while ((c = getc_unlocked(m_in)) != EOF && c != '\n') {
    if (line.size() == m_max) return kTooLong;
    line.push_back(static_cast<char>(c));
  }
  if (std::ferror(m_in)) return kReadError;
  m_read += line.size() + (c == '\n' ? 1 : 0);
  return c == EOF && line.empty() ? kEnd : kLine;
}

namespace {

using Text = ORXSIDItem::text_type;

// The most texts one record holds.
uint32_t maxTexts() {
  return (maxRecordSize() - ORXSIDItem::kHeaderBytes) / ORXSIDItem::kTextBytes;
}

// The records of a dump, each as the bytes of an ORXSIDItem, one after the other in `bytes`.
struct Parsed {
  struct Record {
    size_t line;
    size_t offset;  // of the item in `bytes`
  };
  std::string bytes;
  std::vector<Record> records;

  const ORXSIDItem* item(const Record& r) const {
    return reinterpret_cast<const ORXSIDItem*>(bytes.data() + r.offset);
  }
};

// Whether `text` is a SID in the standard form the cache keys by (ORXSID::toString), and fits a
// field; otherwise `why` says what is wrong with it.
bool toSidText(std::string_view text, Text& out, std::string& why) {
  ORXSID sid;
  const std::string s(text);
  if (!sid.fromString(s) || sid.toString() != s) {
    why = "'" + escapeControlChars(s) + "' is not a SID in its standard form (S-R-I-S1-S2-...)";
    return false;
  }
  if (!out.assign(s)) {
    why = "'" + s + "': " + codeText(cachelogic::kTooLarge);
    return false;
  }
  return true;
}

// Parses one line into a record appended to `parsed`; false with the reason in `why`.
bool parseLine(std::string_view line, size_t number, Parsed& parsed, std::string& why) {
  const size_t colon = line.find(':');
  if (line.empty()) {
    why = "empty line";
    return false;
  }
  if (colon == std::string_view::npos) {
    why = "no ':' after the key";
    return false;
  }
  if (colon == 0) {
    why = "the key is empty";
    return false;
  }
  Text key;
  if (!toSidText(line.substr(0, colon), key, why)) return false;
  std::vector<Text> texts;
  std::set<std::string_view> seen;
  std::string_view rest = line.substr(colon + 1);
  constexpr std::string_view kSpace = " \t\r";
  for (size_t at = rest.find_first_not_of(kSpace); at != std::string_view::npos;
       at = rest.find_first_not_of(kSpace, at)) {
    const size_t end = std::min(rest.find_first_of(kSpace, at), rest.size());
    const std::string_view word = rest.substr(at, end - at);
    Text text;
    if (!toSidText(word, text, why)) return false;
    if (!seen.insert(word).second) {
      why = "'" + std::string(word) + "' is listed twice";
      return false;
    }
    if (texts.size() == maxTexts()) {
      why = "more than " + std::to_string(maxTexts()) + " texts; a record holds at most that many";
      return false;
    }
    texts.push_back(text);
    at = end;
  }
  if (texts.empty()) {
    why = "key '" + std::string(key.c_str()) + "' implies no SID";
    return false;
  }
  // The item's bytes, zero-filled; the cache sets m_refs when it stores the record.
  const size_t offset = parsed.bytes.size();
  const uint32_t count = static_cast<uint32_t>(texts.size());
  parsed.bytes.resize(offset + ORXSIDItem::sizeFor(count));
  char* item = parsed.bytes.data() + offset;
  std::memcpy(item + offsetof(ORXSIDItem, m_keySid), &key, sizeof key);
  std::memcpy(item + offsetof(ORXSIDItem, m_sidCount), &count, sizeof count);
  for (uint32_t i = 0; i < count; ++i)
    std::memcpy(item + ORXSIDItem::sizeFor(i), &texts[i], sizeof(Text));
  parsed.records.push_back({number, offset});
  return true;
}

// Reads and checks the whole dump (`name` as messages show it): kExitOk with `parsed` sorted
// by key, else the failure (with the line) on stderr.
int readDump(const CLI::App* command, const std::string& name, std::FILE* in, Parsed& parsed,
             Progress& progress) {
  LineReader reader(in);
  struct stat st;
  const uint64_t total = ::fstat(::fileno(in), &st) == 0 && S_ISREG(st.st_mode)
                             ? static_cast<uint64_t>(st.st_size)
                             : 0;
  progress.step("reading " + name);
  std::string line, why;
  for (size_t number = 1;; ++number) {
    if (number % 1024 == 0) progress.advance(reader.bytesRead(), total);
    const LineReader::Result r = reader.next(line);
    if (r == LineReader::kEnd) break;
    if (r == LineReader::kReadError)
      return fail(command, "cannot read %s: %s", name.c_str(), formatWin32Error(errno).c_str());
    if (r == LineReader::kTooLong)
      return fail(command, "line %zu of %s: longer than %zu bytes", number, name.c_str(),
                  maxLineBytes());
    if (!parseLine(line, number, parsed, why))
      return fail(command, "line %zu of %s: %s", number, name.c_str(), why.c_str());
  }
  progress.step("sorting " + std::to_string(parsed.records.size()) + " records");
  // The bulk load takes the records in strictly ascending key order.
  std::sort(parsed.records.begin(), parsed.records.end(),
            [&parsed](const Parsed::Record& a, const Parsed::Record& b) {
              const Text& ka = parsed.item(a)->m_keySid;
              const Text& kb = parsed.item(b)->m_keySid;
              return ka < kb || (ka == kb && a.line < b.line);
            });
  for (size_t i = 1; i < parsed.records.size(); ++i) {
    const Parsed::Record& a = parsed.records[i - 1];
    const Parsed::Record& b = parsed.records[i];
    if (parsed.item(a)->m_keySid == parsed.item(b)->m_keySid)
      return fail(command, "line %zu of %s: key '%s' is also on line %zu", b.line, name.c_str(),
                  parsed.item(b)->m_keySid.c_str(), a.line);
  }
  return kExitOk;
}

}  // namespace

int load(const CLI::App* command, const Options& options) {
  const std::string& name = options.fileArgument;
  Progress progress(command, false);
  Parsed parsed;
  {
    Input input;
    if (int rc = openInput(command, name, input); rc != kExitOk) return rc;
    if (int rc = readDump(command, input.shown, input.stream, parsed, progress); rc != kExitOk)
      return rc;
  }
  std::string path;
  if (int rc = cachePath(command, options, "", Access::kWrite, path); rc != kExitOk) return rc;
  ORXSIDCachePtr service = openService(command, path);
  if (!service) return kExitSidFile;
  std::vector<std::pair<Text, const ORXSIDItem*>> records;
  records.reserve(parsed.records.size());
  for (const Parsed::Record& r : parsed.records)
    records.emplace_back(parsed.item(r)->m_keySid, parsed.item(r));
  clearErrorMessage();
  progress.step("loading " + std::to_string(records.size()) + " records into '" + path + "'");
  std::optional<ORXSIDCacheLogic::BulkProgress> loaded, stopped;
  const auto control = [&](const ORXSIDCacheLogic::BulkProgress& done) {
    loaded = done;
    if (StopOnSignal::signalled() == 0) return true;
    stopped = done;
    return false;
  };
  int code;
  {
    StopOnSignal stop;
    code = cacheLogicOf(service)->bulkLoad(records, control);
  }
  // Stopped while a batch waited for the lock: the batches before it are what was loaded.
  if (code != 0 && StopOnSignal::signalled() != 0) {
    stopped = loaded.value_or(ORXSIDCacheLogic::BulkProgress{});
    code = 0;
  }
  if (code != 0) {
    progress.clear();
    const int rc = failWithCode(command, code);
    if (loaded)
      fail(command, "%llu of %zu records, every key up to '%s', were loaded before the failure",
           static_cast<unsigned long long>(loaded->changed), records.size(), loaded->last.c_str());
    return rc;
  }
  progress.clear();
  if (stopped && !stopped->hasLast) {
    fail(command, "interrupted before any record was loaded; the file is unchanged");
    return StopOnSignal::exitCode();
  }
  if (stopped) {
    fail(command,
         "interrupted: loaded %llu of %zu records, every key up to '%s'; the rest are not "
         "loaded (load the dump again to finish)",
         static_cast<unsigned long long>(stopped->changed), records.size(), stopped->last.c_str());
    return StopOnSignal::exitCode();
  }
  printOut("loaded %zu records\n", records.size());
  return kExitOk;
}

}  // namespace ORX::tool::sid
