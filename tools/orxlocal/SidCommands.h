// What the sources of "orxlocal sid" share: the options, the words for the cache's result
// codes, and the snapshot of a cache file that the read commands work on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ORXCore/internal/ORXCacheCheck.h"
#include "ORXCore/internal/ORXCacheMend.h"
#include "ORXCore/internal/ORXCacheReadView.h"
#include "ORXLibLocal/internal/ORXSIDCacheImpl.h"

namespace ORX::tool {
class Progress;
}

namespace ORX::tool::sid {

struct Options {
  std::string file;                // --file PATH, for every sid command
  std::string fileArgument;        // the FILE of check, the DEST of backup, the DUMPFILE of load
  std::vector<std::string> files;  // the [FILE] COPY of compact
  std::vector<std::string> sids;   // the SID arguments of add, remove and resolve
  std::string from;                // remove --from: a file of SIDs, one a line ("-": stdin)
  bool json = false;

  // The cache file the command works on: --file, else the agent folder's default.
  std::string path() const;
};

// The limits of a SID cache: its largest file, its largest record.
uint32_t maxFileSize();
uint32_t maxRecordSize();

// A few words for a result code of the cache (-2 to -17), "" for any other code.
const char* codeMeaning(int code);
// "error <code>: <words>" (just "error <code>" when there are no words for it).
std::string codeText(int code);
// Prints codeText(code) on stdout and the thread's error message, when there is one, on stderr
// as `command`'s failure; returns kExitFailed.
int failWithCode(const CLI::App* command, int code);

// The SID cache service over `path`, made (created, seeded, recovered) as the agent makes it;
// null, with the reason on stderr, when the file cannot be opened.
ORXSIDCachePtr openService(const CLI::App* command, const std::string& path);
// The cache logic behind a service that openService made, shared with the caller.
boost::intrusive_ptr<ORXSIDCacheLogic> cacheLogicOf(const ORXSIDCachePtr& service);

// Prints that there is no cache file at `path`, as `command`'s failure.
void failMissing(const CLI::App* command, const std::string& path);
// Whether a file (of any kind) is at `path`, without following a final symbolic link. When
// none is, prints why on stderr, as `command`'s failure, and returns false.
bool fileIsThere(const CLI::App* command, const std::string& path);

// A cache file at `path` as the read commands see it: mapped read-only under its shared lock
// (held until the snapshot goes, or until takeCopy), or a private copy in memory. A file a writer
// left inside a change (the dirty mark set) is copied and mended in memory, and read as mended:
// the file itself is never created, extended or written.
struct Snapshot {
  ORXCacheReadView view;
  std::string copy;  // the private copy, when there is one
  const char* data = nullptr;
  size_t size = 0;
  // A writer died inside a change: `data` is the mended copy (when mend.ok()), or the copy as it
  // was left (when the mend found what it cannot explain).
  bool leftDirty = false;
  ORXCacheMendReport mend;
  ORXCacheCheckReport report;  // the full check, by readSoundSnapshot and check only

  // The index of a snapshot that passed the full check (nobody changes it while the snapshot
  // lives: its links can be followed); each entry's value leads to its record.
  const ORXSIDCacheLogic::Array& index() const {
    const auto* header = reinterpret_cast<const ORXSIDCacheLogic::Header*>(data);
    return header->m_root.get()->m_array;
  }
  // Lets go of the pages of the mapping read so far (see ORXCacheReadView::releaseResident).
  void releaseResident() const { view.releaseResident(); }
  // Reads the file into `copy` (with pread, so none of it is mapped) and gives back the lock;
  // 0 or an errno value with the thread's error message set. Nothing when it is a copy already.
  int takeCopy();
};
// kExitOk with `snapshot` opened (and a dirty file mended in memory), not yet checked; else the
// failure is on stderr and the result is kExitSidFile (no such file, it cannot be read, or it is
// not a cache file at all). Shows its steps on `progress`.
int readSnapshot(const CLI::App* command, const std::string& path, Snapshot& snapshot,
                 Progress* progress = nullptr);
// readSnapshot, then the checks that cost the same whatever the file holds (the header, the
// heap's head, the root index block): what a command that reads only what it visits needs before
// it follows the index. A file that fails them (or that the mend could not put right) is a
// failure: kExitFailed, its first problem on stderr.
int readUsableSnapshot(const CLI::App* command, const std::string& path, Snapshot& snapshot,
                       Progress* progress = nullptr);
// readSnapshot, then the full structure check into snapshot.report: a snapshot that is not a
// sound cache is a failure too (kExitFailed, its first problem on stderr).
int readSoundSnapshot(const CLI::App* command, const std::string& path, Snapshot& snapshot,
                      Progress* progress = nullptr);

// The commands; each returns the tool's exit code.
int resolve(const CLI::App* command, const Options& options, const std::vector<ORXSID>& sids);
int show(const CLI::App* command, const Options& options, const ORXSID& sid);
int dump(const CLI::App* command, const Options& options);
int check(const CLI::App* command, const Options& options);
int stats(const CLI::App* command, const Options& options);
int backup(const CLI::App* command, const Options& options);
int load(const CLI::App* command, const Options& options);
int compact(const CLI::App* command, const Options& options);
int remove(const CLI::App* command, const Options& options);

}  // namespace ORX::tool::sid
