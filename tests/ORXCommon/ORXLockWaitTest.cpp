// Bounded waits for a file lock, and the words that name its holder, against real holders: a
// stopped process, a process that ended while a child it forked holds on, no holder at all, and
// a lock table that cannot be read.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXLockWait.h"
#include "ORXCommon/internal/ORXLockTable.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;

class ORXLockWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("locked");
    writeFile(path, "x");
    fd.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct stat st;
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    id = FileId{st.st_dev, st.st_ino};
  }
  void TearDown() override {
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      waitChild(pid);
    }
    setLockWaitObserver(nullptr);
  }
  // A child that takes the exclusive flock of the file and stops; returns once it has.
  pid_t stoppedHolder() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int own = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (own < 0 || ::flock(own, LOCK_EX) != 0) ::_exit(2);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, WUNTRACED);
    EXPECT_TRUE(WIFSTOPPED(status));
    children.push_back(pid);
    return pid;
  }

  TempDir dir;
  std::string path;
  UniqueFd fd;
  FileId id;
  std::vector<pid_t> children;
};

TEST_F(ORXLockWaitTest, AFreeLockIsTakenAtOnce) {
  EXPECT_EQ(lockFileWithin(fd.get(), LOCK_EX, 1'000'000, path, id), 0);
  const std::string words = describeLockHolder(id, true);
  EXPECT_EQ(words.rfind("this process (pid " + std::to_string(::getpid()) + ", ", 0), 0u) << words;
  EXPECT_EQ(lockFile(fd.get(), LOCK_UN), 0);
  EXPECT_EQ(describeLockHolder(id, true), "no process: the lock is free now");
}

// Past the bound the wait fails with ETIMEDOUT, naming the stopped holder and the bound; the
// observer hears of a wait only once it lasted a second, and then once.
TEST_F(ORXLockWaitTest, AWaitPastItsBoundNamesTheStoppedHolder) {
  static std::atomic<int> heard{0};
  static pid_t expected = 0;
  static std::atomic<bool> named{false};
  heard = 0;
  setLockWaitObserver([](const char*, const char* holder) {
    ++heard;
    named = std::string(holder).find("process " + std::to_string(expected)) != std::string::npos;
  });
  expected = stoppedHolder();
  clearErrorMessage();
  EXPECT_EQ(lockFileWithin(fd.get(), LOCK_EX, 200'000'000, path, id), ETIMEDOUT);
  const std::string message = getErrorMessage();
  EXPECT_NE(message.find("held by process " + std::to_string(expected) + " ("), std::string::npos)
      << message;
  EXPECT_NE(message.find(", stopped)"), std::string::npos) << message;
  EXPECT_NE(message.find("gave up after 200 ms"), std::string::npos) << message;
  EXPECT_EQ(heard.load(), 0) << "a wait shorter than a second says nothing";

  EXPECT_EQ(lockFileWithin(fd.get(), LOCK_SH, 1'300'000'000, path, id), ETIMEDOUT);
  EXPECT_EQ(heard.load(), 1);
  EXPECT_TRUE(named.load());
  EXPECT_EQ(lockFileWithin(fd.get(), LOCK_EX, 0, path, id), EWOULDBLOCK) << "a try once";
}

// The process /proc/locks names took the lock and ended; the child it forked holds on. The words
// say it ended and that the lock stays, and never name whatever process has its id now.
TEST_F(ORXLockWaitTest, AHolderThatEndedIsNotNamedAsAlive) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t taker = ::fork();
  if (taker == 0) {
    const int own = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (own < 0 || ::flock(own, LOCK_EX) != 0) ::_exit(2);
    const pid_t keeper = ::fork();
    if (keeper == 0) {
      for (;;) ::pause();
    }
    if (::write(ready[1], &keeper, sizeof keeper) != sizeof keeper) ::_exit(3);
    ::_exit(0);
  }
  ::close(ready[1]);
  pid_t keeper = 0;
  ASSERT_EQ(::read(ready[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
  ::close(ready[0]);
  children.push_back(keeper);
  ASSERT_EQ(waitChild(taker), 0);
  const std::string words = describeLockHolder(id, true);
  EXPECT_EQ(words.rfind("process " + std::to_string(taker) + ", which has ended", 0), 0u) << words;
  EXPECT_EQ(lockFileWithin(fd.get(), LOCK_EX, 50'000'000, path, id), ETIMEDOUT);
  EXPECT_NE(std::string(getErrorMessage()).find("which has ended"), std::string::npos);
}

// Without a lock table (a container without /proc) the words say so.
TEST_F(ORXLockWaitTest, AnUnreadableLockTableIsSaid) {
  stoppedHolder();
  const std::string missing = dir.file("no-proc/locks");
  const std::string words = detail::describeLockHolderIn(missing.c_str(), id, true);
  EXPECT_EQ(words.rfind("a process that cannot be named (", 0), 0u) << words;
  EXPECT_NE(words.find(missing), std::string::npos) << words;
  pid_t holder = 1;
  EXPECT_EQ(detail::fileLockHolderIn(missing.c_str(), id, true, &holder), ENOENT);
}

TEST(ORXLockWaitTextTest, BoundsReadAsAPersonWouldSayThem) {
  EXPECT_EQ(waitText(10'000'000'000), "10 s");
  EXPECT_EQ(waitText(2'500'000'000), "2.5 s");
  EXPECT_EQ(waitText(300'000'000), "300 ms");
}

}  // namespace
}  // namespace ORX
