#include "ORXCommon/GenExec.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

// Collects the texts the runner hands over. Safe for concurrent use.
class Lines {
 public:
  // The callback keeps a raw pointer to this object, so a Lines must outlive the GenExec that
  // calls it. The tests declare it before the GenExec, and so it is destroyed after it.
  GenExec::Callback delegate() { return GenExec::Callback(this, &Lines::take); }

  // Returns a copy made under the lock, so a caller can compare it without holding off the thread
  // that appends.
  std::vector<std::string> get() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

 private:
  // Static because the callback is a plain function with a context pointer; delegate() passes this
  // as that context. The text is copied up to its terminating zero byte, so nothing here depends
  // on how long the runner keeps its buffer.
  static int take(void* self, const char* text) {
    auto* lines = static_cast<Lines*>(self);
    std::lock_guard lock(lines->m_mutex);
    lines->m_lines.emplace_back(text);
    return 0;
  }

  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// The byte at a position depends on that position modulo 26, so a lost or repeated piece shows up
// in a comparison unless its length is a multiple of 26. pattern(3, 0) is "abc" and pattern(3, 7)
// is "hij", so line and tail cannot be taken for one another.
std::string pattern(size_t n, size_t offset) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i + offset) % 26);
  return s;
}

// Writes args[0] bytes of pattern(.., 0) and '\n', then args[1] bytes of pattern(.., 7) without.
ORX_TEST_CHILD(write_long) {
  std::string out = pattern(std::stoul(args.at(0)), 0) + "\n" + pattern(std::stoul(args.at(1)), 7);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

using test::processEnded;

TEST(GenExecTest, EachOutputLineIsOneCall) {
  struct Case {
    const char* script;
    std::vector<std::string> lines;
  };
  // A newline alone ends a line. An empty line is a call with "", a last line without a newline is
  // still handed over, and a program that prints nothing causes no call. Spaces, tabs and '\r' are
  // kept, so " spaced \r\n" arrives as " spaced \r".
  const Case cases[] = {
      {"printf 'a\\nb\\n'", {"a", "b"}},
      {"printf 'a\\n\\nlast'", {"a", "", "last"}},
      {"printf ''", {}},
      {"printf '\\n'", {""}},
      {"printf ' spaced \\r\\n\\ttab\\n'", {" spaced \r", "\ttab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Lines lines;
    GenExec exec;
    exec.startCallback(lines.delegate());
    // Starts at -1 so that a run() that leaves the code unset cannot pass for an exit with 0.
    int code = -1;
    ASSERT_EQ(exec.run({"sh", "-c", c.script}, &code), 0) << getErrorMessage();
    EXPECT_EQ(code, 0);
    // Read as soon as run() has returned, so the test also requires that the whole output was
    // delivered by then.
    EXPECT_EQ(lines.get(), c.lines);
  }
}

TEST(GenExecTest, LongLinesAndAMissingFinalNewlineKeepEveryByte) {
  struct Case {
    size_t line;
    size_t tail;
  };
  // A line of exactly the limit is still one text, however the reads split it.
  const Case cases[] = {
      {200 * 1024, 70 * 1024}, {64 * 1024, 64 * 1024 + 1}, {1, 0}, {GenExec::kMaxLineLength, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.line << " + " << c.tail);
    Lines lines;
    GenExec exec;
    exec.startCallback(lines.delegate());
    int code = -1;
    ASSERT_EQ(exec.run({test::selfPath(), "--orx-child", "write_long", std::to_string(c.line),
                        std::to_string(c.tail)},
                       &code),
              0);
    EXPECT_EQ(code, 0);
    std::vector<std::string> expected{pattern(c.line, 0)};
    // With a tail of 0 the output ends in the newline, which must not add an empty text after it.
    if (c.tail > 0) expected.push_back(pattern(c.tail, 7));
    EXPECT_EQ(lines.get(), expected);
  }
}

TEST(GenExecTest, LineBeyondTheLimitArrivesInPieces) {
  Lines lines;
  GenExec exec;
  exec.startCallback(lines.delegate());
  // Ten bytes over the limit: the first text is full at kMaxLineLength and the second has the
  // remaining 10. The newline that follows ends the second piece and adds no third text.
  size_t size = GenExec::kMaxLineLength + 10;
  int code = -1;
  ASSERT_EQ(
      exec.run({test::selfPath(), "--orx-child", "write_long", std::to_string(size), "0"}, &code),
      0);
  std::vector<std::string> got = lines.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), GenExec::kMaxLineLength);
  EXPECT_EQ(got[0] + got[1], pattern(size, 0));
}

TEST(GenExecTest, ProgramThatCannotStartIsAClearFailure) {
  test::TempDir dir;
  std::string notExecutable = dir.file("script");
  std::ofstream(notExecutable) << "#!/bin/sh\necho hi\n";
  struct Case {
    std::string program;
    int error;
  };
  // start() returns the error number itself. A missing path and a name not found on PATH both give
  // ENOENT; the script exists but was written without execute permission, which gives EACCES.
  const Case cases[] = {{"/nonexistent/program", ENOENT},
                        {"no-such-program-on-path-xyz", ENOENT},
                        {notExecutable, EACCES}};
  // With a death signal the child is made by fork and exec, which must fail the same way.
  for (int deathSignal : {0, SIGKILL})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.program + " death signal " + std::to_string(deathSignal));
      GenExec exec;
      exec.setParentDeathSignal(deathSignal);
      EXPECT_EQ(exec.start({c.program, "arg"}), c.error);
      EXPECT_NE(std::string(getErrorMessage()).find(c.program), std::string::npos);
      EXPECT_FALSE(exec.isRunning());
      int code = 0;
      // A failed start must leave no child behind, so wait() answers ECHILD and not ETIMEDOUT. The
      // timeout of 0 keeps this check from blocking.
      EXPECT_EQ(exec.wait(&code, 0), ECHILD);
    }
  GenExec exec;
  EXPECT_EQ(exec.start({}), EINVAL);
}

