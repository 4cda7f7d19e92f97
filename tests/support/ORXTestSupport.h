// Fixtures shared by the tests: log capture, temporary folders, child processes.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "ORXCommon/ORXLog.h"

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
// Starts a child running `role`; its stdout goes to `stdoutPath` when given.
pid_t spawnChild(const std::string& role, const std::vector<std::string>& args = {},
                 const std::string& stdoutPath = std::string());
// Starts the program argv[0] (a path) without waiting; its stdout goes to `stdoutPath` when given.
pid_t spawnProgram(const std::vector<std::string>& argv,
                   const std::string& stdoutPath = std::string());
// Waits for `pid`; its exit code, or 128 + signal when a signal ended it.
int waitChild(pid_t pid);
// Runs a program and collects its stdout; returns the exit code as waitChild does.
int runProgram(const std::vector<std::string>& argv, std::string* out);
// As above, also collecting its stderr in *err.
int runProgram(const std::vector<std::string>& argv, std::string* out, std::string* err);
// Waits until the file at `path` contains `text`, for at most `timeoutMs`; whether it did.
bool waitForFileText(const std::string& path, const std::string& text, int timeoutMs = 20000);
// Whether `pid` has ended: gone, or a zombie waiting for its parent.
bool processEnded(pid_t pid);
// Path of the running test binary.
std::string selfPath();

}  // namespace ORX::test

#define ORX_TEST_CHILD(role)                                        \
  static int orxChild_##role(const std::vector<std::string>& args); \
  static const bool orxChildRegistered_##role =                     \
      ::ORX::test::registerChild(#role, &orxChild_##role);          \
  static int orxChild_##role(const std::vector<std::string>& args)
