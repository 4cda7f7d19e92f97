#include <gtest/gtest.h>

#include "ORXCore/CacheTestUtil.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;

class ORXSidToolTest : public ::testing::Test {
 protected:
  int check(std::vector<std::string> args, std::string* out) {
    args.insert(args.begin(), ORX_TOOL_PATH);
    out->clear();
    return runProgram(args, out);
  }
  TempDir dir_;
  std::string path_ = dir_.file("tekagent.sid.cache");
};

TEST_F(ORXSidToolTest, CheckPrintsOkAndASummary) {
  {
    LogicPtr cache = openCache(path_);
    ASSERT_EQ(insertTexts(*cache, "S-1-5-32-544", {"S-1-2-0"}), 0);
    ASSERT_EQ(insertTexts(*cache, "S-1-5-21-7", {"S-1-5-32-544", "S-1-5-11"}), 0);
  }
  const Bytes b = readBytes(path_);
  const std::string summary = "ok\n2 keys, " + std::to_string(u32(b, 8)) + " bytes used, " +
                              std::to_string(b.size()) + " bytes total\n";
  std::string out;
  EXPECT_EQ(check({"sid", "check", path_}, &out), 0);
  EXPECT_EQ(out, summary);
  EXPECT_EQ(check({"sid", "--file", path_, "check"}, &out), 0);
  EXPECT_EQ(out, summary);
}

TEST_F(ORXSidToolTest, CheckPrintsEachProblemAndFails) {
  {
    LogicPtr cache = openCache(path_);
    ASSERT_EQ(insertTexts(*cache, "S-1-5-32-544", {"S-1-2-0"}), 0);
  }
  Bytes b = readBytes(path_);
  putU32(b, 25, 0);                               // magic
  putU32(b, itemOffset(b, rootOffset(b), 0), 3);  // m_refs of the only item
  writeBytes(path_, b);
  std::string out;
  EXPECT_EQ(check({"sid", "check", path_}, &out), 1);
  EXPECT_EQ(out, "m_magic is 0, not " + std::to_string(0xCACEFE03u) + "\nitem at " +
                     std::to_string(itemOffset(b, rootOffset(b), 0)) +
                     " has m_refs 3 but 1 array blocks name it\n");
  EXPECT_EQ(check({"sid", "check", dir_.file("absent")}, &out), 2);
}

}  // namespace
}  // namespace ORX
