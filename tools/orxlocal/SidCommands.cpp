// orxlocal sid ...: inspect and change a SID cache file.
//
//   orxlocal sid [--file PATH] add KEY IMPLIED
//   orxlocal sid [--file PATH] remove SID
//   orxlocal sid [--file PATH] resolve PRINCIPAL [GROUP...]
//   orxlocal sid [--file PATH] dump
//   orxlocal sid check FILE
//   orxlocal sid [--file PATH] check
//
// PATH defaults to the agent folder's "tekagent.sid.cache". add, remove and resolve go through
// the SID cache service (ORXSIDCachePrototype::createInstance), so they create the file when it
// is absent, seed it, and make a damaged file afresh as the agent would. add records that KEY
// implies IMPLIED (cacheSID); remove drops SID from the cache (uncacheSID); both exit 0 on code
// 0, else print "error <code>" and exit 1. resolve prints the set resolveSIDs makes, one SID a
// line in SID order. A malformed SID on the command line is an error (exit 1); a file that
// cannot be opened exits 2.
//
// dump and check read a copy of the whole file taken under its lock (read-only: they never
// create, extend, format, invalidate or replace a file; an absent file exits 2, one that is not
// a sound cache exits 1). dump prints one line per key in index order, "KEY: TEXT TEXT ...".
// check runs the full structure check (the heap, the order of the index, every item's size and
// key, every m_refs and m_uses against the holders it can count) and prints "ok", a summary
// line, the bytes in leaked blocks, the older index blocks values lists hold, and "dirty mark
// set" when a writer died inside a change that nobody has repaired yet; or one line per problem
// and exits 1. Values lists of running processes hold array blocks this tool cannot count;
// they are accepted as long as their counts are consistent.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFolders.h"
#include "ORXCore/ORXCacheCheck.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "ORXLibLocal/ORXSIDCache.h"

namespace ORX::tool {
namespace {

struct SidOptions {
  std::string file;               // --file PATH, for every sid command
  std::string checkFile;          // the FILE argument of check
  std::vector<std::string> sids;  // the SID arguments of add, remove and resolve

