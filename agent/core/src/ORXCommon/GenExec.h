// GenExec: runs a child program and hands each line of its output to a callback.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXDelegate.h"
#include "ORXCommon/ORXExport.h"
#include "ORXCommon/ORXMutex.h"
#include "ORXCommon/ORXUniqueFd.h"

namespace ORX {

// Runs one child program at a time, with its standard input on /dev/null and its standard output
// (and, when asked, its standard error) on a pipe. A reader thread of the runner splits the
// output into lines and calls the installed callback with each line, without its '\n', as a
// NUL-terminated text; a last line without '\n' is passed at the end of the output, and a line
// longer than kMaxLineLength is passed in pieces of that length, so every byte reaches the
// callback (a NUL byte in the output ends the text of its line early: the text is a C string).
// Output that arrives while no callback is installed is dropped. The child leads a process group
// of its own, so kill() reaches the programs it starts too.
//
// startCallback, stopCallback, kill, isRunning and pid are safe for concurrent use; start, wait
// and run are called by one thread at a time.
class ORX_COMMON_API GenExec : private boost::noncopyable {
 public:
  using Callback = ORXDelegate1FreeThreaded<int, const char*>;

  static constexpr size_t kMaxLineLength = size_t{1} << 20;

  GenExec();
  // Ends a child still running (SIGKILL to its group), reaps it and joins the reader thread.
  ~GenExec();

  // From now on the reader thread calls `callback` with each line. Replaces an earlier one.
  void startCallback(const Callback& callback);
  // Removes the callback; when it returns, no call of it is running and none will start. Called
  // from inside the callback itself, it returns at once (that call is still running).
  void stopCallback();

  // Starts the program argv[0] (looked up in PATH when it holds no '/') with arguments argv.
  // 0, or an errno value with the thread's error message set (ENOENT, EACCES, ... when the
  // program cannot be started; EBUSY when a child is still running, EINVAL for an empty argv).
  int start(const std::vector<std::string>& argv, bool mergeStderr = false);

  // Waits for the child to end. 0 with *exitCode set to its exit status (or 128 + the signal
  // that ended it); once it returns 0, every line of the output has gone to the callback.
  // ETIMEDOUT when `timeoutMs` (>= 0) passed first; ECHILD when no child was started.
  int wait(int* exitCode, int timeoutMs = -1);

  // Sends `signal` to the child's process group. 0, or ESRCH when no child is running.
  int kill(int signal);

  // start() then wait(): 0 with *exitCode, or the error of start().
  int run(const std::vector<std::string>& argv, int* exitCode, bool mergeStderr = false);

  // From the next start() on, the child receives `signal` as soon as the thread that called
  // start() ends (so also when this process dies, even by SIGKILL); 0, the default, turns that
  // off. Only the child itself gets the signal, not the programs it starts. Such a child is made
  // with fork and exec instead of posix_spawn, since the signal must be asked for in between.
  void setParentDeathSignal(int signal);

  // How the last child reaped by wait() ended: true with *signal set when a signal ended it,
  // false when it exited (its exit status is what wait() gave).
  bool endedBySignal(int* signal) const;

  // Whether a started child has not been reaped by wait() yet.
  bool isRunning() const;
  pid_t pid() const;

  // The reader reads the pipe this many bytes at a time.
  static constexpr size_t kReadChunk = 64 * 1024;

 private:
  void readerMain(UniqueFd readFd, int stopFd) ORX_EXCLUDES(m_callbackMutex);
  void deliver(const char* text) ORX_EXCLUDES(m_callbackMutex);
  void finishReader(bool drainGrace) ORX_EXCLUDES(m_callbackMutex);

  mutable ORXMutex m_mutex;
  pid_t m_pid ORX_GUARDED_BY(m_mutex) = -1;  // the last started child
  bool m_reaped ORX_GUARDED_BY(m_mutex) = true;
  int m_exitCode ORX_GUARDED_BY(m_mutex) = 0;
  int m_status ORX_GUARDED_BY(m_mutex) = 0;  // the raw wait status behind m_exitCode
  int m_deathSignal = 0;                     // start() only

  ORXMutex m_callbackMutex;
  ORXCondVar m_callbackIdle;  // m_inCall or m_readerDone changed
  Callback m_callback ORX_GUARDED_BY(m_callbackMutex);
  bool m_inCall ORX_GUARDED_BY(m_callbackMutex) = false;
  bool m_readerDone ORX_GUARDED_BY(m_callbackMutex) = true;
  std::thread::id m_readerId ORX_GUARDED_BY(m_callbackMutex);

  std::thread m_reader;  // start/wait/destructor only
  // The reader's stop pipe; start/wait/destructor only. Both ends close after the reader ends.
  UniqueFd m_stopRead;
  UniqueFd m_stopWrite;
};

}  // namespace ORX
