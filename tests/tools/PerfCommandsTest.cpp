// orxlocal perf create / write / read, run as a separate program.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ORXLibLocal/ORXPerfDataCache.h"
#include "ORXLibLocal/PerfTestFile.h"
#include "tools/ToolTestUtil.h"

namespace ORX {
namespace {

using test::kPerfEid;

// Tests that drive the perf commands on files they also make, poke and peek directly. The base
// class supplies make() and m_dir; the files it makes are reached below under the name "t".
class PerfCommandsTest : public test::PerfFileTest {
 protected:
  // Runs "orxlocal perf <args...>"; returns the exit code and leaves stdout in m_out.
  int perf(std::vector<std::string> args) {
    args.insert(args.begin(), {ORX_TOOL_PATH, "perf"});
    // Emptied first, so that a test never compares output left by an earlier command.
    m_out.clear();
    return test::runProgram(args, &m_out);
  }

  // The command line and the direct file helpers must use the same id, or they would reach
  // different files.
  const std::string m_eid = kPerfEid.toString();
  std::string m_out;
};

TEST_F(PerfCommandsTest, CreateWriteReadRoundTrip) {
  // Each size makes one class: class 0 has records of 4 bytes and class 1 records of 6.
  ASSERT_EQ(perf({"create", "--eid", m_eid, "--name", "cpu", "--record-sizes", "4,6"}), 0);
  EXPECT_TRUE(test::fileExists(ORXPerfDataLayout::getCacheFile(kPerfEid, "cpu")));
  ASSERT_EQ(perf({"write", "--eid", m_eid, "--name", "cpu", "--count", "3"}), 0);
  EXPECT_EQ(perf({"read", "--eid", m_eid, "--name", "cpu", "--class", "1"}), 0);
  // The newest record comes first, as its counter and its bytes in hex. The bytes are the counter
  // in little-endian order, repeated to fill the record: counter 3 in 6 bytes is 03000000 and then
  // 0300.
  EXPECT_EQ(m_out, "3 030000000300\n2 020000000200\n1 010000000100\n");
  // Without --count one record is written, and its counter goes on from the last: 4 after the 3
  // above.
  ASSERT_EQ(perf({"write", "--eid", m_eid, "--name", "cpu"}), 0);
  EXPECT_EQ(perf({"read", "--eid", m_eid, "--name", "cpu", "--class", "0"}), 0);
  EXPECT_EQ(m_out, "4 04000000\n3 03000000\n2 02000000\n1 01000000\n");

  // Made afresh: no records.
  ASSERT_EQ(perf({"create", "--eid", m_eid, "--name", "cpu", "--record-sizes", "8"}), 0);
  EXPECT_EQ(perf({"read", "--eid", m_eid, "--name", "cpu", "--class", "0"}), 0);
  EXPECT_EQ(m_out, "");
}

// A file under a ring's name that is not a ring (here a text file, whose bytes where a ring keeps
// its lock word are not 0) is not the writer's to reset nor the producer's to replace: it is
// refused as the reader refuses it, and kept byte for byte.
TEST_F(PerfCommandsTest, WriteAndCreateBesideAFileThatIsNoRingKeepIt) {
  ASSERT_EQ(perf({"create", "--eid", m_eid, "--name", "cpu", "--record-sizes", "4"}), 0);
  const std::string path = ORXPerfDataLayout::getCacheFile(kPerfEid, "notes");
  std::string notes;
  for (int i = 0; i < 40; ++i) notes += "line " + std::to_string(i) + " of the operator's notes\n";
  test::writeFile(path, notes);
  std::string err;
  m_out.clear();
  EXPECT_EQ(test::runProgram({ORX_TOOL_PATH, "perf", "write", "--eid", m_eid, "--name", "notes"},
                             &m_out, &err),
            1);
  EXPECT_EQ(err.find("removed"), std::string::npos) << err;
  EXPECT_NE(err.find(path), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(test::readFile(path), notes);
  // Nor does a new ring replace it; a ring is replaced by a new one as before.
  err.clear();
  EXPECT_EQ(test::runProgram({ORX_TOOL_PATH, "perf", "create", "--eid", m_eid, "--name", "notes",
                              "--record-sizes", "4"},
                             &m_out, &err),
            1);
  EXPECT_NE(err.find("it is not a performance cache file, so it is not replaced"),
            std::string::npos)
      << err;
  EXPECT_EQ(test::readFile(path), notes);
  EXPECT_EQ(perf({"create", "--eid", m_eid, "--name", "cpu", "--record-sizes", "8"}), 0);
}

TEST_F(PerfCommandsTest, WithoutANameTheFileIsTheEid) {
  ASSERT_EQ(perf({"create", "--eid", m_eid, "--record-sizes", "4"}), 0);
  EXPECT_TRUE(test::fileExists(ORXPerfDataLayout::getFolder() + "/" + m_eid));
  ASSERT_EQ(perf({"write", "--eid", m_eid}), 0);
  EXPECT_EQ(perf({"read", "--eid", m_eid, "--class", "0"}), 0);
  EXPECT_EQ(m_out, "1 01000000\n");
}

TEST_F(PerfCommandsTest, FailuresExitWithOne) {
  // One class only, so class 0 is the last valid index and the case with class 1 below must fail.
  const std::string path = make({4});
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"missing file", {"write", "--eid", m_eid, "--name", "none"}},
      {"missing file", {"read", "--eid", m_eid, "--name", "none", "--class", "0"}},
      {"class beyond the last", {"read", "--eid", m_eid, "--name", "t", "--class", "1"}},
      {"invalid EID", {"read", "--eid", "nonsense", "--name", "t", "--class", "0"}},
      {"invalid EID", {"create", "--eid", "nonsense", "--record-sizes", "4"}},
      {"name with a separator",
       {"create", "--eid", m_eid, "--name", "../x", "--record-sizes", "4"}},
      {"record size 0", {"create", "--eid", m_eid, "--record-sizes", "4,0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(perf(c.args), 1) << c.what;
  // Taken from a folder inside uploads, the name "../x" would have landed here, so the refusal
  // must come before anything is created.
  EXPECT_FALSE(std::filesystem::exists(m_dir.file("uploads/x")));
}

TEST_F(PerfCommandsTest, LockValueBarsReadersAndALeftLockIsReset) {
  const std::string path = make({4});
  test::poke32(path, 0, 2);  // a writer that died keeping readers out: read at once
  EXPECT_EQ(perf({"read", "--eid", m_eid, "--name", "t", "--class", "0"}), 0);
  EXPECT_EQ(perf({"write", "--eid", m_eid, "--name", "t", "--lock-value", "3"}), 1);
  EXPECT_FALSE(test::fileExists(path));
  ASSERT_EQ(perf({"create", "--eid", m_eid, "--name", "t", "--record-sizes", "4"}), 0);
  EXPECT_EQ(perf({"write", "--eid", m_eid, "--name", "t", "--lock-value", "3"}), 0);
  EXPECT_EQ(test::peek32(path, 0), 0);
}

TEST_F(PerfCommandsTest, ReadAsJson) {
  make({4, 2});
  ASSERT_EQ(perf({"write", "--eid", m_eid, "--name", "t", "--count", "2"}), 0);
  ASSERT_EQ(perf({"read", "--eid", m_eid, "--name", "t", "--class", "1", "--json"}), 0);
  // Records of 2 bytes keep only the low half of the counter, so counter 2 reads 0200.
  EXPECT_EQ(test::jsonQuery(m_out, "[(r['counter'], r['hex']) for r in d['records']]"),
            "[(2, '0200'), (1, '0100')]");
  EXPECT_EQ(test::jsonQuery(m_out, "(d['class'], d['recordSize'], d['file'])"),
            "(1, 2, '" + ORXPerfDataLayout::getCacheFile(kPerfEid, "t") + "')");
}

TEST_F(PerfCommandsTest, BadIdOrNameIsNamedInTheMessage) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"read", "--eid", "bogus", "--class", "0"}, "'bogus' is not a valid environment id"},
      {{"stat", "--eid", "00000000-0000-0000-0000-000000000000"}, "is not a valid environment id"},
      {{"watch", "--eid", m_eid, "--name", "a/b", "--class", "0"}, "'a/b' cannot be a data name"},
      {{"write", "--eid", "", "--name", "t"}, "'' is not a valid environment id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // runTool takes the arguments without the program's path. It is used here in place of perf()
    // because the messages are on stderr, which perf() does not capture.
    std::vector<std::string> args{"perf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_EQ(test::runTool(args, &out, &err), 1);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// Holds the writer lock of the file of kPerfEid and args[0], with lock value args[1], until
// killed.
ORX_TEST_CHILD(hold_writer) {
  ORXPerfDataCacheWriter writer(kPerfEid, args.at(0));
  if (writer.lock(std::stoi(args.at(1))) != 0) return 1;
  std::printf("locked\n");
  // stdout is a file here and so is buffered in full; without the flush the parent would not see
  // the word while this process sleeps.
  std::fflush(stdout);
  ::pause();
  return 0;
}

TEST_F(PerfCommandsTest, StatShowsClassesCountersAndTheWriter) {
  make({4, 6});
  ASSERT_EQ(perf({"write", "--eid", m_eid, "--name", "t", "--count", "3"}), 0);
  // The same query is used with and without a writer, so the two results differ only in what the
  // lock changes.
  const std::string summary =
      "(d['lockWord'], d['writer'], d['writerPid'], d['rowSize'], "
      "[(c['index'], c['recordSize'], c['lastRecord'], c['expired'], c['valid']) "
      "for c in d['classes']])";
  ASSERT_EQ(perf({"stat", "--eid", m_eid, "--name", "t", "--json"}), 0);
  // The row size is the sum of the record sizes, 4 + 6 = 10. Each class has last record 3 and
  // expired 0, which leaves 3 - 0 = 3 valid records.
  EXPECT_EQ(test::jsonQuery(m_out, summary),
            "(0, 'none', None, 10, [(0, 4, 3, 0, 3), (1, 6, 3, 0, 3)])");

  const std::string out = m_dir.file("writer.out");
  pid_t writer = test::spawnChild("hold_writer", {"t", "5"}, out);
  // stat may run only once the child holds the lock, or it could still report no writer.
  ASSERT_TRUE(test::waitForFileText(out, "locked"));
  ASSERT_EQ(perf({"stat", "--eid", m_eid, "--name", "t", "--json"}), 0);
  EXPECT_EQ(test::jsonQuery(m_out, summary),
            "(5, 'live', " + std::to_string(writer) + ", 10, [(0, 4, 3, 0, 3), (1, 6, 3, 0, 3)])");
  ASSERT_EQ(perf({"stat", "--eid", m_eid, "--name", "t"}), 0);
  EXPECT_NE(m_out.find("writer: live (pid " + std::to_string(writer) + ")\n"), std::string::npos);

  ::kill(writer, SIGKILL);
  // Waiting makes sure the process has ended before stat asks about it. SIGKILL gave it no chance
  // to unlock, so the lock word stays 5 with no live process behind it.
  test::waitChild(writer);
  ASSERT_EQ(perf({"stat", "--eid", m_eid, "--name", "t", "--json"}), 0);
  EXPECT_EQ(test::jsonQuery(m_out, "(d['lockWord'], d['writer'], d['writerPid'])"),
            "(5, 'dead', None)");
}

TEST_F(PerfCommandsTest, WatchPrintsRecordsAsAWriterPublishesThem) {
  make({4});
  // Counters 1 and 2 are used up before the watch starts, so anything it prints must be above 2.
  ASSERT_EQ(perf({"write", "--eid", m_eid, "--name", "t", "--count", "2"}), 0);
  const std::string out = m_dir.file("watch.out");
  pid_t watch = test::spawnProgram({ORX_TOOL_PATH, "perf", "watch", "--eid", m_eid, "--name", "t",
                                    "--class", "0", "--interval-ms", "5", "--count", "3"},
                                   out);
  // The watch shows only what is published after it starts, so publish until it has seen three.
  auto lines = [&out] {
    // The file is opened anew on each call to see what the watch has added. Only newlines are
    // counted, so a line still being written does not count.
    std::ifstream in(out);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  // The bound keeps a watch that prints nothing from holding the test for ever: 2000 rounds sleep
  // for about 10 seconds, besides the time the writes take.
  for (int i = 0; i < 2000 && lines() < 3; ++i) {
    ASSERT_EQ(perf({"write", "--eid", m_eid, "--name", "t"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(test::waitChild(watch), 0);
  std::ifstream in(out);
  std::vector<int> counters;
  std::string line;
  while (std::getline(in, line)) {
    // A line is the counter, one space and the record in hex, so counter 5 is "5 05000000".
    counters.push_back(std::stoi(line.substr(0, line.find(' '))));
    char expected[16];
    std::snprintf(expected, sizeof expected, "%02x000000", counters.back() & 0xff);
    EXPECT_EQ(line.substr(line.find(' ') + 1), expected);
  }
  ASSERT_EQ(counters.size(), 3u);
  EXPECT_GT(counters[0], 2);  // records from before the watch are not shown
  // The three counters must follow one another: the watch neither skips a record nor shows one
  // twice, however many were published between two of its looks.
  EXPECT_EQ(counters[1], counters[0] + 1);
  EXPECT_EQ(counters[2], counters[0] + 2);
}

// A file whose counters reached the limit (as an earlier release's writer leaves them): the next
// write moves them down by 0x7F000000 before it publishes, and read shows the records with their
// new counters, which each record's bytes carry too.
TEST_F(PerfCommandsTest, WriteAndReadAcrossTheCounterLimit) {
  const std::string path = make({4});
  test::poke32(path, test::lastRecordOffset(0), INT32_MAX - 1);
  test::poke32(path, test::expiredOffset(0), INT32_MAX - 1);
  ASSERT_EQ(perf({"write", "--eid", m_eid, "--name", "t", "--count", "3"}), 0);
  EXPECT_EQ(perf({"read", "--eid", m_eid, "--name", "t", "--class", "0"}), 0);
  EXPECT_EQ(m_out, "16777217 01000001\n16777216 00000001\n16777215 ffffff00\n");
}

// Counters changed under a running watch to values outside the ring (up to the counter's
// limit) end it with an error, where it would walk on for ever.
TEST_F(PerfCommandsTest, WatchRefusesCountersThatLeaveTheRing) {
  // Each pair breaks the ring in its own way. In the second the two counters are only 5 apart, so
  // a check of their distance alone would let it pass; in the last the expired counter is
  // negative.
  struct Counters {
    int32_t last, expired;
  } cases[] = {{INT32_MAX, 0}, {INT32_MAX, INT32_MAX - 5}, {5000, 0}, {7, -3}};
  for (const Counters& c : cases) {
    SCOPED_TRACE(c.last);
    // A new file for each round, so the counters stored by the round before are gone.
    const std::string path = make({4});
    const std::string out = m_dir.file("watch.out");
    pid_t watch = test::spawnProgram({ORX_TOOL_PATH, "perf", "watch", "--eid", m_eid, "--name", "t",
                                      "--class", "0", "--interval-ms", "5"},
                                     out);
    // Publish until the watch shows a record: it runs, past its lock().
    for (int i = 0; i < 2000 && test::readFile(out).empty(); ++i) {
      ASSERT_EQ(perf({"write", "--eid", m_eid, "--name", "t"}), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    test::poke32(path, test::expiredOffset(0), c.expired);
    test::poke32(path, test::lastRecordOffset(0), c.last);
    // The wait is bounded, so a watch that goes on walking fails the test and does not hang it.
    EXPECT_EQ(test::waitChildFor(watch, 20000), 1);
  }
}

}  // namespace
}  // namespace ORX
