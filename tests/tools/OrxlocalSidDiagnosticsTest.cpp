// What `orxlocal sid` makes of files it did not make: check and stats of leaks, the dirty mark and
// damage; dump and check that only read; foreign files refused; a file another process scribbles.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ORXCommon/ORXFiles.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "ORXLibLocal/SIDCacheFixtures.h"
#include "ORXLibLocal/SIDCacheTestUtil.h"
#include "tools/ToolTestUtil.h"

namespace ORX {
namespace {

using namespace ORX::test;
using test::PrintTo;

// A file of two keys in which a writer died just after it unlinked the first key's 34-unit item
// from the index ("S-1-5-21-7" leaves it), with the dirty mark still set; its bytes.
Bytes writeLeakedFile(const std::string& path) {
  {
    LogicPtr cache = openCache(path);
    EXPECT_EQ(insertTexts(*cache, "S-1-5-32-544", {"S-1-2-0"}), 0);
    EXPECT_EQ(insertTexts(*cache, "S-1-5-21-7", {"S-1-5-11"}), 0);
  }
  Bytes b = readBytes(path);
  const uint32_t root = rootOffset(b);
  std::memcpy(b.data() + entryOffset(root, 0), b.data() + entryOffset(root, 1), kEntryBytes);
  putU32(b, linkOffset(root, 0),
         static_cast<uint32_t>(static_cast<int32_t>(itemOffset(b, root, 1) - linkOffset(root, 0))));
  putU32(b, root + kCountAt, 1);
  putU32(b, root + kSpareAt, u32(b, root + kSpareAt) + 1);
  b[24] = 1;
  writeBytes(path, b);
  return b;
}

// Runs "orxlocal sid ..." over files of a folder that is also the agent folder.
class OrxlocalSidDiagnosticsTest : public SIDCacheFolderTest {
 protected:
  int check(std::vector<std::string> args, std::string* out) {
    args.insert(args.begin(), ORX_TOOL_PATH);
    out->clear();
    return runProgram(args, out);
  }

