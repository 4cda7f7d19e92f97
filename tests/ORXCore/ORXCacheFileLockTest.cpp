// The cache file's lock: a robust process-shared mutex in a lock object of its own. It keeps
// apart threads and processes, survives a holder killed while it holds it, and a damaged or
// foreign lock object is made afresh or refused, never shared and never waited on for ever.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCore/ORXCacheFileLock.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;

ORXCacheFileLock::FileId idOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// COUNTER LOCKDIR THREADS ROUNDS: adds 1 to the counter word at the start of COUNTER, ROUNDS
// times on each of THREADS threads, under the lock of that file: a read, a yield, a write, so
// that any overlap loses an increment.
ORX_TEST_CHILD(lock_counter) {
  ::setenv("ORX_LOCK_DIR", args.at(1).c_str(), 1);
  int fd = ::open(args.at(0).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 2;
  auto* counter = static_cast<volatile uint64_t*>(
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (counter == MAP_FAILED) return 3;
  const int threads = std::stoi(args.at(2)), rounds = std::stoi(args.at(3));
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      ORXCacheFileLock lock;
      if (lock.open(idOf(args.at(0)), args.at(0)) != 0) {
        ++failures;
        return;
      }
      for (int i = 0; i < rounds; ++i) {
        if (lock.lock() != 0) {
          ++failures;
          return;
        }
        const uint64_t seen = *counter;
        if (i % 64 == 0) std::this_thread::yield();
        *counter = seen + 1;
        lock.unlock();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  return failures.load() == 0 ? 0 : 4;
}

// COUNTER LOCKDIR READY: takes the lock, says so by making READY, and waits to be killed.
ORX_TEST_CHILD(lock_and_hang) {
  ::setenv("ORX_LOCK_DIR", args.at(1).c_str(), 1);
  ORXCacheFileLock lock;
  if (lock.open(idOf(args.at(0)), args.at(0)) != 0 || lock.lock() != 0) return 2;
  writeFile(args.at(2), "ready");
  for (;;) ::pause();
}

class ORXCacheFileLockTest : public ::testing::Test {
 protected:
  ORXCacheFileLockTest() : m_env("ORX_LOCK_DIR", m_dir.file("locks")) {
    writeFile(m_file, std::string(4096, '\0'));
  }

  std::string objectPath() const {
    return m_dir.file("locks") + "/" + ORXCacheFileLock::objectName(idOf(m_file));
  }
  // Whether lock() returns within a few seconds, and with 0; the lock is let go again by the
  // thread that took it.
  static bool locksSoon(ORXCacheFileLock& lock) {
    std::future<int> got = std::async(std::launch::async, [&] {
      const int rc = lock.lock();
      if (rc == 0) lock.unlock();
      return rc;
    });
    if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "lock() did not return";
      std::abort();  // the thread cannot be taken back; do not hang the suite
    }
    return got.get() == 0;
  }

  TempDir m_dir;
  std::string m_file = m_dir.file("cache");
  ScopedEnv m_env;
};

TEST_F(ORXCacheFileLockTest, KeepsThreadsAndProcessesApart) {
  constexpr int kProcesses = 4, kThreads = 3, kRounds = 20000;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p)
    children.push_back(spawnChild(
        "lock_counter",
        {m_file, m_dir.file("locks"), std::to_string(kThreads), std::to_string(kRounds)}));
  for (pid_t child : children) EXPECT_EQ(waitChildFor(child, 120000), 0);
  uint64_t counter = 0;
  int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pread(fd, &counter, sizeof counter, 0), static_cast<ssize_t>(sizeof counter));
  ::close(fd);
  EXPECT_EQ(counter, static_cast<uint64_t>(kProcesses) * kThreads * kRounds) << "no increment lost";
}

