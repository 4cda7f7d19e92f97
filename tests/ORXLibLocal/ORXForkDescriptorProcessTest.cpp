// Requests and their named events across fork(), killed holders and descriptors the application
// takes away: real processes throughout.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCore/ORXGUID.h"
#include "ORXCore/ORXNamedEvent.h"
#include "ORXLibLocal/ORXPerfDataCache.h"
#include "ORXLibLocal/ORXRequestLocal.h"
#include "ORXLibLocal/ORXVocCacheLocal.h"
#include "ORXMessage/ORXVocabulary.h"
#include "PerfTestFile.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class TestRequest : public ORXRequestLocal {
 public:
  explicit TestRequest(const std::string& taskId)
      : ORXRequestLocal(ORXAccessProviderPtr(new ORXAccessProviderPrototype())) {
    getContextLocal()->setTaskId(taskId);
  }
  using ORXRequestLocal::getContextLocal;
};

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool isListed(const std::string& id) {
  std::vector<ORXNamedEvent::Listed> live;
  ORXNamedEvent::listLive(live);
  for (const auto& l : live)
    if (l.name == id) return true;
  return false;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Begins a request with task id args[0] and keeps it running; forks a worker that never calls
// the library again (it only sleeps, as a prefork server's worker waiting for work would) and
// writes its pid to args[1]; then begins and ends commands of other requests until killed.
ORX_TEST_CHILD(request_with_worker) {
  TestRequest running(args.at(0));
  running.beginCommand();
  const pid_t worker = ::fork();
  if (worker == 0) {
    // Says it runs (fork() has returned here) with system calls alone.
    ::close(::open((args.at(1) + ".running").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    struct timespec pause {
      0, 50'000'000
    };
    for (int i = 0; i < 600; ++i) ::nanosleep(&pause, nullptr);  // 30 s at most
    ::_exit(0);
  }
  test::writeFile(args.at(1), std::to_string(worker) + "\n");
  for (long i = 0;; ++i) {
    TestRequest other(args.at(0) + "-other-" + std::to_string(i % 4));
    other.beginCommand();
    other.endCommand(ORXRequestErrorData());
    if (i == 20) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
}

// A fresh process: begins a request with task id args[0], cancels it, ends it; exit 0 when each
// step took under args[1] ms and the request was cancelled, else what failed.
ORX_TEST_CHILD(begin_cancel_end) {
  const long long bound = std::stoll(args.at(1));
  TestRequest request(args.at(0));
  Clock::time_point start = Clock::now();
  request.beginCommand();
  if (millisSince(start) >= bound) return 3;
  if (request.getContextLocal()->isCancelled()) return 4;  // started cancelled
  start = Clock::now();
  if (!ORXRequestContextLocalPrototype::tryCancelTask(args.at(0))) return 5;
  if (millisSince(start) >= bound) return 6;
  if (!request.getContextLocal()->isCancelled()) return 7;
  start = Clock::now();
  request.endCommand(ORXRequestErrorData());
  if (millisSince(start) >= bound) return 8;
  return 0;
}

class ORXForkDescriptorProcessTest : public ::testing::Test {
 protected:
  ORXForkDescriptorProcessTest()
      : m_events(m_root.file("events")), m_env("ORX_EVENT_DIR", m_events) {}

  test::TempDir m_root;
  std::string m_events;
  test::ScopedEnv m_env;
};

// A request process forks a worker that never calls the library and is killed while it goes on
// with its commands: the worker keeps nothing of its alive, neither the events folder's lock nor
// the running request.
TEST_F(ORXForkDescriptorProcessTest, AKilledRequestProcessLeavesNothingLockedThroughItsWorker) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = "orphaned-" + std::to_string(::getpid()) + "-" + std::to_string(round);
    const std::string out = m_root.file("out" + std::to_string(round));
    const std::string workerFile = m_root.file("worker" + std::to_string(round));
    const pid_t process = test::spawnChild("request_with_worker", {id, workerFile}, out);
    ASSERT_TRUE(test::waitForFileText(out, "ready"));
    ASSERT_TRUE(test::waitForFileText(workerFile, "\n"));
    ASSERT_TRUE(test::waitForFile(workerFile + ".running"));
    const pid_t worker = std::stoi(readAll(workerFile));
    // Killed at some moment of its loop, inside a folder-locked section or between two.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
    ASSERT_EQ(::kill(process, SIGKILL), 0);
    EXPECT_EQ(test::waitChild(process), 128 + SIGKILL);
    ASSERT_FALSE(test::processEnded(worker));

    // The dead request is not running, not cancellable, and its id is free and not cancelled.
    EXPECT_FALSE(isListed(id));
    EXPECT_FALSE(ORXRequestContextLocalPrototype::tryCancelTask(id));
    EXPECT_FALSE(ORXRequestContextLocalPrototype::isTaskCancelled(id));
    // A fresh process's begin, cancel and end are quick (each well under the folder's 3 s wait).
    EXPECT_EQ(test::waitChildFor(test::spawnChild("begin_cancel_end", {id, "1000"}), 20000), 0);
    EXPECT_EQ(test::waitChildFor(test::spawnChild("begin_cancel_end", {id + "-b", "1000"}), 20000),
              0);

    ::kill(worker, SIGKILL);
  }
}

// Closes every descriptor from 3 on after a command, as a daemon does, reuses the numbers for
// files of its own (a folder and a log), then runs another command. Exit 0 when the event went
// into the events folder, the request could be cancelled and the application's files kept
// their descriptors and bytes; else a code for what failed.
ORX_TEST_CHILD(close_range_between_commands) {
  const std::string appFolder = args.at(0);
  const std::string appLog = args.at(1);
  const std::string id = args.at(2);
  TestRequest first(id + "-first");
  first.beginCommand();
  first.endCommand(ORXRequestErrorData());
  TestRequest held(id + "-held");  // its event file's descriptor is taken away while it runs
  held.beginCommand();

  if (::close_range(3, ~0U, 0) != 0) return 10;
  const int folderFd = ::open(appFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int logFd = ::open(appLog.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int spareFd = ::open(appLog.c_str(), O_RDONLY | O_CLOEXEC);
  if (folderFd != 3 || logFd != 4 || spareFd != 5) return 11;
  struct stat logBefore {};
  ::fstat(logFd, &logBefore);
  if (::write(logFd, "before\n", 7) != 7) return 12;

  TestRequest next(id);
  next.beginCommand();
  if (!fs::is_empty(appFolder)) return 13;  // an event file in the application's folder
  if (!ORXRequestContextLocalPrototype::tryCancelTask(id)) return 14;
  if (!next.getContextLocal()->isCancelled()) return 15;
  next.endCommand(ORXRequestErrorData());
  held.endCommand(ORXRequestErrorData());

  struct stat logAfter {};
  if (::fstat(logFd, &logAfter) != 0 || logAfter.st_ino != logBefore.st_ino) return 16;
  if (::fcntl(folderFd, F_GETFD) < 0 || ::fcntl(spareFd, F_GETFD) < 0) return 17;
  if (::write(logFd, "after\n", 6) != 6) return 18;
  return 0;
}

TEST_F(ORXForkDescriptorProcessTest, DescriptorsTakenByTheApplicationAreNeverUsed) {
  const std::string appFolder = m_root.file("app");
  fs::create_directory(appFolder);
  const std::string appLog = m_root.file("app.log");
  const std::string id = "reused-" + std::to_string(::getpid());
  EXPECT_EQ(test::waitChildFor(
                test::spawnChild("close_range_between_commands", {appFolder, appLog, id}), 20000),
            0);
  EXPECT_EQ(readAll(appLog), "before\nafter\n");
  EXPECT_TRUE(fs::is_empty(appFolder));
}

// ---- performance cache rings

// Publishes one sample in every class of `writer`'s file: 0, or 1 when the writer refused.
int publishRound(ORXPerfDataCacheWriter& writer) {
  ORXPerfClassInfoCached* info;
  ORXPerfClassCached* record;
  int rc = writer.firstClass(&info, &record, 0);
  if (rc != 0) return 1;
  for (; rc == 0; rc = writer.nextClass(&info, &record)) {
    std::memset(record, 0x5a, info->m_recordSize);
    writer.nextRecord();
  }
  return 0;
}

// Takes the ring named args[0] with lock value args[1], creates args[2], then waits to be
// killed.
ORX_TEST_CHILD(perf_take_and_wait) {
  ORXPerfDataCacheWriter writer(test::kPerfEid, args.at(0));
  if (writer.lock(std::stoi(args.at(1))) != 0) return 2;
  test::writeFile(args.at(2), "held");
  for (int i = 0; i < 3000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 3;
}

// A writer of the ring named args[0] whose process closes every descriptor from 3 on and
// reuses the numbers for files of its own (args[1]) while it holds the ring. It publishes a
// round, says so in args[2], waits for args[3], publishes again and unlocks. Exit 0 when both
// rounds were published and the application's files kept their descriptors and bytes.
ORX_TEST_CHILD(perf_writer_loses_descriptors) {
  ORXPerfDataCacheWriter writer(test::kPerfEid, args.at(0));
  if (writer.lock(1) != 0) return 2;
  if (publishRound(writer) != 0) return 3;
  if (::close_range(3, ~0U, 0) != 0) return 4;
  std::vector<int> own;
  for (int i = 0; i < 4; ++i) {
    own.push_back(::open(args.at(1).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (own.back() != 3 + i) return 5;
  }
  if (::write(own[1], "app\n", 4) != 4) return 6;
  if (publishRound(writer) != 0) return 7;  // finds its descriptor lost and takes it again
  test::writeFile(args.at(2), "published");
  if (!test::waitForFile(args.at(3))) return 8;
  if (publishRound(writer) != 0) return 9;
  writer.unlock();
  // Every number the writer had is the application's now and stays open.
  for (size_t i = 0; i < own.size(); ++i)
    if (::fcntl(own[i], F_GETFD) < 0) return 10;
  if (::write(own[1], "end\n", 4) != 4) return 11;
  return 0;
}

class ORXForkDescriptorPerfTest : public test::PerfFileTest {};

TEST_F(ORXForkDescriptorPerfTest, AWriterWhoseDescriptorsWereTakenKeepsItsRing) {
  const std::string path = make({8, 4});
  const std::string appFile = m_dir.file("app.log");
  const std::string published = m_dir.file("published");
  const std::string go = m_dir.file("go");
  const pid_t writer =
      test::spawnChild("perf_writer_loses_descriptors", {"t", appFile, published, go});
  ASSERT_TRUE(test::waitForFile(published));
  // The live writer holds its ring again: a second writer is kept out and removes nothing.
  {
    test::LogCapture log;
    ORXPerfDataCacheWriter second(test::kPerfEid, "t");
    EXPECT_EQ(second.lock(2), 1);
    EXPECT_NE(std::string(getErrorMessage()).find("another writer"), std::string::npos)
        << getErrorMessage();
    EXPECT_TRUE(log.at(test::kPerfSource, 132).empty());
  }
  EXPECT_TRUE(test::fileExists(path));
  test::writeFile(go, "go");
  EXPECT_EQ(test::waitChildFor(writer, 20000), 0);
  EXPECT_EQ(readAll(appFile), "app\nend\n");
  EXPECT_EQ(test::peek32(path, 0), 0);
  EXPECT_EQ(test::peek32(path, test::lastRecordOffset(0)), 3);
}

TEST_F(ORXForkDescriptorPerfTest, ReadersReadAtOnceAfterABarringWriterWasKilled) {
  const std::string path = make({8});
  const std::string held = m_dir.file("held");
  const pid_t writer = test::spawnChild("perf_take_and_wait", {"t", "2", held});
  ASSERT_TRUE(test::waitForFile(held));
  ASSERT_EQ(::kill(writer, SIGKILL), 0);
  EXPECT_EQ(test::waitChild(writer), 128 + SIGKILL);
  ASSERT_EQ(test::peek32(path, 0), 2);  // the dead writer's bar stays in the file
  const std::string name = "t";
  for (int i = 0; i < 5; ++i) {
    ORXPerfDataCacheReader reader(test::kPerfEid, 0, name);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(reader.lock(), 0) << getErrorMessage();
    // The design bound is a look at the kernel's lock list; the wait for a live writer is 2 s.
    EXPECT_LT(millisSince(start), 1000);
    reader.unlock();
  }
}

// ---- a child forked beside busy threads, before exec

// Forks args[0] children while other threads make GUIDs, take vocabulary maps (the first of
// them making the process's cache), read the built-in vocabulary and run commands. Each child
// uses every family once and exits; a child that has not ended within 10 s hangs. Exit 0 when
// every child ended well, else the number of children that hung or failed.
ORX_TEST_CHILD(fork_beside_busy_threads) {
  const int forks = std::stoi(args.at(0));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) (void)vocCacheLocal()->getVocabulary();
  });
  threads.emplace_back([&] {
    while (!stop) (void)ORXGUID().toString();
  });
  threads.emplace_back([&] {
    while (!stop) (void)ORXVocPrototype::getVoc();
  });
  threads.emplace_back([&] {
    for (long i = 0; !stop; ++i) {
      TestRequest request("busy-" + std::to_string(::getpid()) + "-" + std::to_string(i % 8));
      request.beginCommand();
      request.endCommand(ORXRequestErrorData());
      // A command takes a while: a loop of nothing but commands would keep the folder's lock
      // from every other process.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int bad = 0;
  for (int i = 0; i < forks; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (!vocCacheLocal()->getVocabulary()) ::_exit(2);
      if (!ORXGUID().isValid()) ::_exit(3);
      TestRequest request("forked-" + std::to_string(::getpid()));
      request.beginCommand();
      if (!ORXRequestContextLocalPrototype::tryCancelTask("forked-" + std::to_string(::getpid())))
        ::_exit(4);
      request.endCommand(ORXRequestErrorData());
      ::_exit(0);
    }
    const int code = child < 0 ? -1 : test::waitChildFor(child, 10000);
    if (code != 0) {
      std::fprintf(stderr, "child %d of %d: %s %d\n", i, forks,
                   code == test::kTimedOut ? "hung; killed after 10 s" : "exit", code);
      ++bad;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7)));
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  return bad;
}

TEST(ORXForkBesideBusyThreadsTest, EveryChildUsesEveryFamily) {
#if defined(__SANITIZE_ADDRESS__)
  // This toolchain's AddressSanitizer takes no lock of its allocator around fork(): a child
  // forked while another thread allocates may hang in the sanitizer's own malloc, which is no
  // fault of the code under test.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe beside busy threads";
#endif
  test::TempDir dir;
  const std::string plugins = dir.file("plugins");
  ::mkdir(plugins.c_str(), 0700);
  // Enough plug-ins that the first making of the cache takes a while for forks to land in.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "p" + std::to_string(i);
    ::mkdir((plugins + "/" + name).c_str(), 0700);
    test::writeFile(plugins + "/" + name + "/" + name + ".voc",
                    "<vocabulary version=\"1\"><entry name=\"w\">word</entry></vocabulary>");
  }
  test::ScopedEnv pluginsDir("ORX_PLUGINS_DIR", plugins);
  test::ScopedEnv events("ORX_EVENT_DIR", dir.file("events"));
  for (int run = 0; run < 2; ++run)
    EXPECT_EQ(test::waitChildFor(test::spawnChild("fork_beside_busy_threads", {"20"}), 60000), 0);
}

}  // namespace
}  // namespace ORX