TEST(GenExecTest, ExitStatusSignalsAndTimeouts) {
  GenExec exec;
  int code = -1;
  ASSERT_EQ(exec.run({"sh", "-c", "exit 7"}, &code), 0);
  EXPECT_EQ(code, 7);

  // The child sleeps far longer than these checks take, so the state in between is stable: a
  // second start is refused with EBUSY, and a wait of 0 is a mere poll that leaves the child to be
  // waited for again.
  ASSERT_EQ(exec.start({"sleep", "30"}), 0);
  EXPECT_TRUE(exec.isRunning());
  EXPECT_EQ(exec.start({"true"}), EBUSY);
  EXPECT_EQ(exec.wait(&code, 0), ETIMEDOUT);
  EXPECT_EQ(exec.kill(SIGTERM), 0);
  ASSERT_EQ(exec.wait(&code), 0);
  // Death by a signal is reported as a shell does it, 128 plus the signal number: SIGTERM is 15,
  // so the code is 143.
  EXPECT_EQ(code, 128 + SIGTERM);
  EXPECT_FALSE(exec.isRunning());
  // Once the child is reaped the system may give its pid to another process, so kill() has to
  // refuse with ESRCH instead of sending anything.
  EXPECT_EQ(exec.kill(SIGTERM), ESRCH);
}

TEST(GenExecTest, KillReachesTheProgramsTheChildStarted) {
  test::TempDir dir;
  std::string pidFile = dir.file("pid");
  GenExec exec;
  // The shell starts sleep in the background, records its pid and stays in wait, so parent and
  // grandchild are both alive when the signal is sent.
  ASSERT_EQ(exec.start({"sh", "-c", "sleep 30 & echo $! > " + pidFile + "; wait"}), 0);
  // Waiting for the newline makes sure that the whole pid has been written before it is read.
  ASSERT_TRUE(test::waitForFileText(pidFile, "\n"));
  pid_t grandchild = 0;
  std::ifstream(pidFile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(exec.kill(SIGKILL), 0);
  int code = 0;
  ASSERT_EQ(exec.wait(&code), 0);
  EXPECT_EQ(code, 128 + SIGKILL);
  // The grandchild got the signal too (init reaps it): wait, bounded, for it to end.
  bool ended = processEnded(grandchild);
  for (int i = 0; i < 10000 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ended = processEnded(grandchild);
  }
  EXPECT_TRUE(ended);
}

TEST(GenExecTest, DestructorEndsARunningChild) {
  pid_t pid;
  {
    GenExec exec;
    ASSERT_EQ(exec.start({"sleep", "30"}), 0);
    // Kept for the check after the block, when exec is gone. Signal 0 still succeeds on a zombie,
    // so that check fails unless the child was reaped as well as killed.
    pid = exec.pid();
  }
  // Reaped by the destructor: it is no longer our child.
  EXPECT_EQ(::kill(pid, 0), -1);
}

// A callback that blocks inside its first call until released.
struct Blocking {
  std::mutex mutex;
  std::condition_variable changed;
  // This flag and release are guarded by mutex, as the waits on changed require. It tells the test
  // that a call is in progress.
  bool entered = false;
  bool release = false;
  // Set as the last step before the call returns, and atomic because the test reads it without the
  // mutex.
  std::atomic<bool> returned{false};
  std::atomic<int> calls{0};

  static int call(void* self, const char*) {
    auto* b = static_cast<Blocking*>(self);
    b->calls++;
    std::unique_lock lock(b->mutex);
    b->entered = true;
    b->changed.notify_all();
    // The wait gives up the mutex while it blocks, so the test can take it to set release. The
    // predicate covers a wakeup without cause and a release set before the wait began.
    b->changed.wait(lock, [b] { return b->release; });
    b->returned = true;
    return 0;
  }
};

TEST(GenExecTest, StopCallbackWaitsForTheRunningCallAndNoneFollows) {
  Blocking blocking;
  GenExec exec;
  exec.startCallback(GenExec::Callback(&blocking, &Blocking::call));
  ASSERT_EQ(exec.start({"sh", "-c", "echo one; echo two; echo three"}), 0);
  {
    // Without this wait stopCallback() could run before the first call, and the test would show
    // nothing about a call in progress.
    std::unique_lock lock(blocking.mutex);
    ASSERT_TRUE(blocking.changed.wait_for(lock, std::chrono::seconds(20),
                                          [&] { return blocking.entered; }));
  }
  std::atomic<bool> returnedBeforeStop{false};
  std::thread stopper([&] {
    exec.stopCallback();
    // Read right after stopCallback() returns: false here means that it came back while the call
    // was still running.
    returnedBeforeStop = blocking.returned.load();
  });
  // Give the stopper a chance to block first; the outcome must not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard lock(blocking.mutex);
    blocking.release = true;
  }
  blocking.changed.notify_all();
  stopper.join();
  EXPECT_TRUE(returnedBeforeStop);
  int code = -1;
  ASSERT_EQ(exec.wait(&code), 0);
  // The script prints three lines, but the callback was stopped during the first, so "two" and
  // "three" must not be handed over.
  EXPECT_EQ(blocking.calls, 1);
}

