// The SID cache keeps what it acknowledged through what goes wrong: killed writers, readers and
// processes, damaged and invalidated files (salvage, copies kept aside), private files left over.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "ORXLibLocal/SIDCacheFixtures.h"
#include "ORXLibLocal/internal/ORXSIDCacheImpl.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;
using test::PrintTo;

// Names in `folder` of the files kept aside for `name`: "<name>.damaged-<UTC time>...".
std::vector<std::string> damagedFiles(const std::string& folder, const std::string& name) {
  std::vector<std::string> out;
  const std::regex form(std::regex_replace(name, std::regex(R"([.])"), R"(\.)") +
                        R"(\.damaged-\d{8}T\d{6}(\.\d{6})?Z.*)");
  OpenDir dir(folder, false);
  while (dir.read())
    if (std::regex_match(dir.name(), form)) out.push_back(dir.name());
  return out;
}

using ORXSIDCacheDurabilityTest = SIDCacheFolderTest;

// Eight processes meet an invalidated file at once: the first to lock it replaces it, the others
// follow the path to the new file, and every insert lands there, next to the salvaged records.
TEST_F(ORXSIDCacheDurabilityTest, ConcurrentRecoveryKeepsEveryInsert) {
  constexpr int kProcesses = 8, kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string path = m_dir.file("r" + std::to_string(round) + ".sid.cache");
    {
      ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(path);
      ASSERT_TRUE(cache);
      ASSERT_EQ(cache->cacheSID(ORXSID("S-1-5-21-99"), ORXSID("S-1-5-21-1")), 0);
    }
    ASSERT_TRUE(pokeU32(path, 49, 0));  // m_valid
    std::vector<std::vector<std::string>> ops;
    for (int w = 0; w < kProcesses; ++w)
      ops.push_back({"add:S-1-5-21-10" + std::to_string(w) + ":S-1-5-21-1"});
    for (int code : runTogether(path, m_dir.path(), ops)) EXPECT_EQ(code, 0);
    const Contents contents = contentsAt(path);
    for (int w = 0; w < kProcesses; ++w) {
      const std::string key = "S-1-5-21-10" + std::to_string(w);
      EXPECT_EQ(contents.count(key), 1u) << key << " was lost";
    }
    EXPECT_EQ(contents.count("S-1-5-21-99"), 1u) << "the invalidated file's record was lost";
    EXPECT_EQ(contents.size(), kProcesses + 2u);
  }
}

// An index copy that a writer made and was killed before it linked it in (m_uses 1, the items'
// m_refs not yet raised, m_root unchanged) only wastes room: the file opens with every key.
TEST_F(ORXSIDCacheDurabilityTest, UnlinkedIndexCopyIsTolerated) {
  const std::string path = m_dir.file("u.sid.cache");
  Contents expected;
  {
    ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(path);
    ASSERT_TRUE(cache);
    for (int k = 0; k < 20; ++k)
      ASSERT_EQ(cache->cacheSID(ORXSID("S-1-5-21-3-" + std::to_string(k)), ORXSID("S-1-5-21-1")),
                0);
    // Room for the copy: a big record, removed again.
    ASSERT_EQ(insertTexts(logicOf(cache), "S-1-5-21-4", std::vector<std::string>(40, "S-1-1-0")),
              0);
    ASSERT_EQ(logicOf(cache).remove(Key("S-1-5-21-4")), 0);
    expected = contentsOf(logicOf(cache));
  }
  ASSERT_EQ(expected.size(), 21u);
  {
    ORXMemoryMappedFile view;
    char* base = static_cast<char*>(view.map(path, 0, {7, kMapOpenExisting, 1, 1}, nullptr));
    ASSERT_NE(base, nullptr) << getErrorMessage();
    const Bytes b = readBytes(path);
    const uint32_t root = rootOffset(b);
    const uint32_t bytes = arrayBytes(u32(b, root + kCountAt) + u32(b, root + kSpareAt));
    void* copy = reinterpret_cast<ORXSharedMemoryManager*>(base)->allocate(bytes);
    ASSERT_NE(copy, nullptr);
    std::memcpy(copy, base + root, bytes);
    const int32_t uses = 1;
    std::memcpy(copy, &uses, sizeof uses);
    // The links are relative to their own field: each one moves by the distance of the copy.
    const int32_t moved = static_cast<int32_t>(static_cast<char*>(copy) - (base + root));
    for (uint32_t i = 0; i < u32(b, root + kCountAt); ++i) {
      char* link = static_cast<char*>(copy) + linkOffset(0, i);
      const int32_t offset = i32(b, linkOffset(root, i)) - moved;
      std::memcpy(link, &offset, sizeof offset);
    }
    ASSERT_EQ(view.syncMemory(), 0);
  }
  const ino_t before = inodeOf(path);
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(path);
  ASSERT_TRUE(cache) << getErrorMessage();
  EXPECT_EQ(contentsOf(logicOf(cache)), expected);
  EXPECT_EQ(inodeOf(path), before) << "the file was replaced";
  EXPECT_TRUE(damagedFiles(m_dir.path(), "u.sid.cache").empty());
  // Writes go on in the same file.
  EXPECT_EQ(cache->cacheSID(ORXSID("S-1-5-21-3-0"), ORXSID("S-1-5-21-2")), 0);
  EXPECT_EQ(cache->uncacheSID(ORXSID("S-1-5-21-3-1")), 0);
  EXPECT_EQ(contentsOf(logicOf(cache)).size(), 20u);
}

