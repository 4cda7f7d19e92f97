#include "ORXLibLocal/ORXRequestLocal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ORXCommon/ORXError.h"
#include "ORXCore/ORXNamedEvent.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

namespace fs = std::filesystem;

// Source name expected in log records, without a file extension. Together with a position it
// selects one log statement through m_log.at, so moving that statement in its source means
// changing the numbers used here.
constexpr const char* kSource = "agent/core/src/ORXLibLocal/ORXRequestLocal";

// Records what a main handler is told. Safe for concurrent use.
class RecordingHandler : public ORXRequestHandlerPrototype {
 public:
  void commandStarted() override { add("started"); }
  void commandSucceeded() override { add("succeeded"); }
  void commandFailed(const ORXRequestErrorData& e) override {
    add("failed " + std::to_string(e.code) + " " + e.message);
  }
  // Progress goes to a list of its own, so exact comparisons of calls() are not disturbed by
  // reports in between.
  void commandProgress(const ORXRequestProgressData& p) override {
    std::lock_guard lock(m_mutex);
    m_progress.push_back(p.getText());
  }
  // The context is still handed on to the base class; recording alone would leave the handler
  // without it.
  void attachContext(ORXRequestContextPtr context) override {
    add("attach");
    ORXRequestHandlerPrototype::attachContext(std::move(context));
  }

  // Returns a copy made under the lock, so a test can compare it while another thread is still
  // adding.
  std::vector<std::string> calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  std::vector<std::string> progress() const {
    std::lock_guard lock(m_mutex);
    return m_progress;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
  }

  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::vector<std::string> m_progress;
};

// An answer that counts its deletion.
class CountedWriter : public ORXMsgWriter {
 public:
  // The counter is borrowed: it must outlive the writer, whose destructor writes through the
  // pointer.
  explicit CountedWriter(int* deleted) : m_deleted(deleted) {}
  ~CountedWriter() override { ++*m_deleted; }

 private:
  int* m_deleted;
};

// A local context whose protected clearContext tests may call.
class ClearableContext : public ORXRequestContextLocalPrototype {
 public:
  using ORXRequestContextLocalPrototype::clearContext;
};

// A local request with its protected members opened up, and a context set up for the test.
class TestRequest : public ORXRequestLocal {
 public:
  // The context is filled in here, before any bracket opens. An empty task id gives a request
  // without an event, a null handler means nobody is told, and async leaves a successful result to
  // whoever later calls handle() on the context.
  explicit TestRequest(const std::string& taskId = std::string(),
                       ORXRequestHandlerPtr handler = nullptr, bool async = false)
      : ORXRequestLocal(ORXAccessProviderPtr(new ORXAccessProviderPrototype())) {
    ORXRequestContextLocalPtr c = getContextLocal();
    c->setTaskId(taskId);
    c->setMainHandler(std::move(handler));
    c->setAsync(async);
  }
  using ORXRequestLocal::access;
  using ORXRequestLocal::getContextLocal;
  using ORXRequestLocal::getProgressHandler;
  using ORXRequestLocal::resetProgressOutputHandler;
  using ORXRequestLocal::setProgressOutputHandler;

 protected:
  // Must return a ClearableContext: a test below casts the request's context to that type with
  // static_pointer_cast, which checks nothing at run time.
  ORXRequestContextPtr createContext() const override {
    return ORXRequestContextPtr(new ClearableContext());
  }
};

// Every test gets an events folder of its own.
class ORXRequestLocalTest : public ::testing::Test {
 protected:
  ORXRequestLocalTest() : m_events(m_root.file("events")), m_env("ORX_EVENT_DIR", m_events) {}

  // A missing folder counts as empty, since the fixture forms the path without creating it. If
  // is_empty fails it returns false, so an unreadable folder does not pass for an empty one.
  bool eventFolderEmpty() const {
    std::error_code ec;
    return !fs::exists(m_events) || fs::is_empty(m_events, ec);
  }
  // The process id keeps task ids apart when several test processes run at the same time.
  std::string uniqueId(const std::string& base) const {
    return base + "-" + std::to_string(::getpid());
  }

