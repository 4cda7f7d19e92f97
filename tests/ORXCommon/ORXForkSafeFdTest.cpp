#include "ORXCommon/ORXForkSafeFd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ORXCommon/ORXUniqueFd.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

class ForkSafeFdTest : public ::testing::Test {
 protected:
  std::string makeFile(const std::string& name, const std::string& bytes = "cache") {
    const std::string path = m_dir.file(name);
    UniqueFd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return path;
  }

  test::TempDir m_dir;
};

// Whether a description of our own can take the file's flock exclusively within `wait`.
bool lockableWithin(const std::string& path, std::chrono::milliseconds wait) {
  UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  do {
    if (::flock(probe.get(), LOCK_EX | LOCK_NB) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A process holds the flock; it forks a child that never touches the file and lives on; the
// holder is killed. The kernel must drop the lock then: the child's copy is a description of
// its own.
TEST_F(ForkSafeFdTest, AHoldersLockEndsWithItThoughItsChildLives) {
  const std::string path = makeFile("held");
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ForkSafeFd fd;
    if (fd.open(path, O_RDWR, 0, ForkSafeAccess::kReadWrite) != 0) ::_exit(2);
    if (::flock(fd.get(), LOCK_EX) != 0) ::_exit(3);
    const pid_t child = ::fork();
    if (child == 0) {
      ::pause();  // a prefork worker that never uses the file
      ::_exit(0);
    }
    (void)!::write(ready[1], &child, sizeof child);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  pid_t worker = 0;
  ASSERT_EQ(::read(ready[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  ::close(ready[0]);
  EXPECT_FALSE(lockableWithin(path, std::chrono::milliseconds(50)));
  ::kill(holder, SIGKILL);
  waitExit(holder);
  EXPECT_TRUE(lockableWithin(path, std::chrono::seconds(5)));
  ::kill(worker, SIGKILL);
}

// The child's copy names the same file under the same number, through a description that
// shares nothing with the parent's: the parent's lock keeps it out.
TEST_F(ForkSafeFdTest, AChildNamesTheFileThroughADescriptionOfItsOwn) {
  const std::string path = makeFile("shared");
  ForkSafeFd fd;
  ASSERT_EQ(fd.open(path, O_RDWR, 0, ForkSafeAccess::kReadWrite), 0);
  ASSERT_EQ(::flock(fd.get(), LOCK_EX), 0);
  struct stat mine;
  ASSERT_EQ(fd.check(&mine), 0);
  const int number = fd.get();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct stat st;
    if (fd.get() != number || fd.forkCount() != 1) ::_exit(2);
    if (fd.check(&st) != 0 || !sameFile(st, mine)) ::_exit(3);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) ::_exit(4);
    char byte = 0;
    if (::pread(fd.get(), &byte, 1, 0) != 1 || byte != 'c') ::_exit(5);
    ::_exit(0);
  }
  EXPECT_EQ(waitExit(child), 0);
  EXPECT_EQ(fd.forkCount(), 0u);
}

// A child forked beside another thread closes what it inherited and opens files of its own:
// nothing of the registry is held in the child, whichever thread forked.
TEST_F(ForkSafeFdTest, AChildClosesAndOpensAfterAForkFromAnyThread) {
  const std::string path = makeFile("inherited");
  auto fd = std::make_unique<ForkSafeFd>();
  ASSERT_EQ(fd->open(path, O_RDWR, 0, ForkSafeAccess::kReadWrite), 0);
  pid_t child = -1;
  std::thread forker([&] {
    child = ::fork();
    if (child == 0) {
      fd.reset();
      ForkSafeFd again;
      if (again.open(path, O_RDONLY, 0, ForkSafeAccess::kReadOnly) != 0) ::_exit(2);
      again.reset();
      ::_exit(0);
    }
  });
  forker.join();
  ASSERT_GT(child, 0);
  EXPECT_EQ(waitExit(child), 0);
}

// The application closes the number, reuses it or puts another file over it. The number is
// lost: never used or closed again, and the file is opened anew by its path.
TEST_F(ForkSafeFdTest, ALostNumberIsNeverTouchedAndTheFileIsOpenedAnew) {
  enum class Loss { kClosed, kReused, kDupedOver };
  for (const Loss loss : {Loss::kClosed, Loss::kReused, Loss::kDupedOver}) {
    SCOPED_TRACE(static_cast<int>(loss));
    const std::string path = makeFile("cache");
    const std::string theirs = makeFile("theirs", "application");
    ForkSafeFd fd;
    ASSERT_EQ(fd.open(path, O_RDWR, 0, ForkSafeAccess::kReadWrite), 0);
    const int number = fd.get();
    ::close(number);
    if (loss != Loss::kClosed) {
      const int other = ::open(loss == Loss::kReused ? theirs.c_str() : "/dev/null", O_RDONLY);
      ASSERT_GE(other, 0);
      if (other != number) {
        ASSERT_EQ(::dup2(other, number), number);
        ::close(other);
      }
    }
    EXPECT_EQ(fd.check(), ESTALE);
    EXPECT_TRUE(fd.lost());
    EXPECT_EQ(fd.get(), -1);
    ASSERT_EQ(fd.reopen(), 0);
    EXPECT_GE(fd.get(), 0);
    EXPECT_EQ(fd.check(), 0);
    fd.reset();
    if (loss != Loss::kClosed) {
      // The application's descriptor is still open, on its own file.
      EXPECT_GE(::fcntl(number, F_GETFD), 0);
      char byte = 0;
      if (loss == Loss::kReused) {
        EXPECT_EQ(::pread(number, &byte, 1, 0), 1);
        EXPECT_EQ(byte, 'a');
      }
      ::close(number);
    }
  }
}

// A number the application took before the fork is left alone in the child.
TEST_F(ForkSafeFdTest, TheForkHandlerLeavesANumberTheApplicationTook) {
  const std::string path = makeFile("cache");
  const std::string theirs = makeFile("theirs", "application");
  ForkSafeFd fd;
  ASSERT_EQ(fd.open(path, O_RDWR, 0, ForkSafeAccess::kReadWrite), 0);
  const int number = fd.get();
  const int other = ::open(theirs.c_str(), O_RDONLY);
  ASSERT_EQ(::dup2(other, number), number);
  ::close(other);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    if (::pread(number, &byte, 1, 0) != 1 || byte != 'a') ::_exit(2);
    if (!fd.lost()) ::_exit(3);
    ::_exit(0);
  }
  EXPECT_EQ(waitExit(child), 0);
  ::close(number);
}

// Forks a child that keeps what it inherited, then lets go of `last`, the parent's last
// descriptor of `path`: true when a probe still finds the file claimed (by the child alone).
bool aChildStillClaims(ForkSafeFd& last, const std::string& path) {
  int ready[2], done[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    char byte = 0;
    (void)!::write(ready[1], "r", 1);
    (void)!::read(done[0], &byte, 1);  // holds its claim until the parent has looked
    ::_exit(0);
  }
  char byte = 0;
  const bool started = ::read(ready[0], &byte, 1) == 1;
  last.reset();
  UniqueFd probe(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  struct flock test {};
  test.l_type = F_WRLCK;
  test.l_whence = SEEK_SET;
  const bool claimed =
      started && ::fcntl(probe.get(), F_OFD_GETLK, &test) == 0 && test.l_type == F_RDLCK;
  (void)!::write(done[1], "d", 1);
  const bool ended = waitExit(child) == 0;
  for (int end : {ready[0], ready[1], done[0], done[1]}) ::close(end);
  return claimed && ended;
}

// The shared claim follows the child's new description: it still shows the file in use after
// the parent let go of its own.
TEST_F(ForkSafeFdTest, AChildKeepsItsOwnClaimOnTheFile) {
  const std::string path = makeFile("claimed");
  ForkSafeFd fd;
  ASSERT_EQ(fd.open(path, O_RDWR, 0, ForkSafeAccess::kReadWrite), 0);
  ASSERT_EQ(fd.claimShared(), 0);
  EXPECT_TRUE(aChildStillClaims(fd, path));
}

// A child, made while the parent had descriptors listed, opens, duplicates and closes
// descriptors of its own: the registry it inherited is usable there, whoever held it.
TEST_F(ForkSafeFdTest, AChildOpensAndClosesDescriptorsOfItsOwn) {
  const std::string path = makeFile("child-opens");
  ForkSafeFd inherited;
  ASSERT_EQ(inherited.open(path, O_RDWR, 0, ForkSafeAccess::kReadWrite), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(10);  // a registry left locked would hang here for good
    ForkSafeFd own, copy;
    if (own.open(path, O_RDWR, 0, ForkSafeAccess::kReadWrite) != 0) ::_exit(1);
    if (copy.duplicate(own) != 0) ::_exit(2);
    copy.reset();
    own.reset();
    inherited.reset();
    ::_exit(0);
  }
  EXPECT_EQ(waitExit(child), 0);
}

// A duplicate shares its original's description, and so its claim: the child's new
// description of the duplicate's number claims the file too.
TEST_F(ForkSafeFdTest, ADuplicateKeepsTheClaimInAChild) {
  const std::string path = makeFile("claimed-copy");
  ForkSafeFd original, copy;
  ASSERT_EQ(original.open(path, O_RDWR, 0, ForkSafeAccess::kReadWrite), 0);
  ASSERT_EQ(original.claimShared(), 0);
  ASSERT_EQ(copy.duplicate(original), 0);
  original.reset();  // the duplicate alone names the file now
  EXPECT_TRUE(aChildStillClaims(copy, path));
}

}  // namespace
}  // namespace ORX
