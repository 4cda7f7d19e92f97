// orxlocal sid compact [FILE] COPY: writes a new cache file at COPY that holds every record of
// FILE (--file, else the default) and only the room they need, as mdb_copy -c or SQLite's
// VACUUM INTO do. FILE is read as one consistent state under its lock and is never changed.
//
// The records go into a fresh file made beside COPY under a private name ("COPY.compact.XXXXXX",
// 0600) in one bulk load, so the file holds one index block and the items one after the other,
// with none of the free or leaked room the source gathered. The new file is synced, read back
// under its lock and checked (sound, the same number of records), and only then named COPY, by a
// rename that never replaces a file: COPY is refused when it exists (the source itself
// included), and a failure at any step, or SIGINT, SIGTERM or SIGHUP, removes the private file
// and leaves no COPY.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "Commands.h"
#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "Output.h"
#include "Progress.h"
#include "SidCommands.h"

namespace ORX::tool::sid {
namespace {

// The private copy a signal would strand, removed by the handler before the signal ends the
// tool. Empty while there is none.
char g_privateCopy[PATH_MAX] = {};

extern "C" void removePrivateCopy(int signal) {
  if (g_privateCopy[0] != '\0') ::unlink(g_privateCopy);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// While it lives, SIGINT, SIGTERM and SIGHUP remove the private copy `path` before they end the
// tool as they would have. One at a time.
class RemovedOnSignal {
 public:
  explicit RemovedOnSignal(const std::string& path) {
    if (path.size() >= sizeof g_privateCopy) return;
    path.copy(g_privateCopy, path.size());
    g_privateCopy[path.size()] = '\0';
    struct sigaction action {};
    action.sa_handler = removePrivateCopy;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
      ::sigaction(kStopSignals[i], &action, &m_old[i]);
    m_armed = true;
  }
  ~RemovedOnSignal() { disarm(); }
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

  // The copy has its final name, or is gone: nothing to remove any more.
  void disarm() {
    if (!m_armed) return;
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
      ::sigaction(kStopSignals[i], &m_old[i], nullptr);
    g_privateCopy[0] = '\0';
    m_armed = false;
  }

 private:
  struct sigaction m_old[std::size(kStopSignals)]{};
  bool m_armed = false;
};

// The folder of `path`, for syncing the rename ("." for a bare name).
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Builds the cache file `made` (an empty file) from the records of `snapshot`; cachelogic's code.
int build(const std::string& made, const Snapshot& snapshot) {
  std::vector<std::pair<ORXSIDItem::text_type, const ORXSIDItem*>> records;
  records.reserve(snapshot.report.keys);
  // The index is in strictly ascending key order, as the bulk load takes it.
  for (const auto& entry : snapshot.index()) records.emplace_back(entry.key, entry.value.get());
  // The last holder lets go of the file before it is synced and renamed.
  boost::intrusive_ptr<ORXSIDCacheLogic> fresh(
      new ORXSIDCacheLogic(made, ORXSIDCacheImpl::kMaxRecordSize, ORXSIDCacheImpl::kMaxValuesLists,
                           ORXSIDCacheImpl::kMaxFileSize));
  int code = fresh->initialize(false);
  if (code == cachelogic::kOk && !records.empty())
    code = fresh->bulkLoad(records, ORXSIDCacheLogic::Alone());
  return code;
}

// The steps after the private file is made; kExitOk, or the failure on stderr (the caller
// removes the file).
int fill(const CLI::App* command, const std::string& made, const Snapshot& source,
         Progress& progress, Snapshot& result) {
  progress.step("writing " + std::to_string(source.report.keys) + " records to '" + made + "'");
  clearErrorMessage();
  if (int code = build(made, source); code != cachelogic::kOk) {
    const std::string why = *getErrorMessage() != '\0' ? getErrorMessage() : codeText(code);
    return fail(command, "cannot write the copy '%s': %s", made.c_str(), why.c_str());
  }
  progress.step("syncing '" + made + "'");
  if (syncPath(made) != 0) return fail(command, "%s", getErrorMessage());
  if (int rc = readSoundSnapshot(command, made, result, &progress); rc != kExitOk)
    return kExitFailed;
  if (result.report.keys != source.report.keys)
    return fail(command, "the copy '%s' holds %u records, not %u", made.c_str(), result.report.keys,
                source.report.keys);
  return kExitOk;
}

}  // namespace

int compact(const CLI::App* command, const Options& options) {
  const bool named = options.files.size() == 2;
  const std::string& copy = options.files.back();
  std::string path;
  if (int rc = cachePath(command, options, named ? options.files[0] : "", Access::kRead, path);
      rc != kExitOk)
    return rc;
  if (!fileIsThere(command, path)) return kExitSidFile;
  // A copy never replaces a file: not the source (whose processes would be left on a file no
  // longer at its path), not an older copy, not anything else.
  struct stat from, to;
  if (::lstat(copy.c_str(), &to) == 0) {
    if (::stat(path.c_str(), &from) == 0 && from.st_dev == to.st_dev && from.st_ino == to.st_ino)
      fail(command, "'%s' is the SID cache file itself", copy.c_str());
    else if (!S_ISREG(to.st_mode))
      fail(command, "'%s' is %s; the copy goes to a new file", copy.c_str(), kindOf(to.st_mode));
    else
      fail(command, "'%s' exists; the copy goes to a new file", copy.c_str());
    return kExitSidFile;
  }
  Progress progress(command, false);
  Snapshot source;
  if (int rc = readSoundSnapshot(command, path, source, &progress); rc != kExitOk) return rc;
  // The build takes a while and writes a file that may be slow to take it: it reads a private
  // copy, so writers need not wait for it, and a large one is not held in memory.
  if (source.letGo() != 0)
    return fail(command, "cannot read the SID cache '%s': %s", path.c_str(), getErrorMessage());

  std::string made;
  // The signals wait while the private file is made and its removal armed: one that came in
  // between would strand the file.
  sigset_t stops, previous;
  sigemptyset(&stops);
  for (int signal : kStopSignals) sigaddset(&stops, signal);
  ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
  if (TemporaryFile::generateTmpName(made, copy + ".compact") != 0) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return fail(command, "cannot make the copy beside '%s': %s", copy.c_str(), getErrorMessage());
  }
  RemovedOnSignal removed(made);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  Snapshot result;
  if (int rc = fill(command, made, source, progress, result); rc != kExitOk) {
    removeFile(made);
    return rc;
  }
  const int renamed = renameNoReplace(made, copy);
  removed.disarm();
  if (renamed != 0) {
    const std::string why = getErrorMessage();
    removeFile(made);
    return fail(command, "%s", why.c_str());
  }
  // The new name lasts through a crash once the folder is synced too.
  syncPath(folderOf(copy));
  progress.clear();
  printOut("%s: %u keys, %zu bytes (%s: %zu bytes)\n", copy.c_str(), result.report.keys,
           result.size, path.c_str(), source.size);
  return kExitOk;
}

}  // namespace ORX::tool::sid