  // Order matters: members are initialised as declared, and m_events is built from m_root, then
  // m_env from m_events. Destruction runs the other way, so the folder object outlives the
  // environment override.
  test::TempDir m_root;
  std::string m_events;
  test::ScopedEnv m_env;
  test::LogCapture m_log;
};

// Keeps the concrete type, so tests can read calls() and progress(), and holds a reference that
// outlasts the request's own.
boost::intrusive_ptr<RecordingHandler> newHandler() {
  return boost::intrusive_ptr<RecordingHandler>(new RecordingHandler());
}

// ---- the context: cancellation and the final report

TEST_F(ORXRequestLocalTest, IsCancelledWithoutEventLogsLevel3OnEveryCall) {
  TestRequest request;  // empty task id
  request.beginCommand();
  EXPECT_TRUE(m_log.records().empty());  // no event, nothing logged at beginCommand
  EXPECT_TRUE(eventFolderEmpty());
  ORXRequestContextLocalPtr context = request.getContextLocal();
  EXPECT_FALSE(context->isCancelled());
  EXPECT_FALSE(context->isCancelled());
  auto records = m_log.at(kSource, 72);
  ASSERT_EQ(records.size(), 2u);
  for (const LogRecord& r : records) {
    EXPECT_EQ(r.module, "ORXLibLocal");
    EXPECT_EQ(r.function, "ORX::ORXRequestContextLocalPrototype::isCancelled");
    EXPECT_EQ(r.level, 3);
    EXPECT_EQ(r.text,
              "[ORX::ORXRequestContextLocalPrototype::isCancelled] isCancelled called without "
              "event created");
  }
  EXPECT_EQ(m_log.records().size(), 2u);
  request.endCommand(ORXRequestErrorData());
}

TEST_F(ORXRequestLocalTest, CancelledRequestStaysCancelled) {
  std::string id = uniqueId("cancel me");
  TestRequest request(id);
  request.beginCommand();
  // This extra reference keeps the context, and the event with it, alive past endCommand. That is
  // why the folder is checked for emptiness after context.reset() and not straight after the end.
  ORXRequestContextLocalPtr context = request.getContextLocal();
  EXPECT_TRUE(context->isCancellable());
  EXPECT_FALSE(context->isCancelled());
  // False here means the event exists but is not set. The same answer comes back for a task that
  // is gone, as at the end of this test, so false alone does not tell the two apart.
  EXPECT_FALSE(ORXRequestContextLocalPrototype::isTaskCancelled(id));
  ORXRequestContextLocalPrototype::cancelTask(id);
  // Asking must not use up the cancellation: a state that reset itself when read would fail on the
  // second round.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(context->isCancelled());
    EXPECT_TRUE(ORXRequestContextLocalPrototype::isTaskCancelled(id));
  }
  EXPECT_TRUE(m_log.records().empty());
  EXPECT_EQ(request.endCommand(ORXRequestErrorData()), 0);
  // The event lived with the context; now the task is gone.
  context.reset();
  EXPECT_TRUE(eventFolderEmpty());
  EXPECT_FALSE(ORXRequestContextLocalPrototype::isTaskCancelled(id));
}

TEST_F(ORXRequestLocalTest, CancelOfUnknownTaskLogsLevel1AndNothingElse) {
  setErrorMessage("mine");
  // Asking about an unknown task is silent; trying to cancel one is what gets logged.
  EXPECT_FALSE(ORXRequestContextLocalPrototype::isTaskCancelled("nobody"));
  EXPECT_TRUE(m_log.records().empty());
  ORXRequestContextLocalPrototype::cancelTask("nobody");
  auto records = m_log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].module, "ORXLibLocal");
  EXPECT_EQ(records[0].source, kSource);
  EXPECT_EQ(records[0].line, 100);
  EXPECT_EQ(records[0].function, "ORX::ORXRequestContextLocalPrototype::cancelTask");
  EXPECT_EQ(records[0].level, 1);
  EXPECT_EQ(records[0].text,
            "[ORX::ORXRequestContextLocalPrototype::cancelTask] Trying to cancel uncancellable "
            "request nobody");
  EXPECT_TRUE(eventFolderEmpty());
  // Questions about other tasks leave the caller's error message alone.
  EXPECT_STREQ(getErrorMessage(), "mine");
}

