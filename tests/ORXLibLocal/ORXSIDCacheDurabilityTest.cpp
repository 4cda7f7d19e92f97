// The shared SID cache loses nothing: concurrent recovery, replaced files, read-modify-write
// across processes, leftovers of killed processes, salvage of damaged files, forks, foreign
// files, and the inspecting commands of orxlocal. Every process here is a real one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "ORXLibLocal/ORXSIDCacheImpl.h"
#include "ORXLibLocal/SIDCacheTestUtil.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;
using Contents = std::map<std::string, std::vector<std::string>>;

constexpr const char* kSeedKey = "S-1-5-32-544";
// The orxlocal tool, when it is built.
#ifdef ORX_TOOL_PATH
constexpr const char* kTool = ORX_TOOL_PATH;
#else
constexpr const char* kTool = nullptr;
#endif
#define REQUIRE_TOOL() \
  if (kTool == nullptr) GTEST_SKIP() << "orxlocal is not built"
constexpr int kWait = 60000;  // bound of every wait for a child, in ms

Logic& logicOf(const ORXSIDCachePtr& cache) {
  return *static_cast<ORXSIDCacheImpl*>(cache.get())->getCache();
}

// The records at `path`, read without recovery (a file that cannot be opened so reads as none).
Contents contentsAt(const std::string& path) {
  LogicPtr cache = createStore<Logic>(path, true, kMaxItem, kMaxLists, kMaxFile);
  return cache ? contentsOf(*cache) : Contents();
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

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

// A file with `keys` records "S-1-5-21-40-<k>" -> "S-1-5-21-1" (and "S-1-5-21-2" for odd k),
// besides the seed record.
Contents makeCacheFile(const std::string& path, int keys) {
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(path);
  EXPECT_TRUE(cache);
  if (!cache) return {};
  for (int k = 0; k < keys; ++k) {
    const ORXSID key("S-1-5-21-40-" + std::to_string(k));
    EXPECT_EQ(cache->cacheSID(key, ORXSID("S-1-5-21-1")), 0);
    if (k % 2) {
      EXPECT_EQ(cache->cacheSID(key, ORXSID("S-1-5-21-2")), 0);
    }
  }
  return contentsOf(logicOf(cache));
}

// Runs the operations in `args` (from args[2] on) on the cache file args[0] through the
// service: "add:KEY:IMPLIED" (cacheSID) or "del:SID" (uncacheSID), all of which must give 0.
// args[1] is a start gate ("-" for none), whose ready file is args[1] + ".ready".
ORX_TEST_CHILD(sid_ops) {
  ::alarm(60);  // a hang ends the child, never the suite
  if (args.at(1) != "-") CHILD_CHECK(waitAtGate(args[1], args[1] + ".ready"));
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(args.at(0));
  if (!cache) std::fprintf(stderr, "cannot open %s: %s\n", args.at(0).c_str(), getErrorMessage());
  CHILD_CHECK(cache);
  int failures = 0;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& op = args[i];
    const size_t colon = op.find(':', 4);
    const int code =
        op.compare(0, 4, "add:") == 0
            ? cache->cacheSID(ORXSID(op.substr(4, colon - 4)), ORXSID(op.substr(colon + 1)))
            : cache->uncacheSID(ORXSID(op.substr(4)));
    if (code != 0) {
      std::fprintf(stderr, "%s gave %d: %s\n", op.c_str(), code, getErrorMessage());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

// Runs one sid_ops child per element of `ops`, all released from one start gate at once after
// every one stands at it; their exit codes.
std::vector<int> runTogether(const std::string& path, const std::string& folder,
                             const std::vector<std::vector<std::string>>& ops) {
  std::vector<pid_t> pids;
  std::vector<std::unique_ptr<StartGate>> gates;
  for (size_t i = 0; i < ops.size(); ++i) {
    gates.push_back(std::make_unique<StartGate>(folder + "/gate" + std::to_string(i)));
    std::vector<std::string> args{path, gates.back()->path()};
    args.insert(args.end(), ops[i].begin(), ops[i].end());
    pids.push_back(spawnChild("sid_ops", args));
  }
  for (const auto& gate : gates) EXPECT_TRUE(waitForFileText(gate->path() + ".ready", "ready"));
  for (const auto& gate : gates) gate->release();
  std::vector<int> codes;
  for (pid_t pid : pids) codes.push_back(waitChildFor(pid, kWait));
  for (const auto& gate : gates) ::unlink((gate->path() + ".ready").c_str());
  return codes;
}

class ORXSIDCacheDurabilityTest : public ::testing::Test {
 protected:
  ORXSIDCacheDurabilityTest() : m_env("ORX_AGENT_DIR", m_dir.path() + "/") {}

  TempDir m_dir;
  ScopedEnv m_env;
};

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

// In a child: opens the service over `path` and one values list, then writes "ready" to
// `ready`; false when either cannot be had.
bool openHoldingAList(const std::string& path, const std::string& ready, ORXSIDCachePtr& cache,
                      Logic::ValuesListPtr& list) {
  cache = ORXSIDCachePrototype::createInstance(path);
  list = cache ? logicOf(cache).getValuesList() : nullptr;
  if (!list) return false;
  writeFile(ready, "ready");
  return true;
}

// PATH READY GO ACK: opens the service and a values list, says READY, waits for GO, walks the
// list (taken on the file as it was), adds a record and writes its code to ACK.
ORX_TEST_CHILD(sid_follower) {
  ::alarm(60);
  ORXSIDCachePtr cache;
  Logic::ValuesListPtr list;
  CHILD_CHECK(openHoldingAList(args.at(0), args.at(1), cache, list));
  CHILD_CHECK(waitForFileText(args.at(2), "go"));
  std::set<std::string> listed;
  for (const Logic::Entry* e = list->begin(); e != list->end(); ++e) {
    const ORXSIDItem* item = list->item(*e);
    CHILD_CHECK(item != nullptr && std::string(item->m_keySid.c_str()) == e->key.c_str());
    listed.insert(e->key.c_str());
  }
  CHILD_CHECK(listed == (std::set<std::string>{"S-1-5-21-98", kSeedKey}));
  const int code = cache->cacheSID(ORXSID("S-1-5-21-500"), ORXSID("S-1-5-21-1"));
  writeFile(args.at(3), "ack " + std::to_string(code));
  list.reset();
  return code == 0 ? 0 : 1;
}

// A process that opened the file before it was replaced follows the path: its next write lands
// in the new file, and its values list, taken on the old file, stays readable.
TEST_F(ORXSIDCacheDurabilityTest, ProcessFollowsReplacedFile) {
  const std::string path = m_dir.file("f.sid.cache");
  {
    ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(path);
    ASSERT_TRUE(cache);
    ASSERT_EQ(cache->cacheSID(ORXSID("S-1-5-21-98"), ORXSID("S-1-5-21-1")), 0);
  }
  const std::string ready = m_dir.file("ready"), go = m_dir.file("go"), ack = m_dir.file("ack");
  const pid_t follower = spawnChild("sid_follower", {path, ready, go, ack});
  ASSERT_TRUE(waitForFileText(ready, "ready"));
  const ino_t before = inodeOf(path);
  ASSERT_TRUE(pokeU32(path, 49, 0));
  EXPECT_EQ(waitChildFor(spawnChild("sid_ops", {path, "-", "add:S-1-5-21-501:S-1-5-21-1"}), kWait),
            0);
  ASSERT_NE(inodeOf(path), before) << "the invalidated file was not replaced";
  writeFile(go, "go");
  EXPECT_EQ(waitChildFor(follower, kWait), 0);
  EXPECT_TRUE(waitForFileText(ack, "ack 0", 1000));
  const Contents contents = contentsAt(path);
  EXPECT_EQ(contents.count("S-1-5-21-500"), 1u) << "the follower's write went to the old file";
  EXPECT_EQ(contents.count("S-1-5-21-501"), 1u);
  EXPECT_EQ(contents.count("S-1-5-21-98"), 1u) << "the record of the replaced file was lost";
}

// Tests over a table of cases, each a struct whose `name` names the case.
template <typename Case>
class CaseTest : public ORXSIDCacheDurabilityTest, public ::testing::WithParamInterface<Case> {};
template <typename Case>
requires requires(const Case& c) {
  c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}
struct {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
} caseName;

struct ReadModifyWrite {
  const char* name;
  int processes, textsEach, rounds;
};

using ORXSIDCacheReadModifyWriteTest = CaseTest<ReadModifyWrite>;

// Processes adding texts to one key at once, from its first insert on: every cacheSID returns 0
// and every text is in the record.
TEST_P(ORXSIDCacheReadModifyWriteTest, ReadModifyWriteAcrossProcessesLosesNothing) {
  const ReadModifyWrite& c = GetParam();
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string path = m_dir.file("m" + std::to_string(round) + ".sid.cache");
    ASSERT_TRUE(ORXSIDCachePrototype::createInstance(path));
    std::vector<std::vector<std::string>> ops(c.processes);
    std::set<std::string> texts;
    for (int w = 0; w < c.processes; ++w) {
      for (int i = 0; i < c.textsEach; ++i) {
        const std::string text = "S-1-5-21-2-" + std::to_string(w * c.textsEach + i);
        ops[w].push_back("add:S-1-5-21-7:" + text);
        texts.insert(text);
      }
    }
    for (int code : runTogether(path, m_dir.path(), ops)) EXPECT_EQ(code, 0);
    const std::vector<std::string> stored = contentsAt(path)["S-1-5-21-7"];
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), texts);
    EXPECT_EQ(stored.size(), texts.size()) << "a text is there twice";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ORXSIDCacheReadModifyWriteTest,
                         ::testing::Values(ReadModifyWrite{"FortyTextsEach", 8, 40, 1},
                                           ReadModifyWrite{"FirstInsertsOfOneKey", 8, 1, 10}),
                         caseName);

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

using ORXSIDCacheSalvageTest = CaseTest<Salvage>;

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

// PATH: opens the service, forks without exec, and parent and child each add 3000 keys.
ORX_TEST_CHILD(sid_fork_writer) {
  ::alarm(60);
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(args.at(0));
  CHILD_CHECK(cache);
  const pid_t child = ::fork();
  CHILD_CHECK(child >= 0);
  const int who = child == 0 ? 1 : 0;
  int failures = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "S-1-5-21-3-" + std::to_string(who) + "-" + std::to_string(i);
    if (cache->cacheSID(ORXSID(key), ORXSID("S-1-5-21-1")) != 0) ++failures;
  }
  if (child == 0) ::_exit(failures == 0 ? 0 : 1);
  const int code = waitChild(child);
  CHILD_CHECK(code == 0);
  CHILD_CHECK(failures == 0);
  return 0;
}

