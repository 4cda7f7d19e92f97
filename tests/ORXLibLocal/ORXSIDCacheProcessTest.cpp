// The SID cache service across threads and processes: the process-wide instance, files shared
// through initSIDCache, and the private files of processes that choose no path.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ORXCommon/ORXFiles.h"
#include "ORXLibLocal/ORXSIDCacheImpl.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

constexpr const char* kPrivatePrefix = "tekagent.sid.cache.private.";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Names in `folder` of the private cache files ("tekagent.sid.cache.private.XXXXXX").
std::vector<std::string> privateFiles(const std::string& folder) {
  std::vector<std::string> out;
  OpenDir dir(folder, false);
  while (dir.read())
    if (dir.name().rfind(kPrivatePrefix, 0) == 0) out.push_back(dir.name());
  return out;
}

std::string pathOf(const ORXSIDCachePtr& cache) {
  return static_cast<ORXSIDCacheImpl*>(cache.get())->getCache()->getPath();
}

std::set<ORXSID> resolve(const ORXSIDCachePtr& cache, const std::string& principal) {
  ORXSIDHolder holder{ORXSID(principal), {}};
  cache->resolveSIDs(holder);
  return holder.m_groups;
}

void touch(const std::string& path) {
  std::ofstream(path) << "1";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// PATH KEY COUNT: through initSIDCache, caches the chain KEY-0 -> KEY-1 -> ... -> KEY-COUNT
// (enough records to grow the file past its first mapping).
ORX_TEST_CHILD(sid_cache_chain) {
  initSIDCache(args.at(0), false);
  ORXSIDCachePtr cache = sidCache();
  CHILD_CHECK(cache);
  const int count = std::stoi(args.at(2));
  for (int i = 0; i < count; ++i) {
    CHILD_CHECK(cache->cacheSID(ORXSID(args.at(1) + "-" + std::to_string(i)),
                                ORXSID(args.at(1) + "-" + std::to_string(i + 1))) == 0);
  }
  return 0;
}

// PATH READY GO PRINCIPAL: opens the file through initSIDCache first, says so by making READY,
// waits for GO, then prints the resolved set of PRINCIPAL, one SID a line.
ORX_TEST_CHILD(sid_resolve_later) {
  initSIDCache(args.at(0), false);
  ORXSIDCachePtr cache = sidCache();
  CHILD_CHECK(cache);
  touch(args.at(1));
  CHILD_CHECK(test::waitForFile(args.at(2)));
  for (const ORXSID& s : resolve(sidCache(), args.at(3))) std::printf("%s\n", s.toString().c_str());
  return 0;
}

// Threads racing on the first sidCache() get one instance over one private file.
ORX_TEST_CHILD(sid_race) {
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads};
  std::vector<ORXSIDCachePtr> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      got[i] = sidCache();
    });
  }
  for (std::thread& t : threads) t.join();
  CHILD_CHECK(got[0]);
  for (const ORXSIDCachePtr& c : got) CHILD_CHECK(c == got[0]);
  CHILD_CHECK(privateFiles(args.at(0)).size() == 1);
  CHILD_CHECK(resolve(got[0], "S-1-5-32-544").count(ORXSID("S-1-2-0")) == 1);
  return 0;
}

// Two instances without a path: two private files, each seeded, both gone with their instance.
ORX_TEST_CHILD(sid_private_twice) {
  ORXSIDCachePtr a = ORXSIDCachePrototype::createInstance("");
  ORXSIDCachePtr b = ORXSIDCachePrototype::createInstance("");
  CHILD_CHECK(a && b);
  const std::string pa = pathOf(a), pb = pathOf(b);
  CHILD_CHECK(pa != pb);
  CHILD_CHECK(pa.rfind(args.at(0) + kPrivatePrefix, 0) == 0);
  CHILD_CHECK(exists(pa) && exists(pb));
  CHILD_CHECK(a->cacheSID(ORXSID("S-1-5-21-1"), ORXSID("S-1-5-21-2")) == 0);
  CHILD_CHECK(resolve(b, "S-1-5-21-1").size() == 1);  // b's file does not see a's record
  CHILD_CHECK(resolve(b, "S-1-5-32-544").size() == 2);
  a.reset();
  b.reset();
  CHILD_CHECK(!exists(pa) && !exists(pb));
  return 0;
}

