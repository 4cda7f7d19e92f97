// Private cache files: removed with their last holder, and by later processes when their own
// process was killed; nothing else beside them is.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "CacheTestUtil.h"
#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXUniqueFd.h"
#include "ORXCore/internal/ORXCacheFiles.h"
#include "ORXCore/internal/ORXPrivateCacheFile.h"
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
  if (ORXPrivateCacheFile::reserveName(args[0], path) != 0) return 2;
  LogicPtr cache = openPrivate(path);
  if (!cache || insertTexts(*cache, "S-1-5-32-544", {"S-1-2-0"}) != 0) return 3;
  std::ofstream(args[1] + ".tmp") << path;
  ::rename((args[1] + ".tmp").c_str(), args[1].c_str());
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// READY PATH...: holds each PATH open with a shared open-file-description lock over the whole
// file, as a process that maps a cache file does, says so by making READY, and waits to be
// killed.
ORX_TEST_CHILD(hold_read_locks) {
  ::alarm(60);
  std::vector<UniqueFd> held;
  for (size_t i = 1; i < args.size(); ++i) {
    held.emplace_back(::open(args[i].c_str(), O_RDONLY | O_CLOEXEC));
    CHILD_CHECK(held.back() && lockWholeFile(held.back().get(), F_RDLCK, false) == 0);
  }
  writeFile(args.at(0), "ready");
  for (;;) ::pause();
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
  ASSERT_EQ(ORXPrivateCacheFile::reserveName(dir.file("tekagent.sid.cache"), path), 0);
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
  ASSERT_EQ(ORXPrivateCacheFile::reserveName(dir.file("tekagent.sid.cache"), a), 0);
  ASSERT_EQ(ORXPrivateCacheFile::reserveName(dir.file("tekagent.sid.cache"), b), 0);
  LogicPtr first = openPrivate(a), second = openPrivate(b);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(exists(a) && exists(b)) << "a claimed file is never taken for stale";
  ASSERT_EQ(insertTexts(*first, "S-1-5-21-1", {"S-1-1-0"}), 0);
  EXPECT_FALSE(second->getCopy(Key("S-1-5-21-1")));
}

// What lies beside a private cache, and whether the sweep of a new private cache of the same
// base may take it away.
enum class Made { kFile, kHeldFile, kLinkedFile, kSymlink, kFolder };
struct Neighbour {
  const char* name;
  Made made;
  Bytes bytes;
  bool goes;
};

Bytes cacheFileBytes(const TempDir& dir, const std::vector<std::string>& keys) {
  const std::string path = dir.file("make.sid.cache");
  {
    LogicPtr cache = openCache(path);
    for (const std::string& key : keys) insertTexts(*cache, key, {"S-1-1-0"});
  }
  Bytes bytes = readBytes(path);
  ::unlink(path.c_str());
  return bytes;
}

bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(ORXPrivateCacheFileTest, OnlyStalePrivateFilesOfItsBaseGo) {
  TempDir dir;
  const std::string base = dir.file("tekagent.sid.cache");
  const Bytes cache = cacheFileBytes(dir, {"S-1-5-21-1", "S-1-5-21-2"});
  Bytes scribbled = cache;
  ASSERT_GT(scribbled.size(), 53u);
  for (size_t i = 53; i < scribbled.size(); ++i) scribbled[i] = 0xEE;  // the magic alone is left
  const std::vector<Neighbour> neighbours = {
      // The shared file and its kin, whatever their names.
      {"tekagent.sid.cache", Made::kHeldFile, cache, false},
      {"tekagent.sid.cache.shared", Made::kFile, cache, false},
      {"tekagent.sid.cache.backup", Made::kFile, cache, false},
      {"tekagent.sid.cache.Old123", Made::kFile, cache, false},
      // Named like private files, but not provably stale ones.
      {"tekagent.sid.cache.private.InUse1", Made::kHeldFile, cache, false},
      {"tekagent.sid.cache.private.Notes1", Made::kFile, Bytes{'n', 'o', 't', 'e', 's'}, false},
      {"tekagent.sid.cache.private.Linked", Made::kLinkedFile, cache, false},
      {"tekagent.sid.cache.private.Symlnk", Made::kSymlink, {}, false},
      {"tekagent.sid.cache.private.Folder", Made::kFolder, {}, false},
      {"tekagent.sid.cache.private.Long123", Made::kFile, {}, false},
      {"other.sid.cache.private.Empty1", Made::kFile, {}, false},
      // Stale private files: reserved and never claimed, mapped and never formatted, damaged.
      {"tekagent.sid.cache.private.Empty1", Made::kFile, {}, true},
      {"tekagent.sid.cache.private.Zeros1", Made::kFile, Bytes(8192, 0), true},
      {"tekagent.sid.cache.private.Damage", Made::kFile, scribbled, true},
  };
  std::vector<std::string> held;
  for (const Neighbour& n : neighbours) {
    const std::string path = dir.file(n.name);
    switch (n.made) {
      case Made::kSymlink:
        writeFile(dir.file("target"), "");
        ASSERT_EQ(::symlink("target", path.c_str()), 0);
        break;
      case Made::kFolder:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        break;
      case Made::kHeldFile:
        held.push_back(path);
        [[fallthrough]];
      case Made::kFile:
        writeBytes(path, n.bytes);
        break;
      case Made::kLinkedFile:
        writeBytes(path, n.bytes);
        ASSERT_EQ(::link(path.c_str(), dir.file("second-link").c_str()), 0);
        break;
    }
  }
  // A live process holds the shared file (and one named like a private file) with the lock
  // that every process mapping a cache file holds; another has a private cache of its own; a
  // third had one and was killed.
  std::vector<std::string> holderArgs = {dir.file("held")};
  holderArgs.insert(holderArgs.end(), held.begin(), held.end());
  const pid_t holder = spawnChild("hold_read_locks", holderArgs);
  ASSERT_TRUE(waitForFile(dir.file("held")));
  const pid_t alive = spawnChild("private_cache", {base, dir.file("alive")});
  const pid_t killed = spawnChild("private_cache", {base, dir.file("killed")});
  const std::string aliveFile = waitForName(dir.file("alive"));
  const std::string killedFile = waitForName(dir.file("killed"));
  ASSERT_FALSE(aliveFile.empty());
  ASSERT_FALSE(killedFile.empty());
  ::kill(killed, SIGKILL);
  EXPECT_EQ(waitChild(killed), 128 + SIGKILL);
  ASSERT_TRUE(exists(killedFile)) << "a killed process leaves its file";
  ASSERT_TRUE(exists(aliveFile)) << "a sweep took a live process's file";
  const Bytes aliveBytes = readBytes(aliveFile);

  std::string mine;
  ASSERT_EQ(ORXPrivateCacheFile::reserveName(base, mine), 0);
  EXPECT_EQ(mine.rfind(base + ".private.", 0), 0u) << mine;
  LogicPtr own = openPrivate(mine);
  ASSERT_TRUE(own) << getErrorMessage();

  EXPECT_FALSE(exists(killedFile)) << "the killed process's file goes";
  EXPECT_TRUE(exists(aliveFile)) << "a live process's file stays";
  EXPECT_TRUE(readBytes(aliveFile) == aliveBytes);
  for (const Neighbour& n : neighbours) {
    SCOPED_TRACE(n.name);
    const std::string path = dir.file(n.name);
    if (n.goes) {
      EXPECT_FALSE(exists(path));
      continue;
    }
    if (!exists(path)) {
      ADD_FAILURE() << "removed";
      continue;
    }
    if (n.made == Made::kSymlink) {
      EXPECT_TRUE(isLink(path));
      EXPECT_TRUE(exists(dir.file("target")));
    } else if (n.made != Made::kFolder) {
      EXPECT_TRUE(readBytes(path) == n.bytes) << "changed";
    }
  }
  EXPECT_TRUE(exists(dir.file("second-link")));
  ::kill(holder, SIGKILL);
  ::kill(alive, SIGKILL);
  waitChild(holder);
  waitChild(alive);
}

TEST(ORXPrivateCacheFileTest, AReplacementIsClaimedBeforeItBearsThePrivateName) {
  TempDir dir;
  const std::string base = dir.file("tekagent.sid.cache");
  std::string path, other;
  ASSERT_EQ(ORXPrivateCacheFile::reserveName(base, path), 0);
  std::unique_ptr<ORXPrivateCacheFile> claim = ORXPrivateCacheFile::claim(path);
  ASSERT_TRUE(claim) << getErrorMessage();
  const Bytes replacement = cacheFileBytes(dir, {"S-1-5-21-9"});
  const std::string made = path + ".new-Abc123";
  writeBytes(made, replacement);
  ASSERT_EQ(claim->replaceWith(made), 0) << getErrorMessage();
  EXPECT_FALSE(exists(made));
  EXPECT_TRUE(readBytes(path) == replacement);
  // The sweep of another private cache of the same base finds the new file claimed.
  ASSERT_EQ(ORXPrivateCacheFile::reserveName(base, other), 0);
  EXPECT_EQ(ORXPrivateCacheFile::removeStaleSiblings(other), 0);
  EXPECT_TRUE(readBytes(path) == replacement);
  EXPECT_EQ(claim->remove(), 0);
  EXPECT_FALSE(exists(path));

  // A replacement that cannot be claimed is discarded, and the claim stays where it was.
  ASSERT_EQ(ORXPrivateCacheFile::reserveName(base, path), 0);
  claim = ORXPrivateCacheFile::claim(path);
  ASSERT_TRUE(claim);
  EXPECT_NE(claim->replaceWith(dir.file("absent")), 0);
  EXPECT_EQ(ORXPrivateCacheFile::removeStaleSiblings(other), 0);
  EXPECT_TRUE(exists(path));
}

TEST(ORXPrivateCacheFileTest, ARecoveredPrivateFileIsStillRemoved) {
  TempDir dir;
  std::string path;
  ASSERT_EQ(ORXPrivateCacheFile::reserveName(dir.file("tekagent.sid.cache"), path), 0);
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
