// Bulk changes of `orxlocal sid` beside other processes: a large removal lets the look-ups and
// writes of another process in between its batches, and a signal stops a removal or a load after
// a batch, leaving a file at rest with a prefix of the change applied.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ORXLibLocal/ORXSIDCache.h"
#include "ORXLibLocal/SIDCacheStoppedHolder.h"
#include "tools/ToolTestUtil.h"

namespace ORX {
namespace {

using namespace ORX::test;
using Clock = std::chrono::steady_clock;

// Keys sort as text: "S-1-5-21-7-10" comes before "S-1-5-21-7-2".
std::string keyOf(int i) {
  return "S-1-5-21-7-" + std::to_string(i);
}
std::string impliedOf(int i) {
  return "S-1-5-21-8-" + std::to_string(i);
}

// The records of a dump ("KEY: TEXT TEXT ...") by key.
std::map<std::string, std::string> recordsOf(const std::string& dump) {
  std::map<std::string, std::string> records;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos) records[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return records;
}

// What the interrupt message names as the last key dealt with ("... up to key 'K'" or "... up to
// 'K'"), or "" when there is none.
std::string lastKeyIn(const std::string& message) {
  const size_t at = message.find("up to ");
  if (at == std::string::npos) return "";
  const size_t open = message.find('\'', at);
  const size_t close = open == std::string::npos ? open : message.find('\'', open + 1);
  return close == std::string::npos ? "" : message.substr(open + 1, close - open - 1);
}

// The tool with its stderr in `errPath`, started without waiting for it.
pid_t startTool(const std::vector<std::string>& args, const std::string& errPath) {
  std::string command = std::string("exec '") + ORX_TOOL_PATH + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " >/dev/null 2>'" + errPath + "'";
  return spawnProgram({"/bin/sh", "-c", command});
}

class OrxlocalSidBulkTest : public ::testing::Test {
 protected:
  // A file of kKeys records, key i implying impliedOf(i) and one of a hundred shared SIDs, and a
  // list of every other key (the even ones) for a removal.
  void SetUp() override {
    std::string dump, gone;
    for (int i = 0; i < kKeys; ++i) {
      dump += keyOf(i) + ": " + impliedOf(i) + " S-1-5-21-9-" + std::to_string(i % 100) + "\n";
      if (i % 2 == 0) gone += keyOf(i) + "\n";
    }
    writeFile(m_dump, dump);
    writeFile(m_gone, gone);
    std::string out, err;
    ASSERT_EQ(runTool({"sid", "--file", m_file, "load", m_dump, "--create"}, &out, &err), 0) << err;
  }

  // The records of the file, read by the tool.
  std::map<std::string, std::string> records() {
    std::string out;
    EXPECT_EQ(runTool({"sid", "--file", m_file, "dump"}, &out), 0);
    return recordsOf(out);
  }
  // The file checks clean and no writer is marked inside it.
  void expectAtRest() {
    std::string out;
    EXPECT_EQ(runTool({"sid", "check", m_file}, &out), 0) << out;
    EXPECT_EQ(out.rfind("ok\n", 0), 0u) << out;
    EXPECT_EQ(runTool({"sid", "--file", m_file, "stats"}, &out), 0);
    EXPECT_NE(out.find("dirty mark: clear"), std::string::npos) << out;
  }