TEST(GenExecTest, CallbackMayStopItself) {
  struct Self {
    GenExec* exec;
    int calls = 0;
    static int call(void* p, const char*) {
      auto* s = static_cast<Self*>(p);
      ++s->calls;
      // This runs inside the callback, so stopCallback() cannot wait for the running call to end
      // here: it would wait for itself. It has to return and just prevent the calls for "b" and
      // "c".
      s->exec->stopCallback();
      return 0;
    }
  };
  GenExec exec;
  Self self{&exec};
  exec.startCallback(GenExec::Callback(&self, &Self::call));
  int code = -1;
  ASSERT_EQ(exec.run({"sh", "-c", "echo a; echo b; echo c"}, &code), 0);
  EXPECT_EQ(self.calls, 1);
}

TEST(GenExecTest, WaitReturnsWhileALeftBehindProgramKeepsWriting) {
  // The child ends at once and leaves a writer that holds the pipe and never stops; the callback
  // is slower than the writer, so the pipe never runs dry.
  struct Count {
    static int call(void* p, const char*) {
      ++*static_cast<std::atomic<long>*>(p);
      std::this_thread::sleep_for(std::chrono::microseconds(10));
      return 0;
    }
  };
  std::atomic<long> calls{0};
  GenExec exec;
  exec.startCallback(GenExec::Callback(&calls, &Count::call));
  ASSERT_EQ(exec.start({"sh", "-c", "yes 0123456789012345678901234567890123456789 &"}), 0);
  // Taken before wait(), which reaps the child. The child's pid is also the id of its process
  // group, and the group lasts as long as the writer is in it.
  pid_t group = exec.pid();
  // Ends the writer (in the child's group) afterwards, or at once if wait() is stuck, so a
  // fault fails the test instead of hanging it.
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  bool stuck = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // wait_for returns the value of the predicate, so stuck becomes true when 30 seconds pass
    // before wait() has returned. The kill after it runs in both cases, since the writer would not
    // end by itself.
    stuck = !changed.wait_for(lock, std::chrono::seconds(30), [&] { return returned; });
    ::kill(-group, SIGKILL);
  });
  int code = -1;
  EXPECT_EQ(exec.wait(&code), 0);
  {
    std::lock_guard lock(mutex);
    returned = true;
  }
  changed.notify_all();
  // Joined before stuck is read, since the watchdog thread writes it.
  watchdog.join();
  EXPECT_FALSE(stuck);
  EXPECT_EQ(code, 0);
}

TEST(GenExecTest, StderrIsRelayedOnlyWhenMerged) {
  for (bool merge : {false, true}) {
    Lines lines;
    GenExec exec;
    exec.startCallback(lines.delegate());
    int code = -1;
    ASSERT_EQ(exec.run({"sh", "-c", "echo out; echo err >&2"}, &code, merge), 0);
    std::vector<std::string> expected{"out"};
    // When merged, the two texts must also keep the order in which the shell wrote them.
    if (merge) expected.push_back("err");
    EXPECT_EQ(lines.get(), expected);
  }
}

