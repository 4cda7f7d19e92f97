// orxlocal perf create / write / read, run as a separate program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ORXLibLocal/ORXPerfDataCache.h"
#include "ORXLibLocal/PerfTestFile.h"

namespace ORX {
namespace {

using test::kPerfEid;

class PerfCommandsTest : public test::PerfFileTest {
 protected:
  // Runs "orxlocal perf <args...>"; returns the exit code and leaves stdout in m_out.
  int perf(std::vector<std::string> args) {
    args.insert(args.begin(), {ORX_TOOL_PATH, "perf"});
    m_out.clear();
    return test::runProgram(args, &m_out);
  }

  const std::string m_eid = kPerfEid.toString();
  std::string m_out;
};

TEST_F(PerfCommandsTest, CreateWriteReadRoundTrip) {
  ASSERT_EQ(perf({"create", "--eid", m_eid, "--name", "cpu", "--record-sizes", "4,6"}), 0);
  EXPECT_TRUE(test::fileExists(ORXPerfDataLayout::getCacheFile(kPerfEid, "cpu")));
  ASSERT_EQ(perf({"write", "--eid", m_eid, "--name", "cpu", "--count", "3"}), 0);
  EXPECT_EQ(perf({"read", "--eid", m_eid, "--name", "cpu", "--class", "1"}), 0);
  EXPECT_EQ(m_out, "3 030000000300\n2 020000000200\n1 010000000100\n");
  ASSERT_EQ(perf({"write", "--eid", m_eid, "--name", "cpu"}), 0);
  EXPECT_EQ(perf({"read", "--eid", m_eid, "--name", "cpu", "--class", "0"}), 0);
  EXPECT_EQ(m_out, "4 04000000\n3 03000000\n2 02000000\n1 01000000\n");

  // Made afresh: no records.
  ASSERT_EQ(perf({"create", "--eid", m_eid, "--name", "cpu", "--record-sizes", "8"}), 0);
  EXPECT_EQ(perf({"read", "--eid", m_eid, "--name", "cpu", "--class", "0"}), 0);
  EXPECT_EQ(m_out, "");
}

TEST_F(PerfCommandsTest, WithoutANameTheFileIsTheEid) {
  ASSERT_EQ(perf({"create", "--eid", m_eid, "--record-sizes", "4"}), 0);
  EXPECT_TRUE(test::fileExists(ORXPerfDataLayout::getFolder() + "/" + m_eid));
  ASSERT_EQ(perf({"write", "--eid", m_eid}), 0);
  EXPECT_EQ(perf({"read", "--eid", m_eid, "--class", "0"}), 0);
  EXPECT_EQ(m_out, "1 01000000\n");
}

TEST_F(PerfCommandsTest, FailuresExitWithOne) {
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
  EXPECT_FALSE(std::filesystem::exists(m_dir.file("uploads/x")));
}

TEST_F(PerfCommandsTest, LockValueBarsReadersAndALeftLockIsReset) {
  const std::string path = make({4});
  test::poke32(path, 0, 2);  // a writer that died keeping readers out
  {
    test::ScopedEnv wait("ORX_PERF_READER_WAIT_MS", "0");
    EXPECT_EQ(perf({"read", "--eid", m_eid, "--name", "t", "--class", "0"}), 1);
  }
  EXPECT_EQ(perf({"write", "--eid", m_eid, "--name", "t", "--lock-value", "3"}), 1);
  EXPECT_FALSE(test::fileExists(path));
  ASSERT_EQ(perf({"create", "--eid", m_eid, "--name", "t", "--record-sizes", "4"}), 0);
  EXPECT_EQ(perf({"write", "--eid", m_eid, "--name", "t", "--lock-value", "3"}), 0);
  EXPECT_EQ(test::peek32(path, 0), 0);
}

}  // namespace
}  // namespace ORX
