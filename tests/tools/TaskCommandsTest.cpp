// orxlocal task run|cancel|status, driven end to end across processes.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ORXLibLocal/ORXRequestLocal.h"
#include "support/ORXTestSupport.h"
#include "tools/ToolTestUtil.h"

namespace ORX {
namespace {

namespace fs = std::filesystem;

using test::readFile;

// Runs the orxlocal binary as separate processes and checks its exit codes, its output and the
// event files it leaves. The fixture points ORX_EVENT_DIR and ORX_LOG_FILE into a temporary
// folder, where the test and the processes it starts meet. Tests that need a live task start one
// first, wait for text in its output file, and only then send status, cancel or list from further
// processes. They then reap the task and check that its event has gone with it.
class TaskCommandsTest : public ::testing::Test {
 protected:
  TaskCommandsTest()
      : m_events(m_root.file("events")),
        m_env("ORX_EVENT_DIR", m_events),
        m_log("ORX_LOG_FILE", m_root.file("log")) {}

  // Runs orxlocal with `args`; its exit code, its stdout in *out.
  int tool(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv{ORX_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // Stderr is not handed back here; tests that check messages call test::runTool instead.
    return test::runProgram(argv, out);
  }

  // Declaration order matters: m_events is a path inside m_root and m_env takes m_events, so each
  // must be constructed before the next. Destruction runs in reverse, so the variables go before
  // the folder does.
  test::TempDir m_root;
  std::string m_events;
  test::ScopedEnv m_env;
  test::ScopedEnv m_log;
};

TEST_F(TaskCommandsTest, RunRelaysEachLineAsProgress) {
  struct Case {
    std::string script;
    int exitCode;
    std::string out;
  };
  // An empty line still gives a "progress: " line, and a last line without a newline is relayed
  // too. The program's own status never becomes the tool's: "exit 4" gives exit code 1 and a
  // "failed:" line on stdout. Death by signal 9 and a plain exit with 137 (128 + 9) must stay
  // distinguishable.
  const Case cases[] = {
      {"printf 'one\\ntwo\\n\\nlast'", 0,
       "progress: one\nprogress: two\nprogress: \nprogress: last\n"},
      {"echo -- -x --flag", 0, "progress: -- -x --flag\n"},
      {"echo partial; exit 4", 1, "progress: partial\nfailed: exit status 4\n"},
      {"kill -9 $$", 1, "failed: killed by signal 9\n"},
      {"exit 137", 1, "failed: exit status 137\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::string out;
    EXPECT_EQ(tool({"task", "run", "run-id", "--", "sh", "-c", c.script}, &out), c.exitCode);
    EXPECT_EQ(out, c.out);
  }
  // fs::is_empty throws for a missing path, so this also requires that the runs created the
  // folder.
  EXPECT_TRUE(fs::is_empty(m_events));
}

TEST_F(TaskCommandsTest, ProgramThatCannotStartFailsAtOnce) {
  std::string out;
  EXPECT_EQ(tool({"task", "run", "id", "--", "/nonexistent/program"}, &out), 1);
  // Unlike a program that starts and then fails, one that cannot start leaves no "failed:" line on
  // stdout.
  EXPECT_EQ(out, "");
}

TEST_F(TaskCommandsTest, CancelAndStatusReachARunningTaskInAnotherProcess) {
  // The space and the slash make this an id that could not serve as a file name unchanged.
  const std::string id = "demo task/" + std::to_string(::getpid());
  std::string runOut = m_root.file("run.out");
  // The loop is bounded: 2000 sleeps of 0.01 s last at least 20 seconds, so a cancel that does not
  // work cannot leave the shell running for good.
  pid_t run = test::spawnProgram(
      {ORX_TOOL_PATH, "task", "run", id, "--", "sh", "-c",
       "echo started; i=0; while [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done"},
      runOut);
  // Without this wait, status could run before the task exists and report "not running".
  ASSERT_TRUE(test::waitForFileText(runOut, "progress: started\n"));

  std::string out;
  EXPECT_EQ(tool({"task", "status", id}, &out), 0);
  EXPECT_EQ(out, "not cancelled\n");
  out.clear();
  EXPECT_EQ(tool({"task", "cancel", id}, &out), 0);
  EXPECT_EQ(out, "");
  // 3 is kExitCancelled. Reaping the run before reading its file ensures the final "cancelled"
  // line has been written.
  EXPECT_EQ(test::waitChild(run), 3);
  EXPECT_EQ(readFile(runOut), "progress: started\ncancelled\n");

  // The task is gone with its process.
  out.clear();
  // For the same missing task, status gives kExitNoTask (4) while cancel gives kExitFailed (1).
  EXPECT_EQ(tool({"task", "status", id}, &out), 4);
  EXPECT_EQ(out, "not running\n");
  EXPECT_EQ(tool({"task", "cancel", id}, &out), 1);
  // The tool says why on stderr; a miss is no error record of the library's.
  EXPECT_EQ(readFile(m_root.file("log")).find("uncancellable"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(m_events));
}

// Holds a running request with task id args[0] until the file args[1] exists (bounded).
ORX_TEST_CHILD(hold_request) {
  // The id is set in the constructor, so it is in place before beginCommand() is called.
  struct Request : ORXRequestLocal {
    Request(const std::string& id) : ORXRequestLocal(nullptr) { getContextLocal()->setTaskId(id); }
  } request(args.at(0));
  request.beginCommand();
  std::printf("ready\n");
  // Stdout is a file here and therefore fully buffered; without the flush the parent would not see
  // "ready" while the child waits. Printing after beginCommand() means "ready" implies a running
  // request.
  std::fflush(stdout);
  test::waitForFileText(args.at(1), "go");
  return request.endCommand(ORXRequestErrorData());
}

TEST_F(TaskCommandsTest, StatusSeesACancelledTask) {
  const std::string id = "status-" + std::to_string(::getpid());
  std::string out = m_root.file("child.out");
  std::string go = m_root.file("go");
  // hold_request does not act on a cancel, so the cancelled state stays visible to status. A "task
  // run" would end its program and exit instead.
  pid_t child = test::spawnChild("hold_request", {id, go}, out);
  ASSERT_TRUE(test::waitForFileText(out, "ready"));
  std::string text;
  EXPECT_EQ(tool({"task", "status", id}, &text), 0);
  EXPECT_EQ(text, "not cancelled\n");
  EXPECT_EQ(tool({"task", "cancel", id}, &text), 0);
  text.clear();
  EXPECT_EQ(tool({"task", "status", id}, &text), 0);
  EXPECT_EQ(text, "cancelled\n");
  // The temporary stream closes at the end of this statement, so "go" is on disk before the wait
  // for the child begins.
  std::ofstream(go) << "go";
  EXPECT_EQ(test::waitChild(child), 0);
  text.clear();
  EXPECT_EQ(tool({"task", "status", id}, &text), 4);
  EXPECT_EQ(text, "not running\n");
  text.clear();
  EXPECT_EQ(tool({"task", "status", "never-" + id}, &text), 4);
  EXPECT_EQ(text, "not running\n");
}

TEST_F(TaskCommandsTest, CancelEndsAProgramThatIgnoresSIGTERM) {
  const std::string id = "stubborn-" + std::to_string(::getpid());
  std::string runOut = m_root.file("run.out");
  // The shell ignores SIGTERM and its loop has no end, so the run finishes only if the tool goes
  // beyond that signal. The result must look the same as for a program that obeys.
  pid_t run = test::spawnProgram({ORX_TOOL_PATH, "task", "run", id, "--", "sh", "-c",
                                  "trap '' TERM; echo started; while :; do sleep 0.01; done"},
                                 runOut);
  ASSERT_TRUE(test::waitForFileText(runOut, "progress: started\n"));
  std::string out;
  ASSERT_EQ(tool({"task", "cancel", id}, &out), 0);
  EXPECT_EQ(test::waitChild(run), 3);
  EXPECT_EQ(readFile(runOut), "progress: started\ncancelled\n");
  EXPECT_TRUE(fs::is_empty(m_events));
}

TEST_F(TaskCommandsTest, RefusedEventsFolderRunsUncancellable) {
  ASSERT_EQ(::mkdir(m_events.c_str(), 0700), 0);
  // mkdir's mode is reduced by the umask (0777 under 022 becomes 0755), so chmod sets the open
  // mode exactly.
  ASSERT_EQ(::chmod(m_events.c_str(), 0777), 0);
  std::string out;
  // The program still runs and the exit code is 0; only the means to cancel it is lost, which the
  // log records.
  EXPECT_EQ(tool({"task", "run", "id", "--", "sh", "-c", "echo fine"}, &out), 0);
  EXPECT_EQ(out, "progress: fine\n");
  EXPECT_NE(readFile(m_root.file("log")).find("Failed to create Event with id 'id'"),
            std::string::npos);
}

TEST_F(TaskCommandsTest, ListShowsTheTasksOfOtherProcessesByTheirFullId) {
  std::string out;
  ASSERT_EQ(tool({"task", "list", "--json"}, &out), 0);
  EXPECT_EQ(test::jsonQuery(out, "d['tasks']"), "[]");

  // Ids that need escaping in JSON and in file names, and one too long to be a file name.
  const std::string pid = std::to_string(::getpid());
  // In order: a plain id; one with a quote, backslash, newline, control byte and slash; one of
  // over 300 bytes; and one with the byte 0xff, which is never valid in UTF-8.
  const std::string ids[] = {"plain-" + pid, "quote\" back\\slash\nline\x01/" + pid,
                             std::string(300, 'x') + pid, "bad utf8 \xff " + pid};
  const std::string go = m_root.file("go");
  std::vector<pid_t> children;
  for (size_t i = 0; i < std::size(ids); ++i) {
    std::string ready = m_root.file("ready" + std::to_string(i));
    children.push_back(test::spawnChild("hold_request", {ids[i], go}, ready));
    ASSERT_TRUE(test::waitForFileText(ready, "ready"));
  }
  ASSERT_EQ(tool({"task", "cancel", ids[0]}, &out), 0);
  out.clear();
  ASSERT_EQ(tool({"task", "list", "--json"}, &out), 0);
  // Python evaluates both sides, so sorting and repr() agree; the "[]" document is only a
  // placeholder. Ids are compared as UTF-8 bytes, and 0xff comes back as the replacement
  // character, ef bf bd. Only ids[0] was cancelled, hence the single True.
  EXPECT_EQ(
      test::jsonQuery(out, "sorted((t['id'].encode('utf-8'), t['cancelled']) for t in d['tasks'])"),
      test::jsonQuery("[]", "sorted([(b'plain-" + pid +
                                "', True), (b'quote\"' b' back\\\\slash\\nline\\x01/" + pid +
                                "', False), (b'" + std::string(300, 'x') + pid +
                                "', False), (b'bad utf8 \\xef\\xbf\\xbd " + pid + "', False)])"));
  out.clear();
  ASSERT_EQ(tool({"task", "list"}, &out), 0);
  EXPECT_NE(out.find("cancelled plain-" + pid + "\n"), std::string::npos) << out;
  // The plain listing doubles backslashes and writes control bytes as \x0a or \x01, so an id
  // holding a newline still takes one line.
  EXPECT_NE(out.find("running quote\" back\\\\slash\\x0aline\\x01/" + pid + "\n"),
            std::string::npos)
      << out;

  // The children all wait for this one file, so a single write releases them.
  std::ofstream(go) << "go";
  for (pid_t child : children) EXPECT_EQ(test::waitChild(child), 0);
  out.clear();
  ASSERT_EQ(tool({"task", "list"}, &out), 0);
  EXPECT_EQ(out, "");
}

TEST_F(TaskCommandsTest, CancelSaysWhyNothingWasSignalled) {
  std::string out, err;
  EXPECT_EQ(test::runTool({"task", "cancel", "nobody"}, &out, &err), 1);
  EXPECT_NE(err.find("orxlocal task cancel: no task with id 'nobody' is running\n"),
            std::string::npos)
      << err;
  // A refused events folder is a reason of its own (the cancel above made the folder).
  ::mkdir(m_events.c_str(), 0700);
  ASSERT_EQ(::chmod(m_events.c_str(), 0777), 0);
  err.clear();
  EXPECT_EQ(test::runTool({"task", "cancel", "nobody"}, &out, &err), 1);
  // The match stops at the colon, leaving the wording of the reason open.
  EXPECT_NE(err.find("orxlocal task cancel: task 'nobody' could not be signalled: "),
            std::string::npos)
      << err;
}

// A failure says why once, in the tool's words; the library's records of it are shown only with
// -v or a log setting in the environment.
TEST_F(TaskCommandsTest, OneFailureOneMessageUnlessRecordsAreAskedFor) {
  // Replaces the fixture's log file for this test, because the records are looked for on stderr.
  test::ScopedEnv noFile("ORX_LOG_FILE", "");
  const std::string refused = m_root.file("refused");
  ASSERT_EQ(::mkdir(refused.c_str(), 0700), 0);
  // The sticky bit, as on /tmp, does not make a folder writable by others acceptable; the expected
  // message quotes this mode as 1777.
  ASSERT_EQ(::chmod(refused.c_str(), 01777), 0);
  const std::string cancelLine = "orxlocal task cancel: no task with id 'nobody' is running\n";
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* level;   // ORX_LOG_LEVEL
    const char* folder;  // ORX_EVENT_DIR, when not the fixture's
    int code;
    std::string message;  // the tool's one line
    bool record;          // the library's record is shown too
  } cases[] = {
      {"cancel", {"task", "cancel", "nobody"}, "", nullptr, 1, cancelLine, false},
      // A miss is only traced: -v alone shows no record, the trace level does.
      {"cancel -v", {"task", "cancel", "nobody", "-v"}, "", nullptr, 1, cancelLine, false},
      {"cancel --verbose",
       {"--verbose", "task", "cancel", "nobody"},
       "4",
       nullptr,
       1,
       cancelLine,
       true},
      {"cancel with a log level", {"task", "cancel", "nobody"}, "4", nullptr, 1, cancelLine, true},
      {"run in a refused folder",
       {"task", "run", "id", "--", "true"},
       "",
       refused.c_str(),
       0,
       "orxlocal task run: task id cannot be cancelled: events folder '" + refused +
           "' is writable by other users (mode 1777); refused\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedEnv level("ORX_LOG_LEVEL", c.level);
    test::ScopedEnv folder("ORX_EVENT_DIR", c.folder != nullptr ? c.folder : m_events);
    std::string out, err;
    EXPECT_EQ(test::runTool(c.args, &out, &err), c.code);
    // Without a record the whole of stderr must equal the one message, so an extra line fails the
    // case. With a record, both texts only have to appear.
    if (!c.record) {
      EXPECT_EQ(err, c.message);
      continue;
    }
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find(" trace ORXLibLocal agent/core/src/ORXLibLocal/ORXRequestLocal:"),
              std::string::npos)
        << err;
  }
}

// A task without an id would have no event: nobody could cancel it.
TEST_F(TaskCommandsTest, EmptyTaskIdIsRefused) {
  // The program would create this file, so its absence shows that the id was refused before
  // anything was started.
  const std::string marker = m_root.file("ran");
  std::string out, err;
  EXPECT_EQ(test::runTool({"task", "run", "", "--", "touch", marker}, &out, &err), 64);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("orxlocal task run: task_id: an empty task id names no event"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(TaskCommandsTest, KillingTheToolEndsItsProgram) {
  const std::string runOut = m_root.file("run.out");
  // exec keeps the process id, so the number printed by echo $$ is that of the sleep. Its 60
  // seconds outlast the 20-second poll below, so a natural end cannot pass for success.
  pid_t run = test::spawnProgram(
      {ORX_TOOL_PATH, "task", "run", "killed", "--", "sh", "-c", "echo $$; exec sleep 60"}, runOut);
  // Waiting for the newline guarantees that the process id is complete, not just its first digits.
  ASSERT_TRUE(test::waitForFileText(runOut, "\n"));
  const std::string text = readFile(runOut);
  const pid_t program = static_cast<pid_t>(std::stol(text.substr(text.find(' ') + 1)));
  ASSERT_FALSE(test::processEnded(program));
  ::kill(run, SIGKILL);
  // SIGKILL cannot be caught, so the tool has no chance to stop its program on the way out; 128 +
  // 9 is 137.
  EXPECT_EQ(test::waitChild(run), 128 + SIGKILL);
  bool ended = false;
  // The program is not this process's child and cannot be waited for, so it is polled: 20000 steps
  // of 1 ms.
  for (int i = 0; i < 20000 && !(ended = test::processEnded(program)); ++i) ::usleep(1000);
  EXPECT_TRUE(ended);
  if (!ended) ::kill(program, SIGKILL);
}

// A reader that goes away (head -c 1) ends the run as SIGINT would: the program's process group
// is ended and its event removed, and the tool ends quietly by SIGPIPE.
TEST_F(TaskCommandsTest, AClosedPipeEndsTheProgramAndRemovesTheEvent) {
  const std::string pidFile = m_root.file("pid");
  const std::string script = "echo $$ > '" + pidFile + "'; while :; do echo line; sleep 0.01; done";
  // bash receives the script as $0, which spares a further level of quoting. PIPESTATUS[0] is the
  // tool's status rather than head's, and needs bash rather than plain sh.
  const std::string pipeline = "'" + std::string(ORX_TOOL_PATH) +
                               "' task run piped-id -- sh -c \"$0\" | head -c 1; "
                               "echo \" ${PIPESTATUS[0]}\"";
  std::string out, err;
  EXPECT_EQ(test::runProgram({"/bin/bash", "-c", pipeline, script}, &out, &err), 0) << err;
  EXPECT_EQ(out, "p 141\n");  // the first byte of "progress: line", then 128 + SIGPIPE
  EXPECT_EQ(err, "");
  ASSERT_TRUE(test::waitForFile(pidFile));
  const pid_t pid = std::stoi(readFile(pidFile));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // Signal 0 sends nothing and only tests that the process exists; 500 tries of 10 ms allow
    // about 5 seconds.
    gone = ::kill(pid, 0) != 0;
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone) << "the program " << pid << " still runs";
  std::vector<std::string> left;
  if (fs::exists(m_events))
    for (const auto& entry : fs::directory_iterator(m_events))
      if (entry.path().filename().string().find("piped-id") != std::string::npos)
        left.push_back(entry.path().filename().string());
  // Comparing lists, not sizes, makes a failure print the names of the leftover files.
  EXPECT_EQ(left, std::vector<std::string>{});
  out.clear();
  EXPECT_EQ(tool({"task", "list"}, &out), 0);
  EXPECT_EQ(out.find("piped-id"), std::string::npos) << out;
}

}  // namespace
}  // namespace ORX
