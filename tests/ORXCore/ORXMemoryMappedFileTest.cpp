/*
 * Runs ORXMemoryMappedFile on real files in temporary folders, from creating, sharing and growing
 * a mapping to locking and read-only views. What needs a process of its own, such as a file size
 * limit or a lock holder that gets killed, runs in a child started with test::spawnChild(). A
 * child reports by its exit code or by a file it creates, and the test waits for that before it
 * goes on.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "ORXCommon/ORXError.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

// The two sets differ only in the second value: with kCreate map() makes a missing file, with
// kExisting it returns null for one.
const tFileMappingOptions kCreate{7, 2, 1, 1};
const tFileMappingOptions kExisting{7, 1, 1, 1};

// Holds the lock of args[0], says so by creating args[1], then waits to be killed.
ORX_TEST_CHILD(hold_lock) {
  ORXMemoryMappedFile view;
  if (view.map(args[0], 0, kExisting, nullptr) == nullptr) return 2;
  if (view.lock(false) != 0) return 3;
  // Created only once the lock is held, so a parent that sees this file knows its own attempt must
  // fail.
  std::ofstream(args[1]) << "locked";
  // Sleeps for at least a minute (6000 times 10 ms), which bounds the child's life should the
  // parent never kill it.
  for (int i = 0; i < 6000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}

// Maps args[0] at args[1] bytes with the file size limited to 64 KiB.
ORX_TEST_CHILD(map_over_limit) {
  ::signal(SIGXFSZ, SIG_IGN);
  // The limit binds this child alone. With SIGXFSZ ignored, growing a file past it fails with an
  // error instead of ending the process.
  struct rlimit limit {
    65536, 65536
  };
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ORXMemoryMappedFile view;
  void* p = view.map(args[0], std::stoul(args[1]), kCreate, nullptr);
  if (p != nullptr) return 1;
  // Exit code 0 needs the failure to come from posix_fallocate; 1 means the mapping succeeded, 2
  // that it failed for another reason.
  return std::strstr(getErrorMessage(), "posix_fallocate") != nullptr ? 0 : 2;
}

TEST(ORXMemoryMappedFileTest, MapCreatesExtendsAndShares) {
  test::TempDir dir;
  std::string path = dir.file("f");
  ORXMemoryMappedFile a;
  auto* p = static_cast<unsigned char*>(a.map(path, 8192, kCreate, nullptr));
  ASSERT_NE(p, nullptr) << getErrorMessage();
  EXPECT_EQ(a.getSize(), 8192u);
  EXPECT_EQ(p[8191], 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8192);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  p[100] = 42;
  EXPECT_EQ(a.syncMemory(), 0);

  ORXMemoryMappedFile b;
  // A size of 0 maps the file at its present length, here the 8192 bytes that the first view gave
  // it.
  auto* q = static_cast<unsigned char*>(b.map(path, 0, kExisting, nullptr));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(b.getSize(), 8192u);
  EXPECT_EQ(q[100], 42);
  a.unmap();
  EXPECT_EQ(a.getMemory(), nullptr);
  EXPECT_EQ(a.getSize(), 0u);
}

TEST(ORXMemoryMappedFileTest, RefusalsAreErrors) {
  test::TempDir dir;
  ORXMemoryMappedFile view;
  EXPECT_EQ(view.map(dir.file("missing"), 4096, kExisting, nullptr), nullptr);
  EXPECT_NE(std::string(getErrorMessage()).find("missing"), std::string::npos);
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  // The link's target does not exist, so an open that followed the link would create it.
  EXPECT_EQ(view.map(dir.file("link"), 4096, kCreate, nullptr), nullptr);
  EXPECT_NE(::access(dir.file("target").c_str(), F_OK), 0) << "no file made through a link";
  std::ofstream(dir.file("empty")).close();
  // Size 0 takes the file's length, and an empty file leaves nothing to map.
  EXPECT_EQ(view.map(dir.file("empty"), 0, kExisting, nullptr), nullptr);
  EXPECT_EQ(view.map(dir.path(), 4096, kExisting, nullptr), nullptr);
}

TEST(ORXMemoryMappedFileTest, RemapGrowsThroughTheDescriptorAfterRemoval) {
  test::TempDir dir;
  std::string path = dir.file("f");
  ORXMemoryMappedFile small;
  auto* p = static_cast<char*>(small.map(path, 4096, kCreate, nullptr));
  ASSERT_NE(p, nullptr);
  std::strcpy(p, "kept");
  ASSERT_EQ(ORXMemoryMappedFile::removeLockedCacheFile(path, -14), 0);
  EXPECT_EQ(ORXMemoryMappedFile::removeLockedCacheFile(path, -14), 0) << "already gone";
  ORXMemoryMappedFile big;
  // The path is gone by now, so the larger view can only reach the file through what the small one
  // holds open.
  auto* q = static_cast<char*>(big.remap(3 * 4096, nullptr, small));
  ASSERT_NE(q, nullptr) << getErrorMessage();
  EXPECT_EQ(big.getSize(), 3u * 4096);
  EXPECT_STREQ(q, "kept");
  q[3 * 4096 - 1] = 'z';
  EXPECT_STREQ(p, "kept") << "the old view stays valid";
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the removed path is not recreated";
}

TEST(ORXMemoryMappedFileTest, IsFileAtTellsAReplacedPathApart) {
  test::TempDir dir;
  std::string path = dir.file("f");
  ORXMemoryMappedFile view;
  ASSERT_NE(view.map(path, 4096, kCreate, nullptr), nullptr);
  EXPECT_TRUE(view.isFileAt(path));
  ORXMemoryMappedFile other;
  ASSERT_NE(other.map(dir.file("g"), 4096, kCreate, nullptr), nullptr);
  // The path now names the file that `other` has mapped, while `view` still maps the replaced one,
  // which no longer has a name.
  ASSERT_EQ(::rename(dir.file("g").c_str(), path.c_str()), 0);  // a fresh file renamed over it
  EXPECT_FALSE(view.isFileAt(path));
  EXPECT_TRUE(other.isFileAt(path));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(other.isFileAt(path));
}

TEST(ORXMemoryMappedFileTest, ExtensionPastTheFileLimitIsAnErrorNotASignal) {
  test::TempDir dir;
  // Asks for 1 << 20 = 1048576 bytes, 16 times the child's limit of 65536.
  pid_t pid = test::spawnChild("map_over_limit", {dir.file("f"), std::to_string(1 << 20)});
  EXPECT_EQ(test::waitChild(pid), 0);
}

TEST(ORXMemoryMappedFileTest, LockKeepsThreadsOfOneProcessApart) {
  test::TempDir dir;
  std::string path = dir.file("f");
  ORXMemoryMappedFile first;
  ASSERT_NE(first.map(path, 4096, kCreate, nullptr), nullptr);
  ORXMemoryMappedFile grown;
  // System file locks do not conflict between users of one open file description in one process,
  // so such a lock alone would not keep `first` and `grown` apart.
  ASSERT_NE(grown.remap(8192, nullptr, first), nullptr);  // shares the open file description
  ORXMemoryMappedFile other;
  ASSERT_NE(other.map(path, 0, kExisting, nullptr), nullptr);

  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto worker = [&](ORXMemoryMappedFile& view) {
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(view.lock(false), 0);
      // fetch_add() returns the count before the addition, so anything but 0 means another thread
      // is between lock() and unlock(). The yield that follows gives such an overlap more chance
      // to show.
      if (inside.fetch_add(1) != 0) overlap = true;
      std::this_thread::yield();
      inside.fetch_sub(1);
      ASSERT_EQ(view.unlock(), 0);
    }
  };
  std::thread t1(worker, std::ref(first)), t2(worker, std::ref(grown)), t3(worker, std::ref(other));
  t1.join();
  t2.join();
  t3.join();
  EXPECT_FALSE(overlap);

  ASSERT_EQ(first.lock(false), 0);
  int tried = -1;
  // lock(true) returns at once instead of waiting. It is tried on another thread because this one
  // holds the lock, through a view sharing the same description.
  std::thread([&] { tried = grown.lock(true); }).join();
  EXPECT_EQ(tried, EWOULDBLOCK);
  EXPECT_EQ(first.unlock(), 0);
}

TEST(ORXMemoryMappedFileTest, LockOfAKilledProcessIsReleased) {
  test::TempDir dir;
  std::string path = dir.file("f");
  ORXMemoryMappedFile view;
  ASSERT_NE(view.map(path, 4096, kCreate, nullptr), nullptr);
  pid_t pid = test::spawnChild("hold_lock", {path, dir.file("ready")});
  ASSERT_TRUE(test::waitForFile(dir.file("ready")));
  EXPECT_EQ(view.lock(true), EWOULDBLOCK);
  ::kill(pid, SIGKILL);
  test::waitChild(pid);
  // The kernel drops the lock when the killed process's descriptors close. If it stayed, this
  // waiting call would not return.
  EXPECT_EQ(view.lock(false), 0);
  EXPECT_EQ(view.unlock(), 0);
}

// A file with holes (a sparse copy) gets every block of the mapped length at its mapping, or at
// reserveMapped() for a view mapped without extending.
TEST(ORXMemoryMappedFileTest, HolesInTheMappedLengthAreAllocated) {
  test::TempDir dir;
  for (const bool extend : {true, false}) {
    const std::string path = dir.file(extend ? "extend" : "reserve");
    {
      std::ofstream(path) << "x";
      // Growing by truncate() after one written byte leaves the rest as a hole: the size is 1 MiB,
      // but few blocks are in use.
      ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0);
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size, hence the factor.
    ASSERT_LT(st.st_blocks * 512, st.st_size) << "the file has holes";
    ORXMemoryMappedFile view;
    ASSERT_EQ(view.open(path, kExisting), 0);
    ASSERT_NE(view.mapOpened(1 << 20, extend), nullptr) << getErrorMessage();
    if (!extend) EXPECT_EQ(view.reserveMapped(), 0) << getErrorMessage();
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_GE(st.st_blocks * 512, st.st_size) << (extend ? "mapOpened" : "reserveMapped");
  }
}

// A view for reading only: the file is neither created nor extended, and a store faults.
TEST(ORXMemoryMappedFileTest, AReadOnlyViewNeitherCreatesNorExtendsNorWrites) {
  test::TempDir dir;
  // Starts from kCreate, so that the refusal to create below is due to readOnly and not to the
  // other options.
  tFileMappingOptions readOnly = kCreate;
  readOnly.readOnly = true;
  const std::string path = dir.file("f");
  ORXMemoryMappedFile view;
  EXPECT_EQ(view.map(path, 4096, readOnly, nullptr), nullptr) << "not created";
  {
    std::ofstream(path) << "abc";
  }
  // The file has 3 bytes and 4096 are asked for; the call must fail and leave the size at 3.
  EXPECT_EQ(view.map(path, 4096, readOnly, nullptr), nullptr) << "not extended";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  // volatile keeps the compiler from dropping the store at the end, whose value is never read.
  auto* p = static_cast<volatile char*>(view.map(path, 0, readOnly, nullptr));
  ASSERT_NE(p, nullptr) << getErrorMessage();
  EXPECT_EQ(p[0], 'a');
  EXPECT_EQ(view.reserveMapped(), 0);
  EXPECT_EQ(view.lock(false), 0) << "the lock needs no write access";
  view.unlock();
  // The statement runs in a child process, so the fault does not end this test.
  EXPECT_DEATH(p[0] = 'z', "");  // SIGSEGV, or a sanitizer's report of it
}

}  // namespace
}  // namespace ORX