// Starts `sh -c args[0]` with SIGKILL asked for the parent's death, prints the child's pid, then
// waits to be killed.
ORX_TEST_CHILD(start_and_wait) {
  GenExec exec;
  exec.setParentDeathSignal(SIGKILL);
  if (exec.start({"sh", "-c", args.at(0)}) != 0) return 1;
  std::printf("%d\n", static_cast<int>(exec.pid()));
  // The output goes to a file and is therefore buffered, and this process is later killed inside
  // pause(), which flushes nothing. Without this call the pid would not reach the test.
  std::fflush(stdout);
  ::pause();
  return 0;
}

TEST(GenExecTest, HowTheChildEndedIsTheSameWithOrWithoutTheDeathSignal) {
  // The exit code cannot tell the last two cases apart, as 128 + 9 is 137 as well; endedBySignal()
  // has to do so.
  const struct {
    const char* script;
    int exitCode;
    int signal;  // 0: ended by exit
  } cases[] = {
      {"echo out; exit 3", 3, 0},
      {"echo out; kill -9 $$", 137, 9},
      {"echo out; exit 137", 137, 0},
  };
  for (int deathSignal : {0, SIGKILL}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.script) + " death signal " + std::to_string(deathSignal));
      Lines lines;
      GenExec exec;
      exec.setParentDeathSignal(deathSignal);
      exec.startCallback(lines.delegate());
      int exitCode = -1;
      ASSERT_EQ(exec.run({"sh", "-c", c.script}, &exitCode), 0) << getErrorMessage();
      EXPECT_EQ(exitCode, c.exitCode);
      int signal = 0;
      EXPECT_EQ(exec.endedBySignal(&signal), c.signal != 0);
      EXPECT_EQ(signal, c.signal);
      EXPECT_EQ(lines.get(), std::vector<std::string>{"out"});
    }
  }
}

TEST(GenExecTest, DeathSignalEndsTheChildWhenItsParentIsKilled) {
  test::TempDir dir;
  const std::string out = dir.file("out");
  // exec makes the shell become sleep, so the pid printed is that of the sleeping program itself
  // and no shell stands between it and its parent.
  pid_t parent = test::spawnChild("start_and_wait", {"exec sleep 60"}, out);
  ASSERT_TRUE(test::waitForFileText(out, "\n"));
  pid_t child = 0;
  std::ifstream(out) >> child;
  ASSERT_GT(child, 0);
  // The child must be alive before its parent is killed, or its end would prove nothing.
  ASSERT_FALSE(processEnded(child));
  ::kill(parent, SIGKILL);
  EXPECT_EQ(test::waitChild(parent), 128 + SIGKILL);
  bool ended = false;
  // Polls once per millisecond, for 20 seconds or a little more, because the child's end follows
  // its parent's at an unknown delay.
  for (int i = 0; i < 20000 && !(ended = processEnded(child)); ++i) ::usleep(1000);
  EXPECT_TRUE(ended);
  // Cleans up after a failure, so that no sleeping program is left behind.
  if (!ended) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace ORX

namespace ORX {
namespace {

// Another thread forks workers that never exec and live on, as a prefork server does, while
// programs start and end here: a worker made while a program starts must not keep the end of
// its output away, so no wait() waits for the output's end.
TEST(GenExecForkTest, AForkElsewhereDoesNotSlowAWait) {
  std::atomic<bool> stop{false};
  std::vector<pid_t> workers;
  std::thread forker([&] {
    while (!stop && workers.size() < 150) {
      const pid_t worker = ::fork();
      if (worker == 0) {
        struct timespec pause {
          1, 500'000'000
        };
        ::nanosleep(&pause, nullptr);
        ::_exit(0);
      }
      if (worker > 0) workers.push_back(worker);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  int slow = 0;
  for (int i = 0; i < 150; ++i) {
    GenExec exec;
    if (i % 2 == 1) exec.setParentDeathSignal(SIGKILL);  // the runner's own fork, too
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(exec.start({"true"}), 0) << getErrorMessage();
    int code = -1;
    ASSERT_EQ(exec.wait(&code), 0);
    EXPECT_EQ(code, 0);
    // The output's end waits a second at most when a copy of the pipe lives on.
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(900)) ++slow;
  }
  stop = true;
  forker.join();
  for (pid_t worker : workers) test::waitChild(worker);
  EXPECT_EQ(slow, 0);
}

}  // namespace
}  // namespace ORX
