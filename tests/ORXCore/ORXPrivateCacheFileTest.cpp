// Private cache files: removed with their last holder, and by later processes when their own
// process was killed.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "CacheTestUtil.h"
#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

LogicPtr openPrivate(const std::string& path) {
  return createStore<Logic>(path, false, kMaxItem, kMaxLists, kMaxFile, ORXCacheFileUse::kPrivate);
}

// Opens a private cache at a new name from args[0], writes the name to args[1], then waits to
// be killed.
ORX_TEST_CHILD(private_cache) {
  ::alarm(60);
  std::string path;
  if (TemporaryFile::generateTmpName(path, args[0]) != 0) return 2;
  LogicPtr cache = openPrivate(path);
  if (!cache || insertTexts(*cache, "S-1-5-32-544", {"S-1-2-0"}) != 0) return 3;
  std::ofstream(args[1] + ".tmp") << path;
  ::rename((args[1] + ".tmp").c_str(), args[1].c_str());
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string waitForName(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(path);
    std::string name;
    if (in >> name) return name;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

TEST(ORXPrivateCacheFileTest, TheLastHolderRemovesTheFile) {
  TempDir dir;
  std::string path;
  ASSERT_EQ(TemporaryFile::generateTmpName(path, dir.file("tekagent.sid.cache")), 0);
  LogicPtr cache = openPrivate(path);
  ASSERT_TRUE(cache) << getErrorMessage();
  ASSERT_EQ(insertTexts(*cache, "S-1-5-32-544", {"S-1-2-0"}), 0);
  Logic::ValuesListPtr list = cache->getValuesList();
  cache.reset();
  EXPECT_TRUE(exists(path)) << "the list still holds the cache logic";
  EXPECT_STREQ(list->begin()->key.c_str(), "S-1-5-32-544");
  list.reset();
  EXPECT_FALSE(exists(path));
}

TEST(ORXPrivateCacheFileTest, TwoPrivateCachesHaveTwoFiles) {
  TempDir dir;
  std::string a, b;
  ASSERT_EQ(TemporaryFile::generateTmpName(a, dir.file("tekagent.sid.cache")), 0);
  ASSERT_EQ(TemporaryFile::generateTmpName(b, dir.file("tekagent.sid.cache")), 0);
  LogicPtr first = openPrivate(a), second = openPrivate(b);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(exists(a) && exists(b)) << "a claimed file is never taken for stale";
  ASSERT_EQ(insertTexts(*first, "S-1-5-21-1", {"S-1-1-0"}), 0);
  EXPECT_FALSE(second->getCopy(Key("S-1-5-21-1")));
}

TEST(ORXPrivateCacheFileTest, FilesOfKilledProcessesAreRemovedByTheNextOne) {
  TempDir dir;
  const std::string base = dir.file("tekagent.sid.cache");
  pid_t killed = spawnChild("private_cache", {base, dir.file("killed")});
  pid_t alive = spawnChild("private_cache", {base, dir.file("alive")});
  const std::string killedFile = waitForName(dir.file("killed"));
  const std::string aliveFile = waitForName(dir.file("alive"));
  ASSERT_FALSE(killedFile.empty());
  ASSERT_FALSE(aliveFile.empty());
  ::kill(killed, SIGKILL);
  EXPECT_EQ(waitChild(killed), 128 + SIGKILL);
  EXPECT_TRUE(exists(killedFile)) << "a killed process leaves its file";
  // Files of other names, and a name reserved but never claimed (its process died before it
  // opened the cache), in the same folder.
  std::ofstream(base) << "shared";
  std::ofstream(base + ".other") << "x";
  std::string unclaimed;
  ASSERT_EQ(TemporaryFile::generateTmpName(unclaimed, base), 0);

  std::string mine;
  ASSERT_EQ(TemporaryFile::generateTmpName(mine, base), 0);
  LogicPtr cache = openPrivate(mine);
  ASSERT_TRUE(cache);
  EXPECT_FALSE(exists(killedFile));
  EXPECT_FALSE(exists(unclaimed));
  EXPECT_TRUE(exists(aliveFile)) << "a live process's file stays";
  EXPECT_TRUE(exists(base));
  EXPECT_TRUE(exists(base + ".other"));
  EXPECT_TRUE(exists(mine));
  ::kill(alive, SIGKILL);
  waitChild(alive);
}

TEST(ORXPrivateCacheFileTest, ARecoveredPrivateFileIsStillRemoved) {
  TempDir dir;
  std::string path;
  ASSERT_EQ(TemporaryFile::generateTmpName(path, dir.file("tekagent.sid.cache")), 0);
  Bytes junk(8192, 0x5A);
  putU32(junk, 25, 0xCACEFE03);  // a cache file of ours, damaged throughout
  writeBytes(path, junk);
  LogicPtr cache = openPrivate(path);
  ASSERT_TRUE(cache) << getErrorMessage();
  EXPECT_TRUE(exists(path));
  EXPECT_EQ(u32(readBytes(path), 49), 1u) << "made afresh";
  cache.reset();
  EXPECT_FALSE(exists(path));
}

}  // namespace
}  // namespace ORX
