// orxlocal sid ...: inspect and change a SID cache file.
//
//   orxlocal sid [--file PATH] [--wait SECONDS] add KEY IMPLIED [--create]
//   orxlocal sid [--file PATH] remove SID... [--from FILE] [--create]
//   orxlocal sid [--file PATH] resolve PRINCIPAL [GROUP...] [--json]
//   orxlocal sid [--file PATH] show SID [--json]
//   orxlocal sid [--file PATH] dump [--json]
//   orxlocal sid [--file PATH] check [FILE] [--json]
//   orxlocal sid [--file PATH] stats [--json]
//   orxlocal sid [--file PATH] backup DEST
//   orxlocal sid [--file PATH] load DUMPFILE [--create]
//   orxlocal sid [--file PATH] compact [FILE] COPY
//
// PATH defaults to the agent folder's "tekagent.sid.cache"; an empty PATH (or FILE, DEST, ...)
// is a usage error, never the default, and a FILE beside a --file that names another file is
// one too. add, remove and load go through the SID cache service
// (ORXSIDCachePrototype::createInstance), so they seed the file and salvage a damaged file as
// the agent would; they create the default file when it is absent, but a file --file names only
// with --create (a typo makes no cache). A path that holds anything but a regular file is
// refused (exit 2) and left as it is, as is a file that is not a cache. resolve and show read
// the file under its shared lock, as the other read commands do, and write nothing. A malformed SID
// on the command line is an error (exit 1) before the file is touched; a file that is absent or
// cannot be opened exits 2. The read-only commands (resolve, show, dump, check, stats, backup) are
// in SidReadOnly.cpp, load in SidLoad.cpp, remove in SidRemove.cpp, compact in SidCompact.cpp.
//
// Every command waits for the file's lock at most --wait SECONDS (else ORX_SID_LOCK_WAIT, else
// 10 s), says on stderr after a second which process it waits for, and past the bound fails
// naming the holder.
#include "SidCommands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Help.h"
#include "Json.h"
#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFolders.h"
#include "ORXCommon/ORXLockWait.h"
#include "ORXCommon/ORXUniqueFd.h"
#include "ORXCommon/internal/ORXSysCall.h"
#include "ORXCore/internal/ORXCacheWaits.h"
#include "Output.h"
#include "Progress.h"

namespace ORX::tool::sid {

namespace {

// The signal that asked the change to stop; a lock-free atomic, so the handler may store it.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
struct sigaction g_previous[std::size(kStopSignals)];

extern "C" void askToStop(int signal) {
  int none = 0;
  g_stopSignal.compare_exchange_strong(none, signal, std::memory_order_relaxed);
}

}  // namespace

StopOnSignal::StopOnSignal() {
  g_stopSignal.store(0, std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = askToStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // the batch in progress goes on to its end
  for (size_t i = 0; i < std::size(kStopSignals); ++i)
    ::sigaction(kStopSignals[i], &action, &g_previous[i]);
  // A batch waiting for the lock (a holder stopped or slow) gives up at once: nothing of it is
  // applied yet, so the change stops where the last batch left it.
  setLockWaitStop([] { return signalled() != 0; });
}

StopOnSignal::~StopOnSignal() {
  setLockWaitStop(nullptr);
  for (size_t i = 0; i < std::size(kStopSignals); ++i)
    ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
}

int StopOnSignal::signalled() {
  return g_stopSignal.load(std::memory_order_relaxed);
}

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
    case kBadSID:
      return "not a parsed SID";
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
  printOut("%s\n", codeText(code).c_str());
  if (*getErrorMessage() != '\0') fail(command, "%s", getErrorMessage());
  return kExitFailed;
}

const char* kindOf(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a folder";
    case S_IFLNK:
      return "a symbolic link";
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    default:
      return "not a regular file";
  }
}

