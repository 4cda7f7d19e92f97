// What the library stores, `orxlocal sid dump` prints and `sid load` restores exactly: a file
// written through the SID cache service with the odd cases (texts at the 127-character limit,
// a record of many texts, a hexadecimal authority, texts out of order, the seed record, SIDs that
// do not parse).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ORXLibLocal/ORXSIDCache.h"
#include "tools/ToolTestUtil.h"

namespace ORX {
namespace {

// "S-1-5-21-..." with sub-authorities added until the text is exactly `length` characters.
std::string sidOfLength(size_t length) {
  std::string text = "S-1-5-21";
  while (text.size() + 11 <= length) text += "-4000000000";
  const size_t left = length - text.size();  // 0 to 10: a last "-" and left-1 digits
  if (left >= 2) text += "-" + std::string(left - 1, '7');
  EXPECT_EQ(text.size(), length) << text;
  return text;
}

TEST(OrxlocalSidRoundTripTest, DumpThenLoadRestoresEveryRecordExactly) {
  test::TempDir dir;
  test::ScopedEnv agent("ORX_AGENT_DIR", dir.path() + "/agent/");
  const std::string original = dir.file("original");
  const std::string longest = sidOfLength(127);
  const std::string almost = sidOfLength(126);
  {
    ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(original);  // with the seed
    ASSERT_TRUE(cache);
    const auto add = [&](const std::string& key, const std::string& implied) {
      ASSERT_EQ(cache->cacheSID(ORXSID(key), ORXSID(implied)), 0) << key << " " << implied;
    };
    add(longest, almost);
    add(almost, longest);
    add("S-1-0x123456789abc-7", longest);  // an authority of 2^32 or more prints in hex
    // Out of text order: a record keeps its texts in the order they were added.
    add("S-1-5-21-3", "S-1-5-21-9");
    add("S-1-5-21-3", "S-1-5-21-10");
    add("S-1-5-21-3", "S-1-2-0");
    // Many texts in one record, and many records.
    for (int i = 0; i < 3000; ++i) add("S-1-5-21-1", "S-1-5-21-100-" + std::to_string(i));
    for (int i = 0; i < 500; ++i)
      add("S-1-5-21-200-" + std::to_string(i), "S-1-5-21-300-" + std::to_string(i % 7));
    ASSERT_EQ(cache->uncacheSID(ORXSID("S-1-5-21-300-3")), 0);  // records that lose a text
    // What does not parse is not stored: an empty key would make the dump impossible to load.
    EXPECT_NE(cache->cacheSID(ORXSID("not-a-sid"), ORXSID("S-1-5-21-1")), 0);
    EXPECT_NE(cache->cacheSID(ORXSID("S-1-5-21-1"), ORXSID("not-a-sid")), 0);
  }
  std::string dump, err;
  ASSERT_EQ(test::runTool({"sid", "--file", original, "dump"}, &dump, &err), 0) << err;
  EXPECT_NE(dump.find(longest + ": " + almost + "\n"), std::string::npos);
  EXPECT_NE(dump.find("S-1-0x123456789abc-7: " + longest + "\n"), std::string::npos);
  EXPECT_NE(dump.find("S-1-5-21-3: S-1-5-21-9 S-1-5-21-10 S-1-2-0\n"), std::string::npos);
  EXPECT_NE(dump.find("S-1-5-32-544: S-1-2-0\n"), std::string::npos);

  const std::string dumpFile = dir.file("dump");
  test::writeFile(dumpFile, dump);
  const std::string restored = dir.file("restored");
  std::string out;
  ASSERT_EQ(test::runTool({"sid", "--file", restored, "load", dumpFile, "--create"}, &out, &err), 0)
      << err;
  std::string again;
  ASSERT_EQ(test::runTool({"sid", "--file", restored, "dump"}, &again, &err), 0) << err;
  EXPECT_TRUE(again == dump) << "the restored file dumps differently";
  ASSERT_EQ(test::runTool({"sid", "check", restored}, &out, &err), 0) << err;

  // The restored file answers the library as the original did.
  ORXSIDCachePtr a = ORXSIDCachePrototype::createInstance(original);
  ORXSIDCachePtr b = ORXSIDCachePrototype::createInstance(restored);
  ASSERT_TRUE(a && b);
  for (const std::string& principal :
       {std::string("S-1-5-21-1"), longest, almost, std::string("S-1-5-21-200-10"),
        std::string("S-1-5-32-544")}) {
    ORXSIDHolder x{ORXSID(principal), {}}, y{ORXSID(principal), {}};
    ASSERT_EQ(a->resolveSIDs(x), 0);
    ASSERT_EQ(b->resolveSIDs(y), 0);
    EXPECT_EQ(x.m_groups, y.m_groups) << principal;
  }
}

}  // namespace
}  // namespace ORX