TEST_F(ORXRequestLocalTest, TryCancelOfUnknownTaskOnlyTraces) {
  setErrorMessage("mine");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ORXRequestContextLocalPrototype::tryCancelTask("nobody"));
  auto records = m_log.records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& record : records) {
    EXPECT_EQ(record.level, 4);
    EXPECT_EQ(record.function, "ORX::ORXRequestContextLocalPrototype::tryCancelTask");
    EXPECT_EQ(record.text,
              "[ORX::ORXRequestContextLocalPrototype::tryCancelTask] Trying to cancel "
              "uncancellable request nobody");
  }
  EXPECT_TRUE(eventFolderEmpty());
  EXPECT_STREQ(getErrorMessage(), "mine");
}

TEST_F(ORXRequestLocalTest, HandleChoosesTheResultToReport) {
  struct Case {
    ORXRequestErrorData given;
    ORXRequestErrorData lastError;
    const char* threadMessage;
    std::string reported;
  };
  // A given error with a nonzero code wins; otherwise the last error is reported, and success
  // needs both to be 0. A missing text is filled from the thread's message, not from the last
  // error: given {7, ""}, last error {5, "last"} and message "from thread", the handler hears
  // "failed 7 from thread". A text that was given is kept.
  const Case cases[] = {
      {{0, ""}, {0, ""}, "", "succeeded"},
      {{0, ""}, {5, "last"}, "", "failed 5 last"},
      {{7, ""}, {5, "last"}, "from thread", "failed 7 from thread"},
      {{7, "given"}, {0, ""}, "from thread", "failed 7 given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    auto handler = newHandler();
    boost::intrusive_ptr<ClearableContext> context(new ClearableContext());
    context->setMainHandler(handler);
    context->setLastError(c.lastError);
    // Going through "%s" keeps the text from being read as a format. It is set even when empty, so
    // one case's message cannot leak into the next.
    setErrorMessage("%s", c.threadMessage);
    context->handle(c.given);
    EXPECT_EQ(handler->calls(), std::vector<std::string>{c.reported});
    // Cleared: the main handler and the last error are gone.
    EXPECT_EQ(context->getMainHandler(), nullptr);
    EXPECT_EQ(context->getLastError(), ORXRequestErrorData());
  }
}

TEST_F(ORXRequestLocalTest, HandleWithoutMainHandlerStillDeletesTheAnswer) {
  int deleted = 0;
  // Asynchronous, so that a successful end leaves the answer in the context. The deletion can then
  // be pinned to handle(): the count is 0 before it and 1 after.
  TestRequest request(std::string(), nullptr, /*async=*/true);
  request.beginCommand();
  // Fetched before the end, because the outermost end detaches the context and getContextLocal()
  // then returns null.
  auto context = boost::static_pointer_cast<ClearableContext>(request.getContextLocal());
  EXPECT_EQ(request.endCommandWithAnswer(new CountedWriter(&deleted), ORXRequestErrorData()), 0);
  EXPECT_EQ(deleted, 0);
  context->handle(ORXRequestErrorData());
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(context->getMsgWriter(), nullptr);
  context->clearContext();  // a second clear finds nothing to delete
  EXPECT_EQ(deleted, 1);
}

// ---- the request: brackets, results and events

TEST_F(ORXRequestLocalTest, NestedBracketsReportOnceAtTheOutermostEnd) {
  int deleted = 0;
  auto handler = newHandler();
  TestRequest request(uniqueId("nested"), handler);
  request.beginCommand();
  request.beginCommand();
  EXPECT_EQ(handler->calls(), (std::vector<std::string>{"attach", "started"}));
  // The inner end deletes its own answer and returns its own code, but reports nothing and leaves
  // the context attached. The handler's list therefore stays at two entries.
  EXPECT_EQ(request.endCommandWithAnswer(new CountedWriter(&deleted), ORXRequestErrorData()), 0);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(handler->calls().size(), 2u);
  ASSERT_NE(request.getContextLocal(), nullptr);
  // Set between the two ends: the outermost end is given code 0, falls back to this error, and
  // both reports and returns 6.
  request.getContextLocal()->setLastError(ORXRequestErrorData(6, "late"));
  EXPECT_EQ(request.endCommand(ORXRequestErrorData()), 6);
  EXPECT_EQ(handler->calls(), (std::vector<std::string>{"attach", "started", "failed 6 late"}));
  EXPECT_EQ(request.getContextLocal(), nullptr);
  EXPECT_TRUE(m_log.records().empty());
}

TEST_F(ORXRequestLocalTest, SynchronousEndReportsTheLastError) {
  auto handler = newHandler();
  TestRequest request(std::string(), handler);
  request.beginCommand();
  request.getContextLocal()->setLastError(ORXRequestErrorData(5, "five"));
  EXPECT_EQ(request.endCommand(ORXRequestErrorData()), 5);
  EXPECT_EQ(handler->calls(), (std::vector<std::string>{"attach", "started", "failed 5 five"}));
}

TEST_F(ORXRequestLocalTest, AsynchronousSuccessKeepsTheAnswerForWhoeverCompletes) {
  int deleted = 0;
  auto handler = newHandler();
  TestRequest request(std::string(), handler, /*async=*/true);
  request.beginCommand();
  ORXRequestContextLocalPtr context = request.getContextLocal();
  auto* answer = new CountedWriter(&deleted);
  EXPECT_EQ(request.endCommandWithAnswer(answer, ORXRequestErrorData()), 0);
  EXPECT_EQ(handler->calls(), (std::vector<std::string>{"attach", "started"}));
  // The request has let go of the context although no result was reported yet. From here on the
  // local pointer is what the completer works with.
  EXPECT_EQ(request.getContextLocal(), nullptr);
  EXPECT_EQ(context->getMsgWriter(), answer);
  EXPECT_EQ(deleted, 0);
  // The completer reports; the answer goes after the handler saw it.
  context->handle(ORXRequestErrorData());
  EXPECT_EQ(handler->calls().back(), "succeeded");
  EXPECT_EQ(deleted, 1);
}

TEST_F(ORXRequestLocalTest, AsynchronousErrorIsReportedAtOnce) {
  auto handler = newHandler();
  TestRequest request(std::string(), handler, /*async=*/true);
  request.beginCommand();
  // Asynchronous mode defers success but not failure: code 9 reaches the handler inside
  // endCommand, without a call to handle().
  EXPECT_EQ(request.endCommand(ORXRequestErrorData(9, "bad")), 9);
  EXPECT_EQ(handler->calls().back(), "failed 9 bad");
}

TEST_F(ORXRequestLocalTest, OnlyAMessageSetDuringTheCommandReachesTheHandler) {
  auto handler = newHandler();
  TestRequest request(std::string(), handler);
  // beginCommand empties the thread's message, so a leftover text cannot be mistaken for the cause
  // of this command's error. The end passes code 4 without a text, which lets "during" fill the
  // gap.
  setErrorMessage("before");
  request.beginCommand();
  EXPECT_STREQ(getErrorMessage(), "");
  setErrorMessage("during");
  EXPECT_EQ(request.endCommand(ORXRequestErrorData(4, "")), 4);
  EXPECT_EQ(handler->calls().back(), "failed 4 during");
}

TEST_F(ORXRequestLocalTest, EventMadeOverAStaleFileLeavesNoMessageForTheHandler) {
  // The empty file of a creator killed before it wrote anything: no handle holds it.
  std::string id = uniqueId("stale");
  ASSERT_EQ(::mkdir(m_events.c_str(), 0700), 0);
  // The file is planted under the name fileName derives from the task id, so that the new event
  // meets it. The folder has to be made by hand first, since no event has created it yet.
  std::string stale = m_events + "/" + ORXNamedEvent::fileName(id);
  int fd = ::open(stale.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto handler = newHandler();
  TestRequest request(id, handler);
  request.beginCommand();
  EXPECT_TRUE(request.getContextLocal()->isCancellable());
  EXPECT_STREQ(getErrorMessage(), "");
  EXPECT_EQ(request.endCommand(ORXRequestErrorData(7, "")), 7);
  // Nothing set a message during the command, so the text after the code is empty and the expected
  // string ends in a blank. A message left over from taking over the stale file would show up
  // here.
  EXPECT_EQ(handler->calls().back(), "failed 7 ");
  EXPECT_TRUE(m_log.records().empty());
}

TEST_F(ORXRequestLocalTest, UnbalancedEndDeletesTheAnswerAndReportsNothing) {
  int deleted = 0;
  auto handler = newHandler();
  TestRequest request(std::string(), handler);
  // Without an open bracket the end still takes ownership of the answer and returns the code it
  // was given, 2, but the handler is not told.
  EXPECT_EQ(request.endCommandWithAnswer(new CountedWriter(&deleted), ORXRequestErrorData(2)), 2);
  EXPECT_EQ(deleted, 1);
  // The next begin is not the outermost one.
  request.beginCommand();
  EXPECT_TRUE(handler->calls().empty());
  EXPECT_EQ(request.endCommand(ORXRequestErrorData()), 0);
  EXPECT_TRUE(handler->calls().empty());
  // The context is still attached, which shows that the work of an outermost end did not run in
  // this bracket either.
  EXPECT_NE(request.getContextLocal(), nullptr);
}

TEST_F(ORXRequestLocalTest, TwoRequestsWithOneTaskIdShareTheEvent) {
  std::string id = uniqueId("shared");
  TestRequest first(id);
  TestRequest second(id);
  first.beginCommand();
  second.beginCommand();
  // One cancel by id reaches both contexts, because the second begin joined the event that the
  // first had made.
  ORXRequestContextLocalPrototype::cancelTask(id);
  EXPECT_TRUE(first.getContextLocal()->isCancelled());
  EXPECT_TRUE(second.getContextLocal()->isCancelled());
  first.endCommand(ORXRequestErrorData());
  // Ending the first request closes its hold on the event, but the second still has one, so the
  // cancelled state remains. It goes away with the last holder.
  EXPECT_TRUE(ORXRequestContextLocalPrototype::isTaskCancelled(id));
  second.endCommand(ORXRequestErrorData());
  EXPECT_FALSE(ORXRequestContextLocalPrototype::isTaskCancelled(id));
  EXPECT_TRUE(m_log.records().empty());
}

TEST_F(ORXRequestLocalTest, RefusedEventIsLoggedAndTheCommandRunsOnUncancellable) {
  ASSERT_EQ(::mkdir(m_events.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(m_events.c_str(), 0777), 0);
  TestRequest request("refused");
  request.beginCommand();
  auto records = m_log.at(kSource, 138);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].module, "ORXLibLocal");
  EXPECT_EQ(records[0].function, "ORX::ORXRequestLocal::beginCommand");
  EXPECT_EQ(records[0].level, 1);
  // The reason names the folder and what is wrong with it, not only the error code.
  EXPECT_EQ(records[0].text.rfind("[ORX::ORXRequestLocal::beginCommand] Failed to create Event "
                                  "with id 'refused': events folder '" +
                                      m_events + "' is writable by other users",
                                  0),
            0u)
      << records[0].text;
  EXPECT_STREQ(getErrorMessage(), "");
  ORXRequestContextLocalPtr context = request.getContextLocal();
  EXPECT_FALSE(context->isCancellable());
  EXPECT_FALSE(context->isCancelled());
  EXPECT_EQ(m_log.at(kSource, 72).size(), 1u);
  EXPECT_EQ(request.endCommand(ORXRequestErrorData()), 0);
}

TEST_F(ORXRequestLocalTest, RequestWithoutContext) {
  TestRequest request;
  request.beginCommand();
  request.endCommand(ORXRequestErrorData());
  EXPECT_EQ(request.getContextLocal(), nullptr);
  GenExec exec;
  request.setProgressOutputHandler(exec);  // nothing happens
  request.resetProgressOutputHandler(exec);
  // A further bracket on the detached request makes no event and tells nobody.
  int deleted = 0;
  request.beginCommand();
  EXPECT_EQ(request.endCommandWithAnswer(new CountedWriter(&deleted), ORXRequestErrorData(3)), 3);
  EXPECT_EQ(deleted, 1);
  // The access provider does not depend on the context, so it is still there after the context has
  // been detached.
  EXPECT_NE(request.access(), nullptr);
}

// ---- progress

TEST_F(ORXRequestLocalTest, NoProgressHandlerWithoutMainHandler) {
  TestRequest request;
  request.beginCommand();
  EXPECT_EQ(request.getProgressHandler(), nullptr);
  EXPECT_EQ(request.getProgressHandler(), nullptr);
  request.endCommand(ORXRequestErrorData());
}

TEST_F(ORXRequestLocalTest, ProgressHandlerBelongsToTheBracket) {
  auto handler = newHandler();
  TestRequest request(std::string(), handler);
  request.beginCommand();
  request.beginCommand();
  auto first = request.getProgressHandler();
  ASSERT_NE(first, nullptr);
  // Within one bracket the same handler is handed out again; a new one is made once the bracket
  // has changed.
  EXPECT_EQ(request.getProgressHandler(), first);
  EXPECT_EQ(first->getContext(), ORXRequestContextPtr(request.getContextLocal()));
  EXPECT_EQ(first->reportProgress(ORXRequestProgressData("step 1")), 0);
  EXPECT_EQ(handler->progress(), std::vector<std::string>{"step 1"});
  request.endCommand(ORXRequestErrorData());
  // The inner bracket has ended and taken its handler with it, so the outer bracket, still open,
  // gets a different one.
  auto second = request.getProgressHandler();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  request.endCommand(ORXRequestErrorData());
}

TEST_F(ORXRequestLocalTest, ProgressHandlerWithoutContextIsFatal) {
  TestRequest request;
  request.beginCommand();
  request.endCommand(ORXRequestErrorData());
  // Unlike setProgressOutputHandler, which does nothing without a context, this call aborts.
  // EXPECT_DEATH runs it in a separate process, so the test itself survives, and matches the
  // string as a regular expression against that process's error output.
  EXPECT_DEATH(request.getProgressHandler(),
               "ORXLibLocal: fatal abort at agent/core/src/ORXLibLocal/ORXRequestLocal:205 in "
               "ORX::ORXRequestLocal::getProgressHandler");
}

// Prints its arguments as lines and leaves the last one unfinished: "a" and "b" come out as "a", a
// newline, "b". With no arguments nothing is written, and the check for empty output keeps
// pop_back from running on an empty string.
ORX_TEST_CHILD(print_lines) {
  std::string out;
  for (const std::string& a : args) out += a + "\n";
  if (!out.empty()) out.pop_back();  // the last one without its newline
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

TEST_F(ORXRequestLocalTest, EachOutputLineOfAChildBecomesOneProgressReport) {
  // Covers the edges of splitting output into lines: an empty line must still be reported, blanks
  // at both ends must be kept, 100000 characters must arrive as one report, and a last line
  // without a newline must not be lost.
  const std::vector<std::string> lines = {"first", "", "  with spaces  ", std::string(100000, 'L'),
                                          "last without newline"};
  auto handler = newHandler();
  TestRequest request(std::string(), handler);
  std::mutex sinkMutex;
  std::vector<std::string> sunk;
  // The sink gets the same reports as the main handler, in the same order; both lists are compared
  // with the input at the end.
  request.getContextLocal()->setProgressSink([&](const ORXRequestProgressData& p) {
    std::lock_guard lock(sinkMutex);
    sunk.push_back(p.getText());
  });
  request.beginCommand();
  GenExec exec;
  request.setProgressOutputHandler(exec);
  std::vector<std::string> argv{test::selfPath(), "--orx-child", "print_lines"};
  argv.insert(argv.end(), lines.begin(), lines.end());
  // run() returns its own result and passes the child's exit code through the pointer. Starting at
  // -1 means that a code never written cannot pass for 0.
  int code = -1;
  ASSERT_EQ(exec.run(argv, &code), 0);
  EXPECT_EQ(code, 0);
  // Taken off before endCommand, while the request still has the context the relay reports to.
  request.resetProgressOutputHandler(exec);
  EXPECT_EQ(request.endCommand(ORXRequestErrorData()), 0);
  EXPECT_EQ(handler->progress(), lines);
  std::lock_guard lock(sinkMutex);
  EXPECT_EQ(sunk, lines);
}

TEST_F(ORXRequestLocalTest, RelayStopsWithReset) {
  auto handler = newHandler();
  TestRequest request(std::string(), handler);
  request.beginCommand();
  GenExec exec;
  request.setProgressOutputHandler(exec);
  request.resetProgressOutputHandler(exec);
  int code = -1;
  // The command must start and exit with success; otherwise the empty progress list would prove
  // nothing about the reset.
  ASSERT_EQ(exec.run({"sh", "-c", "echo unseen"}, &code), 0);
  request.endCommand(ORXRequestErrorData());
  EXPECT_TRUE(handler->progress().empty());
}

// ---- across processes

// Runs a request with task id args[0]; prints "ready" once its event exists, then polls
// isCancelled (bounded) and exits 0 when cancelled, 2 when never.
ORX_TEST_CHILD(run_request) {
  TestRequest request(args.at(0));
  request.beginCommand();
  ORXRequestContextLocalPtr context = request.getContextLocal();
  std::printf("ready\n");
  // Output to a file is buffered in full, so without the flush the parent would not see "ready"
  // while the loop runs.
  std::fflush(stdout);
  bool cancelled = false;
  // At most 20000 rounds with a sleep of at least 1 ms each, so about 20 seconds or more. The
  // bound lets the child end by itself if no cancel arrives.
  for (int i = 0; i < 20000 && !cancelled; ++i) {
    cancelled = context->isCancelled();
    if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  request.endCommand(ORXRequestErrorData(cancelled ? 0 : 2));
  return cancelled ? 0 : 2;
}

TEST_F(ORXRequestLocalTest, ParentCancelsChildsRequestByTaskId) {
  // The slash, blank and dots check that any such id is turned into a usable file name within the
  // events folder and is not taken as a path.
  std::string id = uniqueId("cross/process ..");
  std::string out = m_root.file("child.out");
  pid_t child = test::spawnChild("run_request", {id}, out);
  // Waiting for "ready" ensures that the child's event exists. A cancel sent earlier would find no
  // task and be logged, and the child would poll to its limit and exit with 2.
  ASSERT_TRUE(test::waitForFileText(out, "ready"));
  EXPECT_FALSE(ORXRequestContextLocalPrototype::isTaskCancelled(id));
  ORXRequestContextLocalPrototype::cancelTask(id);
  EXPECT_EQ(test::waitChild(child), 0);
  EXPECT_TRUE(m_log.records().empty());
  // The child's last handle is closed: the task is gone.
  EXPECT_FALSE(ORXRequestContextLocalPrototype::isTaskCancelled(id));
  EXPECT_TRUE(eventFolderEmpty());
  ORXRequestContextLocalPrototype::cancelTask(id);
  ASSERT_EQ(m_log.at(kSource, 100).size(), 1u);
  EXPECT_EQ(m_log.at(kSource, 100)[0].level, 1);
}

TEST_F(ORXRequestLocalTest, KilledRequestLeavesItsTaskIdFree) {
  std::string id = uniqueId("killed");
  std::string out = m_root.file("child.out");
  pid_t child = test::spawnChild("run_request", {id}, out);
  ASSERT_TRUE(test::waitForFileText(out, "ready"));
  // SIGKILL cannot be caught, so the child never reaches endCommand and its event file stays
  // behind. waitChild gives a death by signal as 128 plus the signal number, here 128 + 9 = 137.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_EQ(test::waitChild(child), 128 + SIGKILL);
  EXPECT_FALSE(eventFolderEmpty());  // the dead holder's file
  EXPECT_FALSE(ORXRequestContextLocalPrototype::isTaskCancelled(id));
  EXPECT_TRUE(eventFolderEmpty());  // removed by whoever met it
  ORXRequestContextLocalPrototype::cancelTask(id);
  EXPECT_EQ(m_log.at(kSource, 100).size(), 1u);
  // A new request takes the id afresh.
  TestRequest request(id);
  request.beginCommand();
  EXPECT_FALSE(request.getContextLocal()->isCancelled());
  request.endCommand(ORXRequestErrorData());
}

// What each wait for the events folder `folder` that gave up was allowed, in ms, from its record.
std::vector<long> folderWaitsGivenUp(const test::LogCapture& log, const std::string& folder) {
  std::vector<long> waits;
  const std::string prefix = "lock events folder '" + folder + "': ";
  for (const LogRecord& r : log.records()) {
    // Finds where the number starts: adding 7 skips " after ", and stol stops at the first
    // character that is not a digit. A text with "gave up after 1200 ms" gives 1200.
    const size_t after = r.text.find(" after ");
    // rfind with position 0 tests whether the text starts with the prefix, which keeps out records
    // about other folders.
    if (r.level != 1 || r.text.rfind(prefix, 0) != 0 ||
        r.text.find("gave up") == std::string::npos || after == std::string::npos)
      continue;
    waits.push_back(std::stol(r.text.substr(after + 7)));
  }
  return waits;
}

TEST_F(ORXRequestLocalTest, StuckEventsFolderHoldsACommandBackOnceAndKeepsTheCallersMessage) {
  const std::string id = uniqueId("stuck");
  TestRequest first(id);
  TestRequest second(first);  // shares the context: its outermost begin replaces the event
  first.beginCommand();
  ASSERT_TRUE(first.getContextLocal()->isCancellable());
  TestRequest other(uniqueId("other"));
  other.beginCommand();
  ASSERT_TRUE(other.getContextLocal()->isCancellable());
  test::StoppedFolderLockHolder holder(m_events);
  ASSERT_TRUE(holder.holding());

  // Making the new event gives up, and so does closing the old one: within one wait of 3000 ms.
  m_log.clear();
  second.beginCommand();
  EXPECT_STREQ(getErrorMessage(), "");
  EXPECT_FALSE(second.getContextLocal()->isCancellable());
  std::vector<long> waits = folderWaitsGivenUp(m_log, m_events);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_LE(waits[0] + waits[1], 3000);
  ASSERT_EQ(m_log.at(kSource, 138).size(), 1u);
  // It says what it waited for, not only that a wait timed out.
  EXPECT_NE(m_log.at(kSource, 138)[0].text.find("lock events folder"), std::string::npos)
      << m_log.at(kSource, 138)[0].text;
  EXPECT_EQ(m_log.at(kSource, 138)[0].text.find(formatWin32Error(ETIMEDOUT)), std::string::npos);

  // The close at the end waits in its own right, and leaves the message the command set.
  m_log.clear();
  setErrorMessage("the command's own");
  EXPECT_EQ(other.endCommand(ORXRequestErrorData()), 0);
  EXPECT_STREQ(getErrorMessage(), "the command's own");
  EXPECT_EQ(folderWaitsGivenUp(m_log, m_events).size(), 1u);

  holder.release();
  first.endCommand(ORXRequestErrorData());
  second.endCommand(ORXRequestErrorData());
}

TEST_F(ORXRequestLocalTest, TaskIdBeyondTheLengthLimitRunsUncancellable) {
  const std::string id(ORXNamedEvent::kMaxNameLength + 1, 'x');
  TestRequest request(id);
  request.beginCommand();
  EXPECT_FALSE(request.getContextLocal()->isCancellable());
  auto records = m_log.at(kSource, 138);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].text.find("is longer than the 65536 bytes allowed"), std::string::npos)
      << records[0].text;
  EXPECT_TRUE(eventFolderEmpty());
  EXPECT_EQ(request.endCommand(ORXRequestErrorData()), 0);
}

}  // namespace
}  // namespace ORX