TEST_F(ORXCacheFileLockTest, AHolderKilledWhileHoldingItReleasesIt) {
  const std::string ready = m_dir.file("ready");
  const pid_t holder = spawnChild("lock_and_hang", {m_file, m_dir.file("locks"), ready});
  ASSERT_TRUE(waitForFileText(ready, "ready"));
  ORXCacheFileLock lock;
  ASSERT_EQ(lock.open(idOf(m_file), m_file), 0) << getErrorMessage();
  ::kill(holder, SIGKILL);
  EXPECT_EQ(waitChild(holder), 128 + SIGKILL);
  EXPECT_TRUE(locksSoon(lock));
  EXPECT_TRUE(locksSoon(lock)) << "consistent again after the dead holder";
}

struct BadObject {
  const char* name;
  std::function<void(const std::string& object)> make;
  bool usable;  // made afresh (true) or refused (false)
};

class ORXCacheFileLockObjectTest : public ORXCacheFileLockTest,
                                   public ::testing::WithParamInterface<BadObject> {};

TEST_P(ORXCacheFileLockObjectTest, IsMadeAfreshOrRefused) {
  const BadObject& c = GetParam();
  {
    ORXCacheFileLock first;  // makes the folder and a sound object
    ASSERT_EQ(first.open(idOf(m_file), m_file), 0) << getErrorMessage();
  }
  ::unlink(objectPath().c_str());
  c.make(objectPath());
  if (c.usable) ::chmod(objectPath().c_str(), 0600);
  ORXCacheFileLock lock;
  const int rc = lock.open(idOf(m_file), m_file);
  if (c.usable) {
    ASSERT_EQ(rc, 0) << getErrorMessage();
    EXPECT_TRUE(locksSoon(lock));
    struct stat st;
    ASSERT_EQ(::lstat(objectPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 64);
  } else {
    EXPECT_NE(rc, 0);
    EXPECT_NE(std::string(getErrorMessage()), "") << "a reason is given";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Objects, ORXCacheFileLockObjectTest,
    ::testing::Values(
        BadObject{"Missing", [](const std::string&) {}, true},
        BadObject{"Empty", [](const std::string& o) { writeFile(o, ""); }, true},
        BadObject{"WrongSize", [](const std::string& o) { writeFile(o, "0123456789"); }, true},
        BadObject{"Garbage",
                  [](const std::string& o) {
                    std::string bytes(64, '\x5a');
                    bytes[8] = 1;  // "ready", with a magic of another kind
                    for (int i = 9; i < 12; ++i) bytes[i] = 0;
                    writeFile(o, bytes);
                  },
                  true},
        BadObject{"Symlink",
                  [](const std::string& o) { ASSERT_EQ(::symlink("/etc/passwd", o.c_str()), 0); },
                  false},
        BadObject{"Folder", [](const std::string& o) { ASSERT_EQ(::mkdir(o.c_str(), 0700), 0); },
                  false},
        BadObject{"ReadableByOthers",
                  [](const std::string& o) {
                    writeFile(o, "");
                    ASSERT_EQ(::chmod(o.c_str(), 0644), 0);
                  },
                  false},
        BadObject{"OwnedByAnotherUser",
                  [](const std::string& o) {
                    writeFile(o, "");
                    if (::geteuid() == 0)
                      ASSERT_EQ(::chown(o.c_str(), 65534, 65534), 0);
                    else
                      ASSERT_EQ(::chmod(o.c_str(), 0644), 0);  // refused all the same
                  },
                  false}),
    [](const ::testing::TestParamInfo<BadObject>& info) { return std::string(info.param.name); });

TEST_F(ORXCacheFileLockTest, AFolderOthersCanWriteIsRefused) {
  ASSERT_EQ(::mkdir(m_dir.file("locks").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(m_dir.file("locks").c_str(), 0777), 0);
  ORXCacheFileLock lock;
  EXPECT_NE(lock.open(idOf(m_file), m_file), 0);
}

}  // namespace
}  // namespace ORX