// The process's own cache file, then death without any clean-up.
ORX_TEST_CHILD(sid_private_killed) {
  (void)args;
  ORXSIDCachePtr cache = sidCache();
  CHILD_CHECK(cache);
  std::printf("%s\n", pathOf(cache).c_str());
  std::fflush(stdout);
  ::raise(SIGKILL);
  return 1;
}

// The process's own cache file, and a normal exit.
ORX_TEST_CHILD(sid_private_normal) {
  (void)args;
  ORXSIDCachePtr cache = sidCache();
  CHILD_CHECK(cache);
  CHILD_CHECK(cache->cacheSID(ORXSID("S-1-5-21-1"), ORXSID("S-1-5-21-2")) == 0);
  std::printf("%s\n", pathOf(cache).c_str());
  return 0;
}

// PATH: a new path given to initSIDCache, with removal, after the instance exists.
ORX_TEST_CHILD(sid_init_remove) {
  const std::string path = args.at(0);
  initSIDCache(path, false);
  ORXSIDCachePtr cache = sidCache();
  CHILD_CHECK(cache);
  CHILD_CHECK(cache->cacheSID(ORXSID("S-1-5-21-1"), ORXSID("S-1-5-21-2")) == 0);
  CHILD_CHECK(initSIDCache(path, true) == 0);
  CHILD_CHECK(!exists(path));
  CHILD_CHECK(sidCache() == cache);  // the running instance goes on with the file it has
  CHILD_CHECK(resolve(sidCache(), "S-1-5-21-1").count(ORXSID("S-1-5-21-2")) == 1);
  return 0;
}

class ORXSIDCacheProcessTest : public ::testing::Test {
 protected:
  ORXSIDCacheProcessTest() : m_agentDir(m_dir.path() + "/"), m_env("ORX_AGENT_DIR", m_agentDir) {}

  test::TempDir m_dir;
  std::string m_agentDir;
  test::ScopedEnv m_env;
};

TEST_F(ORXSIDCacheProcessTest, WhatOneProcessCachesAnotherResolves) {
  const std::string path = m_dir.file("shared.sid.cache");
  const std::string ready = m_dir.file("ready"), go = m_dir.file("go"), out = m_dir.file("out");
  // The reader maps the file before the writer grows it, so it must follow the growth.
  pid_t reader = test::spawnChild("sid_resolve_later", {path, ready, go, "S-1-5-21-7-0"}, out);
  ASSERT_TRUE(test::waitForFile(ready));
  constexpr int kChain = 300;
  EXPECT_EQ(test::waitChild(
                test::spawnChild("sid_cache_chain", {path, "S-1-5-21-7", std::to_string(kChain)})),
            0);
  touch(go);
  ASSERT_EQ(test::waitChild(reader), 0);
  std::set<ORXSID> expected;
  for (int i = 0; i <= kChain; ++i) expected.insert(ORXSID("S-1-5-21-7-" + std::to_string(i)));
  std::string lines;
  for (const ORXSID& s : expected) lines += s.toString() + "\n";
  EXPECT_EQ(readFile(out), lines);
  EXPECT_TRUE(privateFiles(m_dir.path()).empty());
}

TEST_F(ORXSIDCacheProcessTest, ThreadsRacingOnTheFirstCallShareOneInstance) {
  EXPECT_EQ(test::waitChild(test::spawnChild("sid_race", {m_agentDir})), 0);
  EXPECT_TRUE(privateFiles(m_dir.path()).empty()) << "the instance's file outlived the process";
}

TEST_F(ORXSIDCacheProcessTest, EmptyPathTwiceGivesTwoFilesOfTheirOwn) {
  EXPECT_EQ(test::waitChild(test::spawnChild("sid_private_twice", {m_agentDir})), 0);
}

