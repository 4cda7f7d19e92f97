#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

constexpr const char* kSeedLine = "S-1-5-32-544: S-1-2-0\n";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs "orxlocal sid ..." with the agent folder in a temporary folder.
class OrxlocalSidTest : public ::testing::Test {
 protected:
  OrxlocalSidTest()
      : m_file(m_dir.file("cache")), m_env("ORX_AGENT_DIR", m_dir.path() + "/agent/") {}

  // orxlocal sid --file m_file ARGS...
  int sid(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {ORX_TOOL_PATH, "sid", "--file", m_file});
    return run(args, out);
  }
  int run(const std::vector<std::string>& args, std::string* out) {
    std::string ignored;
    if (out == nullptr) out = &ignored;
    out->clear();
    return test::runProgram(args, out);
  }

  test::TempDir m_dir;
  std::string m_file;
  test::ScopedEnv m_env;
};

TEST_F(OrxlocalSidTest, AddDumpResolveAndRemove) {
  EXPECT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-9"}), 0);
  EXPECT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-3"}), 0);
  EXPECT_EQ(sid({"add", "S-1-5-21-2", "S-1-5-21-3"}), 0);  // recorded already
  EXPECT_EQ(sid({"add", "S-1-5-21-3", "S-1-5-21-2"}), 0);
  EXPECT_EQ(sid({"add", "S-1-5-21-10", "S-1-5-21-9"}), 0);
  std::string out;
  EXPECT_EQ(sid({"dump"}, &out), 0);
  EXPECT_EQ(out, std::string("S-1-5-21-10: S-1-5-21-9\n"  // index order: text order
                             "S-1-5-21-2: S-1-5-21-9 S-1-5-21-3\n"
                             "S-1-5-21-3: S-1-5-21-2\n") +
                     kSeedLine);

  // SID order, unlike the index: S-1-2-0 first, -3 before -9 before -32.
  EXPECT_EQ(sid({"resolve", "S-1-5-21-3", "S-1-5-32-544"}, &out), 0);
  EXPECT_EQ(out, "S-1-2-0\nS-1-5-21-2\nS-1-5-21-3\nS-1-5-21-9\nS-1-5-32-544\n");
  EXPECT_EQ(sid({"resolve", "S-1-5-21-77"}, &out), 0);
  EXPECT_EQ(out, "S-1-5-21-77\n");

  EXPECT_EQ(sid({"remove", "S-1-5-21-9"}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(sid({"dump"}, &out), 0);
  EXPECT_EQ(out, std::string("S-1-5-21-2: S-1-5-21-3\nS-1-5-21-3: S-1-5-21-2\n") + kSeedLine);
  EXPECT_EQ(sid({"check"}, &out), 0);
  EXPECT_EQ(out.substr(0, 3), "ok\n");
}

TEST_F(OrxlocalSidTest, ACodeOtherThanZeroIsPrintedAndFails) {
  std::string tooLong = "S-1-5";
  for (int i = 0; i < 15; ++i) tooLong += "-4294967295";
  std::string out;
  EXPECT_EQ(sid({"add", tooLong, "S-1-5-21-1"}, &out), 1);
  EXPECT_EQ(out, "error -3\n");
  EXPECT_EQ(sid({"add", "S-1-5-21-1", tooLong}, &out), 1);
  EXPECT_EQ(out, "error -3\n");
  EXPECT_EQ(sid({"dump"}, &out), 0);
  EXPECT_EQ(out, kSeedLine);
}

TEST_F(OrxlocalSidTest, MalformedSIDsAreRefusedBeforeTheFileIsTouched) {
  const std::vector<std::vector<std::string>> cases = {
      {"add", "S-1-5-21-1", "S-1-5-x"},
      {"add", "S-1-5-21-4294967296", "S-1-5-21-2"},
      {"remove", "S-1"},
      {"resolve", "S-1-5-21-1", "S-1-5-21-2", "not a sid"},
      {"resolve", ""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    std::string out;
    EXPECT_EQ(sid(args, &out), 1);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(exists(m_file));
  }
}

TEST_F(OrxlocalSidTest, DumpOfAnAbsentFileFailsAndCreatesNothing) {
  std::string out;
  EXPECT_EQ(sid({"dump"}, &out), 2);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(exists(m_file));
}

TEST_F(OrxlocalSidTest, FileDefaultsToTheAgentFolder) {
  const std::string agentFile = m_dir.file("agent/tekagent.sid.cache");
  std::string out;
  EXPECT_EQ(run({ORX_TOOL_PATH, "sid", "add", "S-1-5-21-1", "S-1-5-21-2"}, &out), 0);
  EXPECT_TRUE(exists(agentFile));
  EXPECT_EQ(run({ORX_TOOL_PATH, "sid", "--file", agentFile, "dump"}, &out), 0);
  EXPECT_EQ(out, std::string("S-1-5-21-1: S-1-5-21-2\n") + kSeedLine);
  EXPECT_EQ(run({ORX_TOOL_PATH, "sid", "check"}, &out), 0);
  EXPECT_EQ(out.substr(0, 3), "ok\n");
}

}  // namespace
}  // namespace ORX
