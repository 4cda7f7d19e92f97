// What the sources of "orxlocal sid" share: the options, the words for the cache's result
// codes, and the snapshot of a cache file that the read commands work on.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <memory>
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
  bool create = false;    // --create: add, remove and load may make a missing --file
  int64_t waitNanos = 0;  // --wait SECONDS: the bound of every wait for the file's lock (0: unset)

  // The cache file the command works on: --file, else the agent folder's default; empty, with
  // the reason in the thread's error message, when the agent folder is refused.
  std::string path() const;
};

// Whether a command changes the cache file (add, remove, load) or only reads it.
enum class Access { kRead, kWrite };

// The cache file the command works on: `argument` (a FILE on the command line; "" when none), or
// --file, else the agent folder's default. kExitOk with `path` set, or kExitSidFile with the
// reason on stderr: a refused agent folder (named, with why), a path that holds something other
// than a regular file (a folder, a link, a FIFO, a device, a socket), or, for kWrite, no file at
// a path --file names unless --create allows one to be made. An `argument` and a --file that
// name different files are a usage error (CLI::ValidationError).
int cachePath(const CLI::App* command, const Options& options, const std::string& argument,
              Access access, std::string& path);

// "a folder", "a symbolic link", "a FIFO", ... for an lstat(2) mode that is not a regular file's.
const char* kindOf(unsigned mode);

// The limits of a SID cache: its largest file, its largest record.
uint32_t maxFileSize();
uint32_t maxRecordSize();

// A few words for a result code of the cache (-2 to -19), "" for any other code.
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
// (held until the snapshot goes, or until takeCopy or letGo), or a private copy (in memory, or
// a private file mapped read-only). A file a writer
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
  // Gives back the lock before the reader does what may wait on others (an output that stalls),
  // keeping what it reads: a small file is copied into memory (takeCopy), a larger one into a
  // private file mapped read-only (ORXCacheReadView::detach), so that memory does not grow with
  // the file. 0 or an errno value with the thread's error message set, the lock still held.
  // Nothing when it holds no lock already.
  int letGo();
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

// The signals that stop a command that changes a file: after its batch (StopOnSignal), or with
// its private copy removed (compact).
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// While it lives, SIGINT, SIGTERM and SIGHUP no longer end the tool: they ask the bulk change
// in progress to stop after its current batch (each batch a complete change, so the file is left
// at rest with a prefix of the change applied). One at a time; made by the main thread.
class StopOnSignal {
 public:
  StopOnSignal();
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  // The signal that asked to stop, or 0.
  static int signalled();
  // The exit code of a change stopped by signalled(): 128 + the signal.
  static int exitCode() { return 128 + signalled(); }
};

// A text the command reads (the DUMPFILE of load, the --from of remove), as a stream.
struct Input {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned{nullptr, &std::fclose};
  std::FILE* stream = nullptr;  // owned's, or stdin
  std::string shown;            // as messages name it: "stdin" or "'<path>'"
};
// How long a FIFO may keep its reader waiting for its first bytes.
inline constexpr int kFifoWaitMs = 10000;
// Opens `name` for reading ("-": stdin): a file, a device (/dev/stdin) or a pipe. A folder is
// refused; a FIFO is read once its writer has sent something, and refused when none did within
// kFifoWaitMs. kExitOk with `input` set, or kExitFailed with the reason on stderr.
int openInput(const CLI::App* command, const std::string& name, Input& input);

// The longest line a dump or a list of SIDs may have: 16 MiB, the largest record's size, which
// is more than any record's text form takes (a text of at most 127 characters and its separator
// against a 128-byte field, the key and ':' against the 136-byte head).
size_t maxLineBytes();

// Reads text a line at a time, never holding more than one line of at most maxLineBytes(), so
// that an endless line (/dev/zero) ends in kTooLong, not in all the memory there is. One thread
// at a time; borrows the stream.
class LineReader {
 public:
  enum Result { kLine, kEnd, kTooLong, kReadError };
  explicit LineReader(std::FILE* in) : m_in(in), m_max(maxLineBytes()) {}

  // The next line, without its '\n', in `line`; a last line need not end with one.
  Result next(std::string& line);
  // The bytes read so far.
  uint64_t bytesRead() const { return m_read; }

 private:
  std::FILE* m_in;
  size_t m_max;
  uint64_t m_read = 0;
};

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