TEST_F(ORXSIDCacheProcessTest, ANewRunRemovesThePrivateFileOfAKilledOne) {
  const std::string out = m_dir.file("out");
  EXPECT_EQ(test::waitChild(test::spawnChild("sid_private_killed", {}, out)), 128 + SIGKILL);
  std::string first = readFile(out);
  ASSERT_FALSE(first.empty());
  first.pop_back();
  ASSERT_TRUE(exists(first)) << "a killed process leaves its file";
  EXPECT_EQ(test::waitChild(test::spawnChild("sid_private_normal", {}, out)), 0);
  EXPECT_FALSE(exists(first));
  EXPECT_TRUE(privateFiles(m_dir.path()).empty());
}

// Files beside the private ones that a sweep once took for private because of their six-letter
// suffix: the shared file in use and a backup of it stay byte for byte.
TEST_F(ORXSIDCacheProcessTest, APrivateCacheLeavesTheSharedFileAndItsBackupAlone) {
  const std::string shared = m_dir.file("tekagent.sid.cache.shared");
  const std::string backup = m_dir.file("tekagent.sid.cache.backup");
  ASSERT_EQ(test::waitChild(test::spawnChild("sid_cache_chain", {shared, "S-1-5-21-8", "600"})), 0);
  const std::string sharedBytes = readFile(shared);
  std::ofstream(backup, std::ios::binary) << sharedBytes;
  const std::string ready = m_dir.file("ready"), go = m_dir.file("go"), out = m_dir.file("out");
  const pid_t user = test::spawnChild("sid_resolve_later", {shared, ready, go, "S-1-5-21-8-0"},
                                      m_dir.file("uses"));
  ASSERT_TRUE(test::waitForFile(ready));

  EXPECT_EQ(test::waitChild(test::spawnChild("sid_private_killed", {}, out)), 128 + SIGKILL);
  std::string killed = readFile(out);
  ASSERT_FALSE(killed.empty());
  killed.pop_back();
  EXPECT_EQ(killed.rfind(m_agentDir + kPrivatePrefix, 0), 0u) << killed;
  EXPECT_EQ(test::waitChild(test::spawnChild("sid_private_normal", {}, out)), 0);

  EXPECT_FALSE(exists(killed)) << "the killed process's private file goes";
  EXPECT_TRUE(privateFiles(m_dir.path()).empty());
  EXPECT_TRUE(readFile(shared) == sharedBytes) << "the shared file was changed or removed";
  EXPECT_TRUE(readFile(backup) == sharedBytes) << "the backup was changed or removed";
  touch(go);
  ASSERT_EQ(test::waitChild(user), 0);
  std::ifstream uses(m_dir.file("uses"));
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(uses), {}, '\n'), 601) << "the whole chain";
}

TEST_F(ORXSIDCacheProcessTest, InitWithRemovalLeavesTheRunningInstanceAlone) {
  EXPECT_EQ(test::waitChild(test::spawnChild("sid_init_remove", {m_dir.file("p.sid.cache")})), 0);
}

// Threads of one process adding to one record concurrently: none of the additions is lost.
TEST_F(ORXSIDCacheProcessTest, ConcurrentAdditionsToOneRecordAreAllKept) {
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(m_dir.file("t.sid.cache"));
  ASSERT_TRUE(cache);
  constexpr int kThreads = 6, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string implied = "S-1-5-21-2-" + std::to_string(t * kEach + i);
        EXPECT_EQ(cache->cacheSID(ORXSID("S-1-5-21-1"), ORXSID(implied)), 0);
        resolve(cache, "S-1-5-21-1");
        if (i % 4 == 3) {
          EXPECT_EQ(cache->uncacheSID(ORXSID(implied)), 0);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<ORXSID> expected{ORXSID("S-1-5-21-1")};
  for (int n = 0; n < kThreads * kEach; ++n)
    if (n % kEach % 4 != 3) expected.insert(ORXSID("S-1-5-21-2-" + std::to_string(n)));
  EXPECT_EQ(resolve(cache, "S-1-5-21-1"), expected);
}

}  // namespace
}  // namespace ORX
