// Fixtures shared by the tests: log capture, temporary folders, child processes.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ORXCommon/ORXLog.h"
#include "ORXCommon/ORXUniqueFd.h"

namespace ORX::test {

// Captures every log record of the process while it lives. Safe for concurrent use.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // The records made at `line` of `source` (source as passed to Log2).
  std::vector<LogRecord> at(const std::string& source, int line) const;
  void clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<LogRecord> m_records;
  LogSink m_previous;
};

// A fresh folder under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Sets an environment variable for a scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  bool m_had;
  std::string m_old;
};

// Child processes: the test binary runs itself with "--orx-child ROLE ARGS..." and main() calls
// the function registered for ROLE (ORX_TEST_CHILD) instead of the tests; its result is the
// child's exit code.
using ChildMain = int (*)(const std::vector<std::string>& args);
bool registerChild(const char* role, ChildMain main);
// A start line for child processes, so that they begin their work at the same moment: a FIFO
// that the test holds open for writing. Children block in waitAtGate until release() closes
// it, which wakes every one of them at once. The test's side; the FIFO is removed on
// destruction.
class StartGate {
 public:
  explicit StartGate(const std::string& path);
  ~StartGate();
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  const std::string& path() const { return m_path; }
  void release() { m_writer.reset(); }

 private:
  std::string m_path;
  UniqueFd m_writer;
};
// The child's side: stands at the gate at `path`, says so by writing "ready" to `readyPath`, and
// waits until the gate is released, for at most `timeoutMs`; whether it was released.
bool waitAtGate(const std::string& path, const std::string& readyPath, int timeoutMs = 20000);

// A stopped process that holds the exclusive flock() of the folder at `path`, as a process
// stopped (or a stranger holding on) inside a folder-locked section would. Made by fork(), so
// only async-signal-safe calls run in it; killed and reaped by release() or on destruction.
// One thread at a time.
class StoppedFolderLockHolder {
 public:
  explicit StoppedFolderLockHolder(const std::string& path);
  ~StoppedFolderLockHolder() { release(); }
  StoppedFolderLockHolder(const StoppedFolderLockHolder&) = delete;
  StoppedFolderLockHolder& operator=(const StoppedFolderLockHolder&) = delete;

  // Whether the process holds the lock and is stopped.
  bool holding() const { return m_pid > 0; }
  // Kills the process, which drops the lock.
  void release();

 private:
  pid_t m_pid = -1;
};

// Starts a child running `role`; its stdout goes to `stdoutPath` when given.
pid_t spawnChild(const std::string& role, const std::vector<std::string>& args = {},
                 const std::string& stdoutPath = std::string());
// Starts the program argv[0] (a path) without waiting; its stdout goes to `stdoutPath` when given.
pid_t spawnProgram(const std::vector<std::string>& argv,
                   const std::string& stdoutPath = std::string());
// Waits for `pid`; its exit code, or 128 + signal when a signal ended it.
int waitChild(pid_t pid);
// What waitChildFor and runProgram return when the child had to be killed for taking too long.
inline constexpr int kTimedOut = -2;
// Waits for `pid` for at most `timeoutMs`, then kills it (SIGKILL) and reaps it; the exit code
// as waitChild gives it, or kTimedOut.
int waitChildFor(pid_t pid, int timeoutMs);
// Runs a program and collects its stdout (and its stderr, when `err` is given); returns the exit
// code as waitChild does, or kTimedOut when it ran longer than `timeoutMs` and was killed.
int runProgram(const std::vector<std::string>& argv, std::string* out, std::string* err = nullptr,
               int timeoutMs = 120000);
// Waits until the file at `path` contains `text`, for at most `timeoutMs`; whether it did.
bool waitForFileText(const std::string& path, const std::string& text, int timeoutMs = 20000);
// Waits until a file exists at `path`, for at most `timeoutMs`; whether it did.
bool waitForFile(const std::string& path, int timeoutMs = 20000);
// The lines, each ended by '\n': a list of problems for a failure message.
std::string joined(const std::vector<std::string>& lines);
// Whether `pid` has ended: gone, or a zombie waiting for its parent.
bool processEnded(pid_t pid);
// Path of the running test binary.
std::string selfPath();
// Writes `text` to the file at `path`, replacing it (a marker another process waits for).
void writeFile(const std::string& path, const std::string& text);

// A second user for tests of what another user can do to our files: any uid but ours and
// root's works, a passwd entry is not needed. Switching to it needs root.
inline constexpr uid_t kOtherUid = 65534;
// Whether this process may act as another user (it runs as root).
bool canActAsOtherUser();
// Makes the calling process user and group `uid` for good (no supplementary groups). Whether
// it did. Call it only in a child process of its own, before it starts threads.
bool becomeUser(uid_t uid);
// Runs `body` as kOtherUid in a forked child (umask 0) and returns its result, 126 when the child
// could not become that user, or 128 + signal. `body` runs in a copy of a process that may have
// threads: it must make system calls only (mkdir, symlink, open, write, chmod), nothing that
// allocates or locks.
int asOtherUser(const std::function<int()>& body);
// For asOtherUser: each is 0 when done, else errno. A file gets `text` and the mode `mode`.
int makeFolder(const std::string& path, mode_t mode);
int makeFile(const std::string& path, const char* text, mode_t mode);
// In a child process of its own, before it starts threads: moves the process into a mount
// namespace of its own (unshare(CLONE_NEWNS), mounts private from then on) and mounts a tmpfs
// with `options` ("size=4m,mode=0700") on the folder `dir`, which this process alone sees and
// which goes with it. 0 when done; kSkipChild when the process may not (not root, or a container
// that refuses mounts), so the test can skip.
inline constexpr int kSkipChild = 77;
int mountPrivateTmpfs(const std::string& dir, const char* options);
// Remounts the tmpfs that mountPrivateTmpfs made at `dir` read-only: 0 or kSkipChild.
int remountReadOnly(const std::string& dir, const char* options);

// True in builds with a sanitizer, where long-running tests shorten themselves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif
// The integer in the environment variable `name`, or `fallback` when it is unset or not a number.
long envNumber(const char* name, long fallback);

}  // namespace ORX::test

#define ORX_TEST_CHILD(role)                                        \
  static int orxChild_##role(const std::vector<std::string>& args); \
  static const bool orxChildRegistered_##role =                     \
      ::ORX::test::registerChild(#role, &orxChild_##role);          \
  static int orxChild_##role(const std::vector<std::string>& args)

// In a child role: ends the child with exit code 1, naming the line, unless `condition` holds.
#define CHILD_CHECK(condition)                                                           \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #condition); \
      return 1;                                                                          \
    }                                                                                    \
  } while (0)
