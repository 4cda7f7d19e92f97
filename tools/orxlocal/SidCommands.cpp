// orxlocal sid ...: inspect and change a SID cache file.
//
//   orxlocal sid [--file PATH] [--wait SECONDS] add KEY IMPLIED
//   orxlocal sid [--file PATH] remove SID... [--from FILE]
//   orxlocal sid [--file PATH] resolve PRINCIPAL [GROUP...] [--json]
//   orxlocal sid [--file PATH] dump [--json]
//   orxlocal sid [--file PATH] check [FILE] [--json]
//   orxlocal sid [--file PATH] stats [--json]
//   orxlocal sid [--file PATH] backup DEST
//   orxlocal sid [--file PATH] load DUMPFILE
//   orxlocal sid [--file PATH] compact [FILE] COPY
//
// PATH defaults to the agent folder's "tekagent.sid.cache". add, remove and load go through the
// SID cache service (ORXSIDCachePrototype::createInstance), so they create the file when it is
// absent, seed it, and salvage a damaged file as the agent would; a file that is not a cache is
// refused (exit 2) and left as it is. resolve reads a copy taken under the lock, as the other
// read commands do, and writes nothing. A malformed SID on the command
// line is an error (exit 1) before the file is touched; a file that is absent or cannot be
// opened exits 2. The read-only commands (resolve, dump, check, stats, backup) are in
// SidReadOnly.cpp, load in SidLoad.cpp, remove in SidRemove.cpp, compact in SidCompact.cpp.
//
// Every command waits for the file's lock at most --wait SECONDS (else ORX_SID_LOCK_WAIT, else
// 10 s), says on stderr after a second which process it waits for, and past the bound fails
// naming the holder.
#include "SidCommands.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Json.h"
#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFolders.h"
#include "ORXCommon/ORXLockWait.h"
#include "ORXCore/internal/ORXCacheWaits.h"
#include "Progress.h"

namespace ORX::tool::sid {

std::string Options::path() const {
  if (!file.empty()) return file;
  const std::string folder = getTEKAgentDir();  // empty, with the reason set, when refused
  return folder.empty() ? std::string() : folder + "tekagent.sid.cache";
}

uint32_t maxFileSize() {
  return ORXSIDCacheImpl::kMaxFileSize;
}

uint32_t maxRecordSize() {
  return ORXSIDCacheImpl::kMaxRecordSize;
}

const char* codeMeaning(int code) {
  using namespace cachelogic;
  switch (code) {
    case kMapFailed:
      return "the file could not be mapped";
    case kTooLarge:
      return "SID text longer than 127 characters";
    case kExists:
      return "the key is already present";
    case kMissing:
      return "the key is not present";
    case kNotInitialized:
      return "the cache is not open";
    case kLockFailed:
      return "the file lock could not be taken";
    case kNoRoom:
      return "no room: the file cannot grow (1 GiB at most, or the disk is full)";
    case kBadHeaderSize:
      return "the header size is wrong: not a SID cache file";
    case kBadMagic:
      return "the magic number is wrong: not a SID cache file";
    case kBadKeySize:
      return "the key size is wrong: not a SID cache file";
    case kInvalidated:
      return "the file was invalidated by a process that found it failing";
    case kBadValueTag:
      return "the value tag is wrong: not a SID cache file";
    case kBadItemSize:
      return "the item size is wrong: not a SID cache file";
    case kDamaged:
      return "the file is damaged";
    case kUnsorted:
      return "the records are not in strictly ascending key order";
    default:
      return "";
  }
}

std::string codeText(int code) {
  const std::string words = codeMeaning(code);
  return "error " + std::to_string(code) + (words.empty() ? "" : ": " + words);
}

int failWithCode(const CLI::App* command, int code) {
  Progress::clearActive();
  std::printf("%s\n", codeText(code).c_str());
  if (*getErrorMessage() != '\0') fail(command, "%s", getErrorMessage());
  return kExitFailed;
}

void failMissing(const CLI::App* command, const std::string& path) {
  fail(command, "there is no SID cache file '%s'", path.c_str());
}

bool fileIsThere(const CLI::App* command, const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT)
    failMissing(command, path);
  else
    fail(command, "cannot look at '%s': %s", path.c_str(), formatWin32Error(errno).c_str());
  return false;
}

ORXSIDCachePtr openService(const CLI::App* command, const std::string& path) {
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(path);
  if (!cache) fail(command, "cannot open the SID cache '%s': %s", path.c_str(), getErrorMessage());
  return cache;
}

boost::intrusive_ptr<ORXSIDCacheLogic> cacheLogicOf(const ORXSIDCachePtr& service) {
  // createInstance makes only ORXSIDCacheImpl instances.
  return static_cast<ORXSIDCacheImpl*>(service.get())->getCache();
}

namespace {

// The first wait of the run that lasts a second says which process holds the lock; later ones
// say nothing (one line, as apt says it of its lock).
std::atomic<bool> g_waitShown{false};
void showWait(const char* path, const char* holder) {
  if (g_waitShown.exchange(true)) return;
  Progress::clearActive();
  std::fprintf(stderr, "Waiting for the SID cache lock of '%s', held by %s...\n", path, holder);
  std::fflush(stderr);
}

// Parses the SID arguments; false, with a message, when one is malformed.
bool parseSIDs(const CLI::App* command, const std::vector<std::string>& texts,
               std::vector<ORXSID>& sids) {
  for (const std::string& text : texts) {
    ORXSID sid;
    if (!sid.fromString(text)) {
      fail(command, "'%s' is not a SID (expected S-R-I-S1-S2-...)", text.c_str());
      return false;
    }
    sids.push_back(sid);
  }
  return true;
}

// add KEY IMPLIED, resolve PRINCIPAL [GROUP...].
int runService(const CLI::App* command, const Options& options) {
  std::vector<ORXSID> sids;
  if (!parseSIDs(command, options.sids, sids)) return kExitFailed;
  if (options.path().empty()) return fail(command, "--file needs a path");
  const std::string name = command->get_name();
  if (name == "resolve") return resolve(command, options, sids);
  ORXSIDCachePtr cache = openService(command, options.path());
  if (!cache) return kExitSidFile;
  clearErrorMessage();
  const int code = cache->cacheSID(sids[0], sids[1]);
  return code == 0 ? kExitOk : failWithCode(command, code);
}

}  // namespace
}  // namespace ORX::tool::sid