  // The file the command works on.
  std::string path() const { return file.empty() ? getTEKAgentDir() + "tekagent.sid.cache" : file; }
};

// Parses the SID arguments; false, with a message, when one is malformed.
bool parseSIDs(const std::vector<std::string>& texts, std::vector<ORXSID>& sids) {
  for (const std::string& text : texts) {
    ORXSID sid;
    if (!sid.fromString(text)) {
      std::fprintf(stderr, "orxlocal: '%s' is not a SID (expected S-R-I-S1-S2-...)\n",
                   text.c_str());
      return false;
    }
    sids.push_back(sid);
  }
  return true;
}

// The service over `path`; null, with a message, when the file cannot be opened.
ORXSIDCachePtr openService(const std::string& path) {
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(path);
  if (!cache)
    std::fprintf(stderr, "orxlocal: cannot open the SID cache '%s': %s\n", path.c_str(),
                 getErrorMessage());
  return cache;
}

// add KEY IMPLIED, remove SID, resolve PRINCIPAL [GROUP...].
int runService(const std::string& command, const SidOptions& options) {
  std::vector<ORXSID> sids;
  if (!parseSIDs(options.sids, sids)) return 1;
  if (options.path().empty()) {
    std::fprintf(stderr, "orxlocal: --file needs a path\n");
    return 1;
  }
  ORXSIDCachePtr cache = openService(options.path());
  if (!cache) return 2;
  if (command == "resolve") {
    ORXSIDHolder holder{sids.front(), {sids.begin() + 1, sids.end()}};
    cache->resolveSIDs(holder);
    for (const ORXSID& sid : holder.m_groups) std::printf("%s\n", sid.toString().c_str());
    return 0;
  }
  const int code =
      command == "add" ? cache->cacheSID(sids[0], sids[1]) : cache->uncacheSID(sids[0]);
  if (code == 0) return 0;
  std::printf("error %d\n", code);
  return 1;
}

std::string textOf(const ORXSIDItem::text_type& text) {
  return std::string(text.c_str(), text.length());
}

// A copy of the whole file taken under its lock, and its structure check. Nothing in the file
// is created, extended or written. 0 with `report` filled (the copy passed or not), 2 when there
// is no such file, 1 when it cannot be read.
int readSnapshot(const std::string& path, std::string& bytes, ORXCacheCheckReport& report) {
  if (path.empty()) {
    std::fprintf(stderr, "orxlocal: no SID cache file named\n");
    return 2;
  }
  if (int rc = readLockedFile(path, true, bytes); rc != 0) {
    std::fprintf(stderr, "orxlocal: cannot read the SID cache '%s': %s\n", path.c_str(),
                 getErrorMessage());
    return rc == ENOENT ? 2 : 1;
  }
  ORXCacheCheckOptions options;
  // Leaks are tolerated by the cache: reported in numbers, not as problems.
  options.reportLeaks = false;
  options.tolerateIndexCopies = true;
  report = checkCacheFile<ORXSIDItem>(bytes.data(), bytes.size(), options);
  return 0;
}

int runDump(const std::string& path) {
  std::string bytes;
  ORXCacheCheckReport report;
  if (int rc = readSnapshot(path, bytes, report); rc != 0) return rc;
  if (!report.ok()) {
    std::fprintf(stderr, "orxlocal: '%s' is not a sound SID cache: %s\n", path.c_str(),
                 report.problems.front().c_str());
    return 1;
  }
  // The copy passed the check and nobody else changes it: its links can be followed.
  using Header = ORXSIDCacheImpl::Cache::Header;
  const auto* header = reinterpret_cast<const Header*>(bytes.data());
  const auto& array = header->m_root.get()->m_array;
  for (const auto& entry : array) {
    const ORXSIDItem* item = entry.value.get();
    std::string line = textOf(entry.key) + ":";
    for (uint32_t i = 0; i < item->m_sidCount; ++i) line += " " + textOf(item->m_sids[i]);
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

int runCheck(const std::string& path) {
  std::string bytes;
  ORXCacheCheckReport report;
  if (int rc = readSnapshot(path, bytes, report); rc != 0) return rc;
  if (!report.ok()) {
    for (const std::string& problem : report.problems) std::printf("%s\n", problem.c_str());
    std::fprintf(stderr, "orxlocal: '%s' is not a sound SID cache: %zu problems\n", path.c_str(),
                 report.problems.size());
    return 1;
  }
  std::printf("ok\n%u keys, %u bytes used, %u bytes total\n", report.keys, report.used,
              report.total);
  std::printf("%llu bytes in leaked blocks\n", static_cast<unsigned long long>(report.leakedBytes));
  if (report.olderArrays != 0)
    std::printf("%u older index blocks held by values lists\n", report.olderArrays);
  if (report.dirty) std::printf("dirty mark set\n");
  return 0;
}

}  // namespace

ORX_TOOL_COMMANDS(sid) {
  auto options = std::make_shared<SidOptions>();
  CLI::App* sid = app.add_subcommand("sid", "Inspect and change a SID cache file");
  sid->add_option("--file", options->file,
                  "The SID cache file (default: the agent folder's tekagent.sid.cache)");
  sid->require_subcommand(1);

  CLI::App* add = sid->add_subcommand("add", "Record that holders of KEY also hold IMPLIED");
  add->add_option("KEY IMPLIED", options->sids, "Two SIDs")->required()->expected(2);
  add->callback([options] { setExitCode(runService("add", *options)); });

  CLI::App* remove = sid->add_subcommand("remove", "Remove SID and every record's use of it");
  remove->add_option("SID", options->sids, "The SID")->required()->expected(1);
  remove->callback([options] { setExitCode(runService("remove", *options)); });

  CLI::App* resolve =
      sid->add_subcommand("resolve", "Print every SID a principal and its groups hold");
  resolve->add_option("PRINCIPAL GROUP", options->sids, "The principal, then its groups")
      ->required()
      ->expected(1, -1);
  resolve->callback([options] { setExitCode(runService("resolve", *options)); });

  CLI::App* dump = sid->add_subcommand("dump", "Print every record, KEY: TEXT TEXT ...");
  dump->callback([options] { setExitCode(runDump(options->path())); });

  CLI::App* check = sid->add_subcommand("check", "Check the structure of a SID cache file");
  check->add_option("FILE", options->checkFile, "The SID cache file (or --file PATH)");
  check->callback([options] {
    const std::string path = options->checkFile.empty() ? options->path() : options->checkFile;
    if (path.empty()) {
      std::fprintf(stderr, "orxlocal: sid check needs FILE or --file PATH\n");
      setExitCode(2);
      return;
    }
    setExitCode(runCheck(path));
  });
}

}  // namespace ORX::tool