// A child that inherits an open cache through fork takes the lock as a process of its own.
TEST_F(ORXSIDCacheDurabilityTest, ForkedChildDoesNotShareTheLock) {
  const std::string path = m_dir.file("k.sid.cache");
  EXPECT_EQ(waitChildFor(spawnChild("sid_fork_writer", {path}), kWait), 0);
  ORXCacheCheckReport report = checkFile(path);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
  const Contents contents = contentsAt(path);
  size_t found = 0;
  for (int who = 0; who < 2; ++who)
    for (int i = 0; i < 3000; ++i)
      found += contents.count("S-1-5-21-3-" + std::to_string(who) + "-" + std::to_string(i));
  EXPECT_EQ(found, 6000u);
}

// What a folder holds, name by name: type, owner, mode, links, inode, size and bytes. A
// symbolic link is not followed.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  OpenDir dir(folder, false);
  while (dir.read()) {
    const std::string path = folder + "/" + dir.name();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::ostringstream s;
    s << std::oct << st.st_mode << std::dec << " uid " << st.st_uid << " links " << st.st_nlink
      << " inode " << st.st_ino << " size " << st.st_size;
    if (S_ISREG(st.st_mode)) {
      const Bytes b = readBytes(path);
      s << " bytes " << std::hash<std::string>()(std::string(b.begin(), b.end()));
    }
    out[dir.name()] = s.str();
  }
  return out;
}