  const int kKeys = kSanitized ? 10000 : 60000;
  TempDir m_dir;
  std::string m_file = m_dir.file("cache");
  std::string m_dump = m_dir.file("dump");
  std::string m_gone = m_dir.file("gone");
  std::string m_err = m_dir.file("err");
};

// While another process removes half the keys, this one keeps looking records up and adding
// records: each call is answered within a batch of the removal (milliseconds), not after the
// whole removal (seconds with one hold of the lock).
TEST_F(OrxlocalSidBulkTest, LookUpsAndWritesGetInBesideALargeRemoval) {
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(m_file);
  ASSERT_TRUE(cache);
  const pid_t pid = startTool({"sid", "--file", m_file, "remove", "--from", m_gone}, m_err);
  ASSERT_GT(pid, 0);
  Clock::duration longest{}, longestLookUp{};
  int calls = 0;
  while (!processEnded(pid)) {
    const int kept = 2 * (calls % (kKeys / 2)) + 1;  // a key the removal keeps
    const Clock::time_point start = Clock::now();
    ORXSIDHolder holder;
    holder.m_sid = ORXSID(keyOf(kept));
    ASSERT_EQ(cache->resolveSIDs(holder), 0);
    const Clock::time_point lookedUp = Clock::now();
    ASSERT_EQ(cache->cacheSID(ORXSID("S-1-5-21-6-" + std::to_string(calls)), ORXSID("S-1-5-11")),
              0);
    longestLookUp = std::max(longestLookUp, lookedUp - start);
    longest = std::max(longest, Clock::now() - lookedUp);
    ASSERT_EQ(holder.m_groups.count(ORXSID(impliedOf(kept))), 1u) << keyOf(kept);
    ++calls;
  }
  EXPECT_EQ(waitChild(pid), 0) << readFile(m_err);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
  const auto lookUpMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(longestLookUp).count();
  EXPECT_LT(lookUpMs, 1000) << "the longest look-up took " << lookUpMs << " ms";
  EXPECT_LT(ms, 1000) << "the longest write took " << ms << " ms";
  RecordProperty("longest_lookup_ms", std::to_string(lookUpMs));
  RecordProperty("longest_write_ms", std::to_string(ms));
  RecordProperty("calls", std::to_string(calls));
  EXPECT_GE(calls, 2) << "the removal ended before any call";
  const std::map<std::string, std::string> left = records();
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(left.count(keyOf(i)), i % 2 == 0 ? 0u : 1u) << keyOf(i);
  EXPECT_EQ(left.count("S-1-5-21-6-" + std::to_string(calls - 1)), 1u);
  expectAtRest();
}

// A holder stops (SIGSTOP) between two batches of a removal, and SIGINT comes while the next
// batch waits for the lock: the wait ends at once, not at the --wait bound, and the tool stops as
// after a batch, with the file at rest.
TEST_F(OrxlocalSidBulkTest, AnInterruptWhileABatchWaitsForTheLockStopsAtOnce) {
  const pid_t pid =
      startTool({"sid", "--file", m_file, "--wait", "60", "remove", "--from", m_gone}, m_err);
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its batches have begun
  StoppedCacheHolder holder(m_file, HolderState::kAtRest);
  ASSERT_TRUE(holder.holding());
  if (processEnded(pid)) GTEST_SKIP() << "the removal ended before the holder got in";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the next batch waits
  const Clock::time_point start = Clock::now();
  ::kill(pid, SIGINT);
  EXPECT_EQ(waitChildFor(pid, 20000), 130) << readFile(m_err);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_LT(ms, 10000) << "the wait outlasted the interrupt";
  EXPECT_NE(readFile(m_err).find("interrupted"), std::string::npos) << readFile(m_err);
  holder.release();
  expectAtRest();
}

// SIGINT part way through a removal: the tool ends after its current batch with 130 and says how
// far it came. The file is at rest (no dirty mark, checks clean, no writer needed): every key up
// to the one it names is removed, every key above it untouched, and running the removal again
// finishes it.
TEST_F(OrxlocalSidBulkTest, AnInterruptedRemovalLeavesAPrefixAndAFileAtRest) {
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(m_file);
  ASSERT_TRUE(cache);
  const pid_t pid = startTool({"sid", "--file", m_file, "remove", "--from", m_gone}, m_err);
  ASSERT_GT(pid, 0);
  // The walk goes in key order: once the first key it removes is gone, it is under way.
  const ORXSID first(keyOf(0));
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    ORXSIDHolder holder;
    holder.m_sid = first;
    cache->resolveSIDs(holder);
    if (holder.m_groups.count(ORXSID(impliedOf(0))) == 0 || Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const int code = waitChildFor(pid, 20000);
  const std::string message = readFile(m_err);
  if (code == 0) GTEST_SKIP() << "the removal ended before the interrupt reached it";
  ASSERT_EQ(code, 130) << message;
  EXPECT_NE(message.find("orxlocal sid remove: interrupted: "), std::string::npos) << message;
  EXPECT_NE(message.find("the records above it are unchanged"), std::string::npos) << message;
  const std::string last = lastKeyIn(message);
  ASSERT_FALSE(last.empty()) << message;
  expectAtRest();
  std::map<std::string, std::string> left = records();
  int removed = 0;
  for (int i = 0; i < kKeys; i += 2) {
    const bool done = keyOf(i) <= last;
    EXPECT_EQ(left.count(keyOf(i)), done ? 0u : 1u) << keyOf(i) << " against " << last;
    removed += done ? 1 : 0;
  }
  EXPECT_GT(removed, 0);
  EXPECT_LT(removed, kKeys / 2) << "the interrupt came after the last batch";
  std::string out, err;
  ASSERT_EQ(runTool({"sid", "--file", m_file, "remove", "--from", m_gone}, &out, &err), 0) << err;
  left = records();
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(left.count(keyOf(i)), i % 2 == 0 ? 0u : 1u) << keyOf(i);
  expectAtRest();
}

// A load stopped by SIGTERM at any point: either it finished (0), or it ended with 143 having
// loaded the records of every key up to the one it names and none above; never a file that needs
// a writer.
TEST_F(OrxlocalSidBulkTest, AnInterruptedLoadLeavesAPrefix) {
  std::string dump;
  for (int i = 0; i < kKeys; ++i) dump += keyOf(i) + ": S-1-5-21-5-" + std::to_string(i) + "\n";
  const std::string replacing = m_dir.file("replacing");
  writeFile(replacing, dump);
  for (const int delayMs : {0, 20, 60, 150}) {
    SCOPED_TRACE(delayMs);
    const pid_t pid = startTool({"sid", "--file", m_file, "load", replacing}, m_err);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(pid, SIGTERM);
    const int code = waitChildFor(pid, 20000);
    const std::string message = readFile(m_err);
    const std::map<std::string, std::string> now = records();
    expectAtRest();
    auto loadedAll = [&](bool loaded) {
      for (int i = 0; i < kKeys; ++i)
        if ((now.at(keyOf(i)) == " S-1-5-21-5-" + std::to_string(i)) != loaded) return false;
      return true;
    };
    if (code == 128 + SIGTERM && message.find("interrupted: loaded ") != std::string::npos) {
      const std::string last = lastKeyIn(message);
      ASSERT_FALSE(last.empty()) << message;
      for (int i = 0; i < kKeys; ++i) {
        const bool loaded = now.at(keyOf(i)) == " S-1-5-21-5-" + std::to_string(i);
        EXPECT_EQ(loaded, keyOf(i) <= last) << keyOf(i) << " against " << last;
      }
    } else if (code == 0) {
      EXPECT_TRUE(loadedAll(true));
    } else {
      // The signal's own action ended the tool, before the load began or after it ended.
      EXPECT_EQ(code, 128 + SIGTERM) << message;
      EXPECT_EQ(message.find("interrupted"), std::string::npos) << message;
      EXPECT_TRUE(loadedAll(true) || loadedAll(false));
    }
    // The next round starts from the records as they were.
    std::string out, err;
    ASSERT_EQ(runTool({"sid", "--file", m_file, "load", m_dump}, &out, &err), 0) << err;
  }
}

// The files in `folder` whose names start with `prefix`.
std::vector<std::string> namesIn(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  std::string out;
  runProgram({"/bin/ls", "-a", folder}, &out);
  std::istringstream in(out);
  for (std::string name; std::getline(in, name);)
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  return names;
}

// SIGINT at any point of a compact: the source keeps every byte, and there is either the whole
// checked copy (the compact ended first) or no copy and no private file beside it.
TEST_F(OrxlocalSidBulkTest, AnInterruptedCompactLeavesTheSourceAndNoPrivateFile) {
  const std::string before = readFile(m_file);
  const std::string copy = m_dir.file("copy");
  for (const int delayMs : {0, 5, 30, 80, 200}) {
    SCOPED_TRACE(delayMs);
    const pid_t pid = startTool({"sid", "compact", m_file, copy}, m_err);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(pid, SIGINT);
    const int code = waitChildFor(pid, 20000);
    EXPECT_TRUE(readFile(m_file) == before) << "the source changed";
    EXPECT_EQ(namesIn(m_dir.path(), "copy.compact"), std::vector<std::string>{});
    if (code == 0) {
      std::string out;
      EXPECT_EQ(runTool({"sid", "check", copy}, &out), 0) << out;
      ::unlink(copy.c_str());
    } else {
      EXPECT_EQ(code, 128 + SIGINT) << readFile(m_err);
      EXPECT_EQ(namesIn(m_dir.path(), "copy"), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace ORX