// PATH READY: holds a values list until it is killed.
ORX_TEST_CHILD(sid_list_holder) {
  ::alarm(60);
  ORXSIDCachePtr cache;
  Logic::ValuesListPtr list;
  CHILD_CHECK(openHoldingAList(args.at(0), args.at(1), cache, list));
  for (;;) ::pause();
}

// A values list of a process that was killed leaves its hold in the file; other processes write
// on, and the file keeps everything when it is opened again.
TEST_F(ORXSIDCacheDurabilityTest, DeadHolderLeakIsTolerated) {
  const std::string path = m_dir.file("h.sid.cache");
  Contents expected = makeCacheFile(path, 6);
  const pid_t holder = spawnChild("sid_list_holder", {path, m_dir.file("ready")});
  ASSERT_TRUE(waitForFileText(m_dir.file("ready"), "ready"));
  ::kill(holder, SIGKILL);
  EXPECT_EQ(waitChildFor(holder, kWait), 128 + SIGKILL);
  const ino_t before = inodeOf(path);
  // Writes that copy the held index, rewrite records it names and remove one of them.
  const std::vector<int> codes = runTogether(
      path, m_dir.path(),
      {{"add:S-1-5-21-41-0:S-1-5-21-1", "add:S-1-5-21-40-0:S-1-5-21-3", "del:S-1-5-21-2"},
       {"add:S-1-5-21-41-1:S-1-5-21-1", "del:S-1-5-21-40-2"}});
  for (int code : codes) EXPECT_EQ(code, 0);
  for (auto& [key, texts] : expected) std::erase(texts, "S-1-5-21-2");
  expected.erase("S-1-5-21-40-2");
  expected["S-1-5-21-40-0"].push_back("S-1-5-21-3");
  expected["S-1-5-21-41-0"] = {"S-1-5-21-1"};
  expected["S-1-5-21-41-1"] = {"S-1-5-21-1"};
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(path);
  ASSERT_TRUE(cache);
  EXPECT_EQ(contentsOf(logicOf(cache)), expected);
  EXPECT_EQ(inodeOf(path), before) << "the file was replaced";
  EXPECT_TRUE(damagedFiles(m_dir.path(), "h.sid.cache").empty());
}

struct Salvage {
  const char* name;
  std::function<void(Bytes&)> damage;
  bool keepsRecords;  // salvaged; otherwise only kept aside and made afresh
};

using ORXSIDCacheSalvageTest = SIDCacheCaseTest<Salvage>;

