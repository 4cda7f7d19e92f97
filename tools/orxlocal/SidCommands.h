// What the sources of "orxlocal sid" share: the options, the words for the cache's result
// codes, and the locked copy of a cache file that the read commands work on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ORXCore/internal/ORXCacheCheck.h"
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
  std::string wait;  // --wait SECONDS: the bound of every wait for the file's lock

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

// A copy of the cache file at `path` taken under its lock, and the copy's structure check. The
// file is never created, extended or written.
struct Snapshot {
  std::string bytes;
  ORXCacheCheckReport report;

  // The index of a copy that passed the check (nobody else changes it: its links can be
  // followed); each entry's value leads to its record in `bytes`.
  const ORXSIDCacheLogic::Array& index() const {
    const auto* header = reinterpret_cast<const ORXSIDCacheLogic::Header*>(bytes.data());
    return header->m_root.get()->m_array;
  }
};
// kExitOk with `snapshot` filled (sound or not); else the failure is on stderr and the result
// is kExitSidFile (no such file, it cannot be read, or it is not a cache file at all). Shows its
// steps on `progress`.
int readSnapshot(const CLI::App* command, const std::string& path, Snapshot& snapshot,
                 Progress* progress = nullptr);
// Like readSnapshot, but a copy that is not a sound cache is a failure too (kExitFailed, its
// first problem on stderr).
int readSoundSnapshot(const CLI::App* command, const std::string& path, Snapshot& snapshot,
                      Progress* progress = nullptr);

// The commands; each returns the tool's exit code.
int resolve(const CLI::App* command, const Options& options, const std::vector<ORXSID>& sids);
int dump(const CLI::App* command, const Options& options);
int check(const CLI::App* command, const Options& options);
int stats(const CLI::App* command, const Options& options);
int backup(const CLI::App* command, const Options& options);
int load(const CLI::App* command, const Options& options);
int compact(const CLI::App* command, const Options& options);
int remove(const CLI::App* command, const Options& options);

}  // namespace ORX::tool::sid