ORX_TOOL_COMMANDS(sid) {
  using namespace ORX::tool;
  using sid::Options;
  auto options = std::make_shared<Options>();
  CLI::App* group = app.add_subcommand("sid", "Inspect and change a SID cache file");
  group
      ->add_option("--file", options->file,
                   "The SID cache file (default: the agent folder's tekagent.sid.cache)")
      ->type_name(kPathType);
  group
      ->add_option("--wait", options->wait,
                   "How long to wait for the file's lock before giving up, in seconds (a "
                   "fraction allowed, at most 86400; default: ORX_SID_LOCK_WAIT, else 10)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            int64_t nanos = 0;
            if (ORX::cachewait::parseSeconds(text, nanos)) return {};
            return "needs a number of seconds above 0 (at most 86400), not '" + text + "'";
          },
          "", "seconds"))
      ->type_name("SECONDS");
  group->require_subcommand(1);
  describe(group, "orxlocal sid --file /tmp/cache dump", {kExitSidFile});

  // Every sid command: its callback, and its help footer with the exit codes it can give.
  const auto finish = [&options](CLI::App* command, int (*run)(const CLI::App*, const Options&),
                                 const std::string& example) {
    command->callback([command, options, run] {
      int64_t nanos = 0;
      if (!options->wait.empty() && ORX::cachewait::parseSeconds(options->wait, nanos))
        ORX::cachewait::setLockWaitNanos(nanos);
      ORX::setLockWaitObserver(sid::showWait);
      setExitCode(run(command, *options));
    });
    describe(command, example, {kExitSidFile});
  };

  CLI::App* add = group->add_subcommand("add", "Record that holders of KEY also hold IMPLIED");
  add->add_option("KEY IMPLIED", options->sids, "Two SIDs")->required()->expected(2);
  finish(add, sid::runService, "orxlocal sid --file /tmp/cache add S-1-22-1-1000 S-1-5-32-544");

  CLI::App* remove = group->add_subcommand(
      "remove", "Remove each SID's record and every record's use of it, in one walk");
  remove->add_option("SID", options->sids, "The SIDs")->expected(0, -1);
  remove->add_option("--from", options->from, "A file of SIDs, one a line ('-': stdin)")
      ->type_name(kPathType);
  finish(remove, sid::remove,
         "orxlocal sid remove S-1-5-21-7-1001 S-1-5-21-7-1002 --file /tmp/cache");

  CLI::App* resolve =
      group->add_subcommand("resolve", "Print every SID a principal and its groups hold");
  resolve->add_option("PRINCIPAL GROUP", options->sids, "The principal, then its groups")
      ->required()
      ->expected(1, -1);
  addJsonFlag(resolve, options->json);
  finish(resolve, sid::runService,
         "orxlocal sid resolve S-1-22-1-1000 S-1-22-2-1000 --file /tmp/cache");

  CLI::App* dump = group->add_subcommand("dump", "Print every record, KEY: TEXT TEXT ...");
  addJsonFlag(dump, options->json);
  finish(dump, sid::dump, "orxlocal sid dump --file /tmp/cache > /tmp/cache.dump");

  CLI::App* check = group->add_subcommand("check", "Check the structure of a SID cache file");
  check->add_option("FILE", options->fileArgument, "The SID cache file (or --file PATH)")
      ->type_name(kPathType);
  addJsonFlag(check, options->json);
  finish(check, sid::check, "orxlocal sid check /tmp/cache");

  CLI::App* stats = group->add_subcommand(
      "stats", "Show the keys, the room used, free and leaked, and the room left to grow");
  addJsonFlag(stats, options->json);
  finish(stats, sid::stats, "orxlocal sid stats --file /tmp/cache --json");

  CLI::App* backup =
      group->add_subcommand("backup", "Write a checked copy of the file, taken under its lock");
  backup
      ->add_option("DEST", options->fileArgument,
                   "Where the copy goes (replaced by rename; '-': stdout)")
      ->required()
      ->type_name(kPathType);
  finish(backup, sid::backup, "orxlocal sid backup - | gzip > /var/backups/tekagent.sid.cache.gz");

  CLI::App* load = group->add_subcommand(
      "load", "Load the records of a dump (KEY: TEXT TEXT ...) in one step; '-' reads stdin");
  load->add_option("DUMPFILE", options->fileArgument, "The dump, as sid dump prints it")
      ->required()
      ->type_name(kPathType);
  finish(load, sid::load, "orxlocal sid load --file /tmp/cache /tmp/cache.dump");

  CLI::App* compact = group->add_subcommand(
      "compact", "Write a copy holding every record and only the room they need");
  compact
      ->add_option("FILE COPY", options->files,
                   "The SID cache file (or --file PATH), then the new file to write")
      ->required()
      ->expected(1, 2)
      ->type_name(kPathType);
  finish(compact, sid::compact,
         "orxlocal sid compact /var/lib/tekagent/tekagent.sid.cache /var/tmp/compact.sid.cache");
}