int cachePath(const CLI::App* command, const Options& options, const std::string& argument,
              Access access, std::string& path) {
  if (!argument.empty() && !options.file.empty() && argument != options.file) {
    // Two spellings of one file are one file; two files are a mistake the tool cannot settle.
    struct stat a, f;
    if (::stat(argument.c_str(), &a) != 0 || ::stat(options.file.c_str(), &f) != 0 ||
        a.st_dev != f.st_dev || a.st_ino != f.st_ino)
      throw CLI::ValidationError("'" + escapeControlChars(argument) + "' and --file '" +
                                 escapeControlChars(options.file) +
                                 "' name different files; give the file once");
  }
  const bool named = !argument.empty() || !options.file.empty();
  path = !argument.empty() ? argument : options.path();
  if (path.empty()) {
    fail(command, "no agent folder for the default SID cache file: %s", getErrorMessage());
    return kExitSidFile;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      fail(command, "cannot look at '%s': %s", path.c_str(), formatWin32Error(errno).c_str());
      return kExitSidFile;
    }
    // A missing default file is made as the agent makes it; a named one is most likely a typo.
    if (access == Access::kWrite && named && !options.create) {
      fail(command, "there is no SID cache file '%s' (--create makes one)", path.c_str());
      return kExitSidFile;
    }
    return kExitOk;  // a read command says that it is missing when it reads
  }
  if (!S_ISREG(st.st_mode)) {
    fail(command, "'%s' is %s, not a SID cache file; left as it is", path.c_str(),
         kindOf(st.st_mode));
    return kExitSidFile;
  }
  return kExitOk;
}