// A file that fails its opening is moved aside as "<name>.damaged-<UTC time>", byte for byte,
// a fresh file takes its place with every record that was intact, and a level 1 record says so.
TEST_P(ORXSIDCacheSalvageTest, DamagedFileIsKeptAsideAndSalvaged) {
  const Salvage& c = GetParam();
  const std::string path = m_dir.file("s.sid.cache");
  const Contents before = makeCacheFile(path, 10);
  ASSERT_EQ(before.size(), 11u);
  Bytes damaged = readBytes(path);
  c.damage(damaged);
  writeBytes(path, damaged);

  LogCapture log;
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(path);
  ASSERT_TRUE(cache) << getErrorMessage();
  const Contents after = contentsOf(logicOf(cache));
  if (c.keepsRecords) {
    EXPECT_EQ(after, before);
  } else {
    EXPECT_EQ(after, (Contents{{kSeedKey, {"S-1-2-0"}}}));
  }
  const std::vector<std::string> aside = damagedFiles(m_dir.path(), "s.sid.cache");
  ASSERT_EQ(aside.size(), 1u) << "the damaged file is kept beside the new one";
  EXPECT_TRUE(readBytes(m_dir.file(aside[0])) == damaged) << "kept as it was";
  bool logged = false;
  for (const LogRecord& r : log.records()) {
    if (r.level != 1 || r.text.find(path) == std::string::npos) continue;
    logged = !c.keepsRecords || (r.text.find("kept") != std::string::npos &&
                                 r.text.find("lost") != std::string::npos &&
                                 r.text.find(std::to_string(before.size())) != std::string::npos);
    if (logged) break;
  }
  EXPECT_TRUE(logged) << "a level 1 record names the file and the records kept and lost";
  cache.reset();
  ORXCacheCheckReport report = checkFile(path);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ORXSIDCacheSalvageTest,
    ::testing::Values(
        // The first free block (heap block at 56) claims 0 units: a heap fault only.
        Salvage{"DamagedHeapIsSalvaged", [](Bytes& b) { putU32(b, 60, 0); }, true},
        Salvage{"InvalidatedFileIsSalvaged", [](Bytes& b) { putU32(b, 49, 0); }, true},
        Salvage{"OtherKeySizeIsKeptAside", [](Bytes& b) { putU32(b, 33, 64); }, false}),
    caseName);

// A file without the magic is not a cache: the service refuses it with a level 1 record and
// leaves it as it is, with no copy beside it.
TEST_F(ORXSIDCacheDurabilityTest, AFileWithoutTheMagicIsRefusedAndLeftAsItIs) {
  const std::string path = m_dir.file("f.sid.cache");
  makeCacheFile(path, 3);
  ASSERT_TRUE(pokeU32(path, 25, 0x12345678u));
  const Bytes before = readBytes(path);
  EXPECT_FALSE(ORXSIDCachePrototype::createInstance(path));
  EXPECT_TRUE(readBytes(path) == before);
  EXPECT_TRUE(damagedFiles(m_dir.path(), "f.sid.cache").empty());
}

TEST_F(ORXSIDCacheDurabilityTest, TheNewestThreeDamagedFilesAreKept) {
  const std::string path = m_dir.file("n.sid.cache");
  makeCacheFile(path, 1);
  Bytes last;
  for (int i = 0; i < 5; ++i) {
    {
      ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(path);
      ASSERT_TRUE(cache);
      ASSERT_EQ(cache->cacheSID(ORXSID("S-1-5-21-6-" + std::to_string(i)), ORXSID("S-1-5-21-1")),
                0);
    }
    ASSERT_TRUE(pokeU32(path, 49, 0));
    last = readBytes(path);
    ASSERT_TRUE(ORXSIDCachePrototype::createInstance(path));
  }
  const std::vector<std::string> aside = damagedFiles(m_dir.path(), "n.sid.cache");
  EXPECT_GE(aside.size(), 1u);
  EXPECT_LE(aside.size(), 3u);
  bool newestKept = false;
  for (const std::string& name : aside) newestKept |= readBytes(m_dir.file(name)) == last;
  EXPECT_TRUE(newestKept) << "the newest damaged file is among those kept";
  EXPECT_EQ(contentsAt(path).size(), 7u) << "every salvage kept every record";
}

// PATH PRINCIPAL: resolves PRINCIPAL through the service over and over until killed.
ORX_TEST_CHILD(sid_resolver) {
  ::alarm(120);
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(args.at(0));
  CHILD_CHECK(cache);
  for (;;) resolved(cache, args.at(1));
}

