// How long `orxlocal sid` waits for a SID cache file's lock, and what it says meanwhile: --wait and
// ORX_SID_LOCK_WAIT bound every command, a wait that lasts a second names the holder once, and
// past the bound the command fails naming it. The holder is a real process, stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ORXLibLocal/SIDCacheStoppedHolder.h"
#include "ORXLibLocal/SIDCacheTestUtil.h"
#include "tools/ToolTestUtil.h"

namespace ORX {
namespace {

using namespace ORX::test;
using Clock = std::chrono::steady_clock;

constexpr auto kGenerous = std::chrono::seconds(8);
const char* const kNotice = "Waiting for the SID cache lock of '";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class OrxlocalSidWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out, err;
    ASSERT_EQ(runTool({"sid", "--file", path, "add", "S-1-5-21-4-1", "S-1-5-21-4-2", "--create"},
                      &out, &err),
              0)
        << err;
  }

  TempDir dir;
  std::string path = dir.file("tekagent.sid.cache");
};

TEST_F(OrxlocalSidWaitTest, AWaitThatIsNotANumberOfSecondsIsAUsageError) {
  for (const char* bad : {"0", "-1", "abc", "", "2s", "1e2", "86401"}) {
    std::string out, err;
    EXPECT_EQ(runTool({"sid", "--file", path, "--wait", bad, "dump"}, &out, &err), 64) << bad;
    EXPECT_NE(err.find("--wait"), std::string::npos) << bad << ": " << err;
  }
}

// Behind a stopped holder, a writer and a reader each say once, after a second, which process
// they wait for, then give up at their bound naming it; a short bound gives up without a word.
TEST_F(OrxlocalSidWaitTest, CommandsNameTheStoppedHolderAndGiveUpAtTheirBound) {
  StoppedCacheHolder holder(path, HolderState::kAtRest);
  ASSERT_TRUE(holder.holding());
  const std::string named = "process " + std::to_string(holder.pid()) + " (";
  struct Case {
    std::vector<std::string> args;
    const char* what;
  };
  const Case cases[] = {
      {{"sid", "--file", path, "--wait", "2.5", "add", "S-1-5-21-4-1", "S-1-5-21-4-3"}, "add"},
      {{"sid", "--wait", "2.5", "dump", "--file", path}, "dump"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    const auto start = Clock::now();
    EXPECT_NE(runTool(c.args, &out, &err), 0) << c.what;
    EXPECT_LT(Clock::now() - start, kGenerous) << c.what;
    EXPECT_EQ(count(err, kNotice), 1u) << c.what << ": " << err;
    EXPECT_EQ(count(err, "held by " + named), 2u)
        << c.what << ", the notice and the failure: " << err;
    EXPECT_NE(err.find("gave up after 2.5 s"), std::string::npos) << c.what << ": " << err;
  }
  ScopedEnv shortWait("ORX_SID_LOCK_WAIT", "0.2");
  std::string out, err;
  EXPECT_NE(runTool({"sid", "--file", path, "stats"}, &out, &err), 0);
  EXPECT_EQ(count(err, kNotice), 0u) << err;
  EXPECT_NE(err.find("held by " + named), std::string::npos) << err;
  EXPECT_NE(err.find("gave up after 200 ms"), std::string::npos) << err;

  holder.release();
  EXPECT_EQ(runTool({"sid", "--file", path, "--wait", "10", "dump"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("S-1-5-21-4-1: S-1-5-21-4-2"), std::string::npos) << out;
}

}  // namespace
}  // namespace ORX