  std::string m_path = m_dir.file("tekagent.sid.cache");
};

// Tests over a table of cases, each a struct whose `name` names the case.
template <typename Case>
class DiagnosticsCaseTest : public OrxlocalSidDiagnosticsTest,
                            public ::testing::WithParamInterface<Case> {};

TEST_F(OrxlocalSidDiagnosticsTest, CheckPrintsOkAndASummary) {
  {
    LogicPtr cache = openCache(m_path);
    ASSERT_EQ(insertTexts(*cache, "S-1-5-32-544", {"S-1-2-0"}), 0);
    ASSERT_EQ(insertTexts(*cache, "S-1-5-21-7", {"S-1-5-32-544", "S-1-5-11"}), 0);
  }
  const Bytes b = readBytes(m_path);
  const std::string summary = "ok\n2 keys, " + std::to_string(u32(b, 8)) + " bytes used, " +
                              std::to_string(b.size()) + " bytes total\n0 bytes in leaked blocks\n";
  std::string out;
  EXPECT_EQ(check({"sid", "check", m_path}, &out), 0);
  EXPECT_EQ(out, summary);
  EXPECT_EQ(check({"sid", "--file", m_path, "check"}, &out), 0);
  EXPECT_EQ(out, summary);
}

TEST_F(OrxlocalSidDiagnosticsTest, CheckPrintsEachProblemAndFails) {
  {
    LogicPtr cache = openCache(m_path);
    ASSERT_EQ(insertTexts(*cache, "S-1-5-32-544", {"S-1-2-0"}), 0);
  }
  Bytes b = readBytes(m_path);
  putU32(b, 37, 0);                               // the value tag
  putU32(b, itemOffset(b, rootOffset(b), 0), 0);  // m_refs of the only item
  writeBytes(m_path, b);
  std::string out;
  EXPECT_EQ(check({"sid", "check", m_path}, &out), 1);
  EXPECT_EQ(out, std::string("m_valueTag is 0, not 170") +
                     "\nitem of \"S-1-5-32-544\" has m_refs 0\nitem at " +
                     std::to_string(itemOffset(b, rootOffset(b), 0)) +
                     " has m_refs 0 but 1 array blocks name it\n");
  EXPECT_EQ(check({"sid", "check", m_dir.file("absent")}, &out), 2);
  EXPECT_EQ(readBytes(m_path), b) << "the check changes nothing";
}

struct Leftover {
  const char* name;
  std::function<Bytes(const std::string& path)> make;  // the file at `path`; its bytes
  uint32_t keys, leaked;
  bool dirty;
};

using OrxlocalSidLeftoverTest = DiagnosticsCaseTest<Leftover>;

// "ok", the summary line, and what the check of that file prints after them. A dirty file is
// told as mended in memory: the blocks the mend gives back (`leaked` bytes in as many blocks)
// are no longer counted as used or leaked, and the finding follows.
std::string checkSummary(uint32_t keys, uint32_t used, size_t total, uint32_t leaked, bool dirty) {
  const uint32_t blocks = leaked != 0 ? 1 : 0;
  if (dirty) used -= leaked;
  return "ok\n" + std::to_string(keys) + " keys, " + std::to_string(used) + " bytes used, " +
         std::to_string(total) + " bytes total\n" + std::to_string(dirty ? 0 : leaked) +
         " bytes in leaked blocks\n" +
         (dirty ? "left by a writer that died inside a change; the next write mends it\n"
                  "the mend drops 0 index entries, recounts 0 reference counts and frees " +
                      std::to_string(blocks) + " blocks (" + std::to_string(leaked) + " bytes)\n"
                : "");
}

// What a writer killed inside a change leaves (blocks nothing names, the dirty mark) is told
// after the summary, not counted as damage, and the check changes nothing; the next holder of
// the lock takes the leak back and clears the mark, as the check's own mend did in memory.
TEST_P(OrxlocalSidLeftoverTest, CheckTellsLeaksAndTheDirtyMark) {
  const Leftover& c = GetParam();
  const Bytes b = c.make(m_path);
  std::string out;
  EXPECT_EQ(check({"sid", "check", m_path}, &out), 0) << out;
  EXPECT_EQ(out, checkSummary(c.keys, u32(b, 8), b.size(), c.leaked, c.dirty));
  EXPECT_EQ(readBytes(m_path), b) << "the check changes nothing";
  if (!c.dirty) return;
  ASSERT_TRUE(openCache(m_path));
  EXPECT_EQ(check({"sid", "check", m_path}, &out), 0);
  EXPECT_EQ(out, checkSummary(c.keys, u32(b, 8) - c.leaked, b.size(), 0, false));
}

// Allocates a block of 100 bytes (13 units and a header: 112 bytes) that nothing names.
void leakABlock(const std::string& path) {
  ORXMemoryMappedFile view;
  void* base = view.map(path, 0, {7, kMapOpenExisting, 1, 1}, nullptr);
  ASSERT_NE(base, nullptr);
  ASSERT_NE(static_cast<ORXSharedMemoryManager*>(base)->allocate(100), nullptr);
  view.syncMemory();
}

INSTANTIATE_TEST_SUITE_P(Files, OrxlocalSidLeftoverTest,
                         ::testing::Values(Leftover{"LeakedBlock",
                                                    [](const std::string& p) {
                                                      makeCacheFile(p, 1);
                                                      leakABlock(p);
                                                      return readBytes(p);
                                                    },
                                                    2, 112, false},
                                           Leftover{"DirtyMark",
                                                    [](const std::string& p) {
                                                      makeCacheFile(p, 1);
                                                      Bytes b = readBytes(p);
                                                      b[24] = 1;
                                                      writeBytes(p, b);
                                                      return b;
                                                    },
                                                    2, 0, true},
                                           Leftover{"KilledWriter", writeLeakedFile, 1, 272, true}),
                         caseName);

// stats of a file a writer left inside a change answer from the mended copy: the block the
// writer had unlinked is free there, and the dirty mark is told as left by a dead writer.
TEST_F(OrxlocalSidDiagnosticsTest, StatsTellTheDirtyMarkFromTheMendedCopyWithoutChangingTheFile) {
  const Bytes b = writeLeakedFile(m_path);
  std::string out;
  ASSERT_EQ(check({"sid", "--file", m_path, "stats", "--json"}, &out), 0) << out;
  EXPECT_EQ(jsonQuery(out, "(d['keys'], d['usedBytes'], d['leakedBytes'], d['dirty'])"),
            "(1, " + std::to_string(u32(b, 8) - 272) + ", 0, True)");
  EXPECT_EQ(jsonQuery(out, "d['freeBytes']"), std::to_string(8192 - u32(b, 8) + 272));
  EXPECT_EQ(readBytes(m_path), b) << "stats change nothing";
  ASSERT_EQ(check({"sid", "--file", m_path, "stats"}, &out), 0) << out;
  EXPECT_NE(out.find("\nbytes in leaked blocks: 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\ndirty mark: set (left by a writer that died inside a change; the next "
                     "write mends it)\n"),
            std::string::npos)
      << out;
}

// stats of a file with a block nothing names and no dirty mark count it as leaked.
TEST_F(OrxlocalSidDiagnosticsTest, StatsCountALeakedBlock) {
  makeCacheFile(m_path, 1);
  leakABlock(m_path);
  const Bytes b = readBytes(m_path);
  std::string out;
  ASSERT_EQ(check({"sid", "--file", m_path, "stats", "--json"}, &out), 0) << out;
  EXPECT_EQ(jsonQuery(out, "(d['keys'], d['usedBytes'], d['leakedBytes'], d['dirty'])"),
            "(2, " + std::to_string(u32(b, 8)) + ", 112, False)");
  EXPECT_EQ(jsonQuery(out, "d['freeBytes']"), std::to_string(b.size() - u32(b, 8)));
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

struct ReadCase {
  const char* name;
  std::function<void(const std::string& path)> prepare;  // nothing: no file
  int code;                                              // of dump and of check
};

using OrxlocalSidReadOnlyTest = DiagnosticsCaseTest<ReadCase>;

// `orxlocal sid dump` and `sid check` only read: a file they cannot read as a cache is an error
// with a message, and stays exactly as it was; a missing one stays missing.
TEST_P(OrxlocalSidReadOnlyTest, DumpAndCheckNeverChangeAFile) {
  const ReadCase& c = GetParam();
  const std::string folder = m_dir.file("case");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string path = folder + "/c";
  c.prepare(path);
  const std::map<std::string, std::string> before = snapshot(folder);
  for (const char* command : {"dump", "check"}) {
    SCOPED_TRACE(command);
    std::string out, err;
    EXPECT_EQ(runProgram({ORX_TOOL_PATH, "sid", "--file", path, command}, &out, &err, kWait),
              c.code);
    EXPECT_NE(err.find(path), std::string::npos) << "the message names the file: " << err;
    EXPECT_EQ(snapshot(folder), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, OrxlocalSidReadOnlyTest,
    ::testing::Values(
        // Not a cache at all: refused as a file that cannot be read as one.
        ReadCase{"FiveBytes", [](const std::string& p) { writeFile(p, "12345"); }, 2},
        ReadCase{"ZeroFilled", [](const std::string& p) { writeBytes(p, Bytes(8192, 0)); }, 2},
        ReadCase{"ForeignBytes", [](const std::string& p) { writeBytes(p, Bytes(8192, 0x5a)); }, 2},
        ReadCase{"Missing", [](const std::string&) {}, 2}),
    caseName);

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

using OrxlocalSidForeignFileTest = DiagnosticsCaseTest<Foreign>;

// A path that names something the process's user does not solely own, or an agent folder others
// may write, is refused by the service and by the tool: nothing is written, moved, removed or
// made there.
TEST_P(OrxlocalSidForeignFileTest, ForeignFilesAreNotTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other owners";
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

  std::vector<std::string> tool{ORX_TOOL_PATH, "sid"};
  if (!path.empty()) tool.insert(tool.end(), {"--file", path});
  tool.insert(tool.end(), {"add", "S-1-5-21-1", "S-1-5-21-2"});
  std::string out, err;
  EXPECT_NE(runProgram(tool, &out, &err, kWait), 0) << "orxlocal sid add accepted it";
  EXPECT_EQ(snapshot(folder), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrxlocalSidForeignFileTest,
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
TEST_F(OrxlocalSidDiagnosticsTest, DumpSurvivesScribbledCounts) {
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
    const int code = runProgram({ORX_TOOL_PATH, "sid", "--file", path, "dump"}, &out, &err, kWait);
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
