#include <gtest/gtest.h>

#include "ORXLibLocal/SIDCacheTestUtil.h"
#include "tools/ToolTestUtil.h"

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

  // A file of two keys in which a writer died just after it unlinked the first key's 34-unit
  // item from the index ("S-1-5-21-7" leaves it), with the dirty mark still set.
  Bytes writeLeakedFile() {
    {
      LogicPtr cache = openCache(path_);
      EXPECT_EQ(insertTexts(*cache, "S-1-5-32-544", {"S-1-2-0"}), 0);
      EXPECT_EQ(insertTexts(*cache, "S-1-5-21-7", {"S-1-5-11"}), 0);
    }
    Bytes b = readBytes(path_);
    const uint32_t root = rootOffset(b);
    std::memcpy(b.data() + entryOffset(root, 0), b.data() + entryOffset(root, 1), kEntryBytes);
    putU32(
        b, linkOffset(root, 0),
        static_cast<uint32_t>(static_cast<int32_t>(itemOffset(b, root, 1) - linkOffset(root, 0))));
    putU32(b, root + kCountAt, 1);
    putU32(b, root + kSpareAt, u32(b, root + kSpareAt) + 1);
    b[24] = 1;
    writeBytes(path_, b);
    return b;
  }
};

TEST_F(ORXSidToolTest, CheckPrintsOkAndASummary) {
  {
    LogicPtr cache = openCache(path_);
    ASSERT_EQ(insertTexts(*cache, "S-1-5-32-544", {"S-1-2-0"}), 0);
    ASSERT_EQ(insertTexts(*cache, "S-1-5-21-7", {"S-1-5-32-544", "S-1-5-11"}), 0);
  }
  const Bytes b = readBytes(path_);
  const std::string summary = "ok\n2 keys, " + std::to_string(u32(b, 8)) + " bytes used, " +
                              std::to_string(b.size()) + " bytes total\n0 bytes in leaked blocks\n";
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
  putU32(b, 37, 0);                               // the value tag
  putU32(b, itemOffset(b, rootOffset(b), 0), 0);  // m_refs of the only item
  writeBytes(path_, b);
  std::string out;
  EXPECT_EQ(check({"sid", "check", path_}, &out), 1);
  EXPECT_EQ(out, std::string("m_valueTag is 0, not 170") +
                     "\nitem of \"S-1-5-32-544\" has m_refs 0\nitem at " +
                     std::to_string(itemOffset(b, rootOffset(b), 0)) +
                     " has m_refs 0 but 1 array blocks name it\n");
  EXPECT_EQ(check({"sid", "check", dir_.file("absent")}, &out), 2);
  EXPECT_EQ(readBytes(path_), b) << "the check changes nothing";
}

// What a writer killed inside a change leaves (blocks nothing names, the dirty mark) is told,
// not counted as damage: the next holder of the lock reclaims it.
TEST_F(ORXSidToolTest, CheckTellsLeaksAndTheDirtyMark) {
  const Bytes b = writeLeakedFile();
  std::string out;
  EXPECT_EQ(check({"sid", "check", path_}, &out), 0) << out;
  EXPECT_EQ(out, "ok\n1 keys, " + std::to_string(u32(b, 8)) +
                     " bytes used, 8192 bytes total\n272 "
                     "bytes in leaked blocks\ndirty mark set\n");
  EXPECT_EQ(readBytes(path_), b) << "the check changes nothing";
  // The next holder of the lock takes the leak back and clears the mark.
  LogicPtr cache = openCache(path_);
  ASSERT_TRUE(cache);
  EXPECT_EQ(check({"sid", "check", path_}, &out), 0);
  EXPECT_EQ(out, "ok\n1 keys, " + std::to_string(u32(b, 8) - 272) +
                     " bytes used, 8192 bytes total\n0 bytes in leaked blocks\n");
}

TEST_F(ORXSidToolTest, StatsTellLeaksAndTheDirtyMarkWithoutChangingTheFile) {
  const Bytes b = writeLeakedFile();
  std::string out;
  ASSERT_EQ(check({"sid", "--file", path_, "stats", "--json"}, &out), 0) << out;
  EXPECT_EQ(jsonQuery(out, "(d['keys'], d['usedBytes'], d['leakedBytes'], d['dirty'])"),
            "(1, " + std::to_string(u32(b, 8)) + ", 272, True)");
  EXPECT_EQ(jsonQuery(out, "d['freeBytes']"), std::to_string(8192 - u32(b, 8)));
  EXPECT_EQ(readBytes(path_), b) << "stats change nothing";
  ASSERT_EQ(check({"sid", "--file", path_, "stats"}, &out), 0) << out;
  EXPECT_NE(out.find("\nbytes in leaked blocks: 272\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\ndirty mark: set\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace ORX