// ORX_AGENT_DIR PATH (empty: a file of the process's own): 0 when createInstance gives null.
ORX_TEST_CHILD(sid_open_refused) {
  ::alarm(30);
  return ORXSIDCachePrototype::createInstance(args.size() > 0 ? args[0] : "") ? 1 : 0;
}

struct Foreign {
  const char* name;
  // Lays out the case in `folder` and returns the path the cache is asked for ("" for the
  // agent folder's own files).
  std::function<std::string(const std::string& folder)> prepare;
};

// A valid cache file at `path`, made by this process.
void validFile(const std::string& path) {
  ASSERT_TRUE(ORXSIDCachePrototype::createInstance(path));
}

using ORXSIDCacheForeignTest = CaseTest<Foreign>;

// A path that names something the process's user does not solely own, or an agent folder others
// may write, is refused: nothing is written, moved, removed or made there.
TEST_P(ORXSIDCacheForeignTest, ForeignFilesAreNotTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other owners";
  REQUIRE_TOOL();
  const std::string folder = m_dir.file("case");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ScopedEnv agent("ORX_AGENT_DIR", folder + "/");
  const std::string path = GetParam().prepare(folder);
  const std::map<std::string, std::string> before = snapshot(folder);

  std::vector<std::string> args;
  if (!path.empty()) args.push_back(path);
  EXPECT_EQ(waitChildFor(spawnChild("sid_open_refused", args), kWait), 0)
      << "createInstance accepted it";
  EXPECT_EQ(snapshot(folder), before);

  std::vector<std::string> tool{kTool, "sid"};
  if (!path.empty()) tool.insert(tool.end(), {"--file", path});
  tool.insert(tool.end(), {"add", "S-1-5-21-1", "S-1-5-21-2"});
  std::string out, err;
  EXPECT_NE(runProgram(tool, &out, &err, kWait), 0) << "orxlocal sid add accepted it";
  EXPECT_EQ(snapshot(folder), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ORXSIDCacheForeignTest,
    ::testing::Values(Foreign{"OwnedByAnotherUser",
                              [](const std::string& f) {
                                validFile(f + "/c");
                                EXPECT_EQ(::chown((f + "/c").c_str(), 65534, 65534), 0);
                                return f + "/c";
                              }},
                      Foreign{"HardLinked",
                              [](const std::string& f) {
                                validFile(f + "/c");
                                EXPECT_EQ(::link((f + "/c").c_str(), (f + "/other").c_str()), 0);
                                return f + "/c";
                              }},
                      Foreign{"WritableByGroup",
                              [](const std::string& f) {
                                validFile(f + "/c");
                                EXPECT_EQ(::chmod((f + "/c").c_str(), 0660), 0);
                                return f + "/c";
                              }},
                      Foreign{"WritableByOthers",
                              [](const std::string& f) {
                                validFile(f + "/c");
                                EXPECT_EQ(::chmod((f + "/c").c_str(), 0606), 0);
                                return f + "/c";
                              }},
                      Foreign{"SymlinkAtThePath",
                              [](const std::string& f) {
                                validFile(f + "/target");
                                EXPECT_EQ(::symlink((f + "/target").c_str(), (f + "/c").c_str()),
                                          0);
                                return f + "/c";
                              }},
                      Foreign{"FifoAtThePath",
                              [](const std::string& f) {
                                EXPECT_EQ(::mkfifo((f + "/c").c_str(), 0600), 0);
                                return f + "/c";
                              }},
                      Foreign{"FolderAtThePath",
                              [](const std::string& f) {
                                EXPECT_EQ(::mkdir((f + "/c").c_str(), 0700), 0);
                                return f + "/c";
                              }},
                      Foreign{"AgentFolderWritableByGroup",
                              [](const std::string& f) {
                                validFile(f + "/tekagent.sid.cache");
                                EXPECT_EQ(::chmod(f.c_str(), 0770), 0);
                                return std::string();
                              }}),
    caseName);

struct Inspect {
  const char* name;
  std::function<void(const std::string& path)> prepare;  // nothing: no file
  int code;                                              // of dump and of check
};

using ORXSIDCacheInspectTest = CaseTest<Inspect>;

// `orxlocal sid dump` and `sid check` only read: a file they cannot read as a cache is an error
// with a message, and stays exactly as it was; a missing one stays missing.
TEST_P(ORXSIDCacheInspectTest, DumpAndCheckNeverChangeAFile) {
  REQUIRE_TOOL();
  const Inspect& c = GetParam();
  const std::string folder = m_dir.file("case");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string path = folder + "/c";
  c.prepare(path);
  const std::map<std::string, std::string> before = snapshot(folder);
  for (const char* command : {"dump", "check"}) {
    SCOPED_TRACE(command);
    std::string out, err;
    EXPECT_EQ(runProgram({kTool, "sid", "--file", path, command}, &out, &err, kWait), c.code);
    EXPECT_NE(err.find(path), std::string::npos) << "the message names the file: " << err;
    EXPECT_EQ(snapshot(folder), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ORXSIDCacheInspectTest,
    ::testing::Values(
        // Not a cache at all: refused as a file that cannot be read as one.
        Inspect{"FiveBytes", [](const std::string& p) { writeFile(p, "12345"); }, 2},
        Inspect{"ZeroFilled", [](const std::string& p) { writeBytes(p, Bytes(8192, 0)); }, 2},
        Inspect{"ForeignBytes", [](const std::string& p) { writeBytes(p, Bytes(8192, 0x5a)); }, 2},
        Inspect{"Missing", [](const std::string&) {}, 2}),
    caseName);

struct CheckSummary {
  const char* name;
  std::function<void(const std::string& path)> change;
  uint32_t leaked;
  bool dirty;
};

using ORXSIDCacheCheckSummaryTest = CaseTest<CheckSummary>;

// `orxlocal sid check` says how much room leaked blocks waste and whether the dirty mark is set,
// after "ok" and the summary line; neither is a problem.
TEST_P(ORXSIDCacheCheckSummaryTest, CheckReportsLeaksAndTheDirtyMark) {
  REQUIRE_TOOL();
  const CheckSummary& c = GetParam();
  const std::string path = m_dir.file("c.sid.cache");
  makeCacheFile(path, 1);
  c.change(path);
  const Bytes b = readBytes(path);
  std::string expected = "ok\n2 keys, " + std::to_string(u32(b, 8)) + " bytes used, " +
                         std::to_string(u32(b, 12)) + " bytes total\n" + std::to_string(c.leaked) +
                         " bytes in leaked blocks\n";
  if (c.dirty) expected += "dirty mark set\n";
  std::string out;
  EXPECT_EQ(runProgram({kTool, "sid", "check", path}, &out, nullptr, kWait), 0);
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(readBytes(path) == b) << "check changed the file";
}

// Allocates a block of 100 bytes (13 units and a header: 112 bytes) that nothing names.
void leakABlock(const std::string& path) {
  ORXMemoryMappedFile view;
  void* base = view.map(path, 0, {7, kMapOpenExisting, 1, 1}, nullptr);
  ASSERT_NE(base, nullptr);
  ASSERT_NE(static_cast<ORXSharedMemoryManager*>(base)->allocate(100), nullptr);
  view.syncMemory();
}

INSTANTIATE_TEST_SUITE_P(Files, ORXSIDCacheCheckSummaryTest,
                         ::testing::Values(CheckSummary{"SoundFile", [](const std::string&) {}, 0,
                                                        false},
                                           CheckSummary{"LeakedBlock", leakABlock, 112, false},
                                           CheckSummary{"DirtyMark",
                                                        [](const std::string& p) {
                                                          Bytes b = readBytes(p);
                                                          b[24] = 1;
                                                          writeBytes(p, b);
                                                        },
                                                        0, true}),
                         caseName);

// PATH STOP READY: scribbles on the first record of the index of the mapped file, as fast as it
// can and without the lock: its m_sidCount flips between 1 and 0x7fffffff, and its entry's link
// between the item and a place far outside the file. Stops when STOP exists.
ORX_TEST_CHILD(sid_scribbler) {
  ::alarm(60);
  ORXMemoryMappedFile view;
  char* base = static_cast<char*>(view.map(args.at(0), 0, {7, kMapOpenExisting, 1, 1}, nullptr));
  CHILD_CHECK(base != nullptr);
  const Bytes b = readBytes(args[0]);
  const uint32_t root = rootOffset(b);
  const uint32_t linkAt = linkOffset(root, 0);
  const uint32_t countAt = itemOffset(b, root, 0) + kSidCountAt;
  CHILD_CHECK(u32(b, countAt) == 1);
  std::atomic_ref<uint32_t> count(*reinterpret_cast<uint32_t*>(base + countAt));
  std::atomic_ref<uint32_t> link(*reinterpret_cast<uint32_t*>(base + linkAt));
  const uint32_t goodLink = u32(b, linkAt);
  writeFile(args.at(2), "ready");
  for (uint64_t i = 0;; ++i) {
    count.store(i % 2 ? 0x7fffffffu : 1u, std::memory_order_relaxed);
    if (i % 3 == 0)
      link.store(i % 2 ? goodLink + 0x10000000u : goodLink, std::memory_order_relaxed);
    if (i % 4096 == 0 && ::access(args[1].c_str(), F_OK) == 0) break;
  }
  count.store(1);
  link.store(goodLink);
  return 0;
}

// Another process scribbling the counts and links the dump reads without the lock never makes
// the dump read outside the file: no crash, and every line it prints is one of the records.
TEST_F(ORXSIDCacheDurabilityTest, DumpSurvivesScribbledCounts) {
  REQUIRE_TOOL();
  const std::string path = m_dir.file("d.sid.cache");
  {
    ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(path);
    ASSERT_TRUE(cache);
    ASSERT_EQ(cache->cacheSID(ORXSID("S-1-5-21-1"), ORXSID("S-1-5-21-2")), 0);
    ASSERT_EQ(cache->cacheSID(ORXSID("S-1-5-21-3"), ORXSID("S-1-5-21-4")), 0);
  }
  const std::set<std::string> sane{
      "S-1-5-21-1: S-1-5-21-2", "S-1-5-21-1:", "S-1-5-21-3: S-1-5-21-4", "S-1-5-32-544: S-1-2-0"};
  const std::string stop = m_dir.file("stop"), ready = m_dir.file("ready");
  const pid_t scribbler = spawnChild("sid_scribbler", {path, stop, ready});
  ASSERT_TRUE(waitForFileText(ready, "ready"));
  const int runs = kSanitized ? 60 : 300;
  int crashes = 0, dumped = 0;
  for (int i = 0; i < runs && crashes == 0; ++i) {
    std::string out, err;
    const int code = runProgram({kTool, "sid", "--file", path, "dump"}, &out, &err, kWait);
    if (code >= 128 || code < 0) {
      ++crashes;
      ADD_FAILURE() << "run " << i << ": the dump ended with " << code << "\n" << err;
    }
    if (code == 0) ++dumped;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      EXPECT_EQ(sane.count(line), 1u) << "run " << i << " printed: " << line.substr(0, 200);
  }
  writeFile(stop, "stop");
  EXPECT_EQ(waitChildFor(scribbler, kWait), 0);
  std::cout << dumped << " of " << runs << " dumps read the file\n";
}

}  // namespace
}  // namespace ORX