int openInput(const CLI::App* command, const std::string& name, Input& input) {
  if (name == "-") {
    input.stream = stdin;
    input.shown = "stdin";
    return kExitOk;
  }
  input.shown = "'" + name + "'";
  // Without waiting: a FIFO nobody opened for writing would block the open itself.
  UniqueFd fd(retryOnEintr(
      [&] { return ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd)
    return fail(command, "cannot open '%s': %s", name.c_str(), formatWin32Error(errno).c_str());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return fail(command, "cannot look at '%s': %s", name.c_str(), formatWin32Error(errno).c_str());
  if (S_ISDIR(st.st_mode))
    return fail(command, "'%s' is a folder, not a file to read", name.c_str());
  if (S_ISFIFO(st.st_mode)) {
    pollfd ready{fd.get(), POLLIN, 0};
    const int n = retryOnEintr([&] { return ::poll(&ready, 1, kFifoWaitMs); });
    if (n == 0)
      return fail(command, "'%s' is a FIFO that nobody wrote to within %d s", name.c_str(),
                  kFifoWaitMs / 1000);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(command, "cannot read '%s': %s", name.c_str(), formatWin32Error(errno).c_str());
  std::FILE* stream = ::fdopen(fd.get(), "r");
  if (stream == nullptr)
    return fail(command, "cannot read '%s': %s", name.c_str(), formatWin32Error(errno).c_str());
  (void)fd.release();  // the stream owns it now
  input.owned.reset(stream);
  input.stream = stream;
  return kExitOk;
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

// add KEY IMPLIED, resolve PRINCIPAL [GROUP...], show SID.
int runService(const CLI::App* command, const Options& options) {
  std::vector<ORXSID> sids;
  if (!parseSIDs(command, options.sids, sids)) return kExitFailed;
  const std::string name = command->get_name();
  if (name == "resolve") return resolve(command, options, sids);
  if (name == "show") return show(command, options, sids.front());
  std::string path;
  if (int rc = cachePath(command, options, "", Access::kWrite, path); rc != kExitOk) return rc;
  ORXSIDCachePtr cache = openService(command, path);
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
      ->check(nonEmptyPath())
      ->type_name(kPathType);
  group
      ->add_option_function<std::string>(
          "--wait",
          [options](const std::string& text) {
            // Parsed once; the check below has refused what does not parse.
            ORX::cachewait::parseSeconds(text, options->waitNanos);
          },
          "How long to wait for the file's lock before giving up, in seconds (a "
          "fraction allowed, at most 86400; default: ORX_SID_LOCK_WAIT, else 10)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            int64_t nanos = 0;
            if (ORX::cachewait::parseSeconds(text, nanos)) return {};
            return "needs a number of seconds above 0 (at most 86400), not '" + text + "'";
          },
          "", "seconds"))
      ->type_name(kSecondsType);
  group->require_subcommand(1);
  describe(group, "orxlocal sid --file /tmp/cache dump", {kExitSidFile});

  // Every sid command: its callback, and its help footer with the exit codes it can give.
  const auto finish = [&options](CLI::App* command, int (*run)(const CLI::App*, const Options&),
                                 const std::string& example, bool interruptible = false) {
    // The commands that write: a file named by --file that is not there is a typo until
    // --create says otherwise.
    const std::string name = command->get_name();
    if (name == "add" || name == "remove" || name == "load")
      command->add_flag("--create", options->create,
                        "Make the file named by --file when it is absent (else exit 2)");
    command->callback([command, options, run] {
      if (options->waitNanos > 0) ORX::cachewait::setLockWaitNanos(options->waitNanos);
      ORX::setLockWaitObserver(sid::showWait);
      setExitCode(run(command, *options));
    });
    if (interruptible)
      describe(command, example, {kExitSidFile, kExitInterrupted});
    else
      describe(command, example, {kExitSidFile});
  };

  CLI::App* add = group->add_subcommand("add", "Record that holders of KEY also hold IMPLIED");
  add->add_option("KEY IMPLIED", options->sids, "Two SIDs")->required()->expected(2);
  finish(add, sid::runService,
         "orxlocal sid --file /tmp/cache add S-1-22-1-1000 S-1-5-32-544 --create");

  CLI::App* remove = group->add_subcommand(
      "remove",
      "Remove each SID's record and every record's use of it, in one walk in short batches");
  remove->add_option("SID", options->sids, "The SIDs")->expected(0, -1);
  remove->add_option("--from", options->from, "A file of SIDs, one a line ('-': stdin)")
      ->check(nonEmptyPath())
      ->type_name(kPathType);
  finish(remove, sid::remove,
         "orxlocal sid remove S-1-5-21-7-1001 S-1-5-21-7-1002 --file /tmp/cache", true);

  CLI::App* resolve =
      group->add_subcommand("resolve", "Print every SID a principal and its groups hold");
  resolve->add_option("PRINCIPAL GROUP", options->sids, "The principal, then its groups")
      ->required()
      ->expected(1, -1);
  addJsonFlag(resolve, options->json);
  finish(resolve, sid::runService,
         "orxlocal sid resolve S-1-22-1-1000 S-1-22-2-1000 --file /tmp/cache");

  CLI::App* show = group->add_subcommand(
      "show", "Print one key's record, KEY: TEXT TEXT ... (exit 1 when it has none)");
  show->add_option("SID", options->sids, "The key")->required()->expected(1);
  addJsonFlag(show, options->json);
  finish(show, sid::runService, "orxlocal sid show S-1-5-32-544 --file /tmp/cache");

  CLI::App* dump = group->add_subcommand("dump", "Print every record, KEY: TEXT TEXT ...");
  addJsonFlag(dump, options->json);
  finish(dump, sid::dump, "orxlocal sid dump --file /tmp/cache > /tmp/cache.dump");

  CLI::App* check = group->add_subcommand(
      "check",
      "Check the structure of a SID cache file; one a killed writer left dirty, as mended");
  check->add_option("FILE", options->fileArgument, "The SID cache file (or --file PATH)")
      ->check(nonEmptyPath())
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
      ->add_option(
          "DEST", options->fileArgument,
          "Where the copy goes: a new file, or an earlier copy (a regular file) replaced by "
          "rename; '-': stdout")
      ->required()
      ->check(nonEmptyPath())
      ->type_name(kPathType);
  finish(backup, sid::backup, "orxlocal sid backup - | gzip > /var/backups/tekagent.sid.cache.gz");

  CLI::App* load = group->add_subcommand(
      "load", "Load the records of a dump (KEY: TEXT TEXT ...) in short batches; '-' reads stdin");
  load->add_option("DUMPFILE", options->fileArgument, "The dump, as sid dump prints it")
      ->required()
      ->check(nonEmptyPath())
      ->type_name(kPathType);
  finish(load, sid::load, "orxlocal sid load --file /tmp/cache /tmp/cache.dump --create", true);

  CLI::App* compact = group->add_subcommand(
      "compact", "Write a copy holding every record and only the room they need");
  compact
      ->add_option("FILE COPY", options->files,
                   "The SID cache file (or --file PATH), then the new file to write")
      ->required()
      ->expected(1, 2)
      ->check(nonEmptyPath())
      ->type_name(kPathType);
  finish(compact, sid::compact,
         "orxlocal sid compact /var/lib/tekagent/tekagent.sid.cache /var/tmp/compact.sid.cache");
  // The file comes first and may be left out (then --file or the default names it).
  setSynopsis(compact, "orxlocal sid [--file PATH] [--wait SECONDS] compact [FILE] COPY");
}