// Readers killed in the middle of resolveSIDs, again and again, leave nothing held in the file:
// no older index block is pinned and the bytes in use stay as they were.
TEST_F(ORXSIDCacheDurabilityTest, ReadersKilledInsideAWalkPinNothing) {
  const std::string path = m_dir.file("walk.sid.cache");
  {
    ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(path);
    ASSERT_TRUE(cache);
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(cache->cacheSID(ORXSID(keyOf("S-1-5-21-6", i)), ORXSID(keyOf("S-1-5-21-6", i + 1))),
                0);
  }
  const ORXCacheCheckReport before = checkFile(path);
  ASSERT_TRUE(before.ok());
  std::mt19937 random(12345);
  const int kills = kSanitized ? 10 : 30;
  for (int k = 0; k < kills; ++k) {
    const pid_t reader = spawnChild("sid_resolver", {path, "S-1-5-21-6-0"});
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 70));
    ::kill(reader, SIGKILL);
    EXPECT_EQ(waitChild(reader), 128 + SIGKILL);
  }
  const ORXCacheCheckReport after = checkFile(path);
  EXPECT_TRUE(after.ok()) << joined(after.problems);
  EXPECT_EQ(after.olderArrays, 0u) << "index blocks held by dead readers";
  EXPECT_EQ(after.used, before.used);
  EXPECT_EQ(after.keys, before.keys);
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
  CHILD_CHECK(resolved(b, "S-1-5-21-1").size() == 1);  // b's file does not see a's record
  CHILD_CHECK(resolved(b, "S-1-5-32-544").size() == 2);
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

TEST_F(ORXSIDCacheDurabilityTest, EmptyPathTwiceGivesTwoFilesOfTheirOwn) {
  EXPECT_EQ(waitChild(spawnChild("sid_private_twice", {m_agentDir})), 0);
}

TEST_F(ORXSIDCacheDurabilityTest, ANewRunRemovesThePrivateFileOfAKilledOne) {
  const std::string out = m_dir.file("out");
  EXPECT_EQ(waitChild(spawnChild("sid_private_killed", {}, out)), 128 + SIGKILL);
  std::string first = readWhole(out);
  ASSERT_FALSE(first.empty());
  first.pop_back();
  ASSERT_TRUE(exists(first)) << "a killed process leaves its file";
  EXPECT_EQ(waitChild(spawnChild("sid_private_normal", {}, out)), 0);
  EXPECT_FALSE(exists(first));
  EXPECT_TRUE(privateFiles(m_dir.path()).empty());
}

// Files beside the private ones that a sweep once took for private because of their six-letter
// suffix: the shared file in use and a backup of it stay byte for byte.
TEST_F(ORXSIDCacheDurabilityTest, APrivateCacheLeavesTheSharedFileAndItsBackupAlone) {
  const std::string shared = m_dir.file("tekagent.sid.cache.shared");
  const std::string backup = m_dir.file("tekagent.sid.cache.backup");
  ASSERT_EQ(waitChild(spawnChild("sid_cache_chain", {shared, "S-1-5-21-8", "600"})), 0);
  const std::string sharedBytes = readWhole(shared);
  std::ofstream(backup, std::ios::binary) << sharedBytes;
  const std::string ready = m_dir.file("ready"), go = m_dir.file("go"), out = m_dir.file("out");
  const pid_t user =
      spawnChild("sid_resolve_later", {shared, ready, go, "S-1-5-21-8-0"}, m_dir.file("uses"));
  ASSERT_TRUE(waitForFile(ready));

  EXPECT_EQ(waitChild(spawnChild("sid_private_killed", {}, out)), 128 + SIGKILL);
  std::string killed = readWhole(out);
  ASSERT_FALSE(killed.empty());
  killed.pop_back();
  EXPECT_EQ(killed.rfind(m_agentDir + kPrivatePrefix, 0), 0u) << killed;
  EXPECT_EQ(waitChild(spawnChild("sid_private_normal", {}, out)), 0);

  EXPECT_FALSE(exists(killed)) << "the killed process's private file goes";
  EXPECT_TRUE(privateFiles(m_dir.path()).empty());
  EXPECT_TRUE(readWhole(shared) == sharedBytes) << "the shared file was changed or removed";
  EXPECT_TRUE(readWhole(backup) == sharedBytes) << "the backup was changed or removed";
  touch(go);
  ASSERT_EQ(waitChild(user), 0);
  std::ifstream uses(m_dir.file("uses"));
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(uses), {}, '\n'), 601) << "the whole chain";
}

}  // namespace
}  // namespace ORX
