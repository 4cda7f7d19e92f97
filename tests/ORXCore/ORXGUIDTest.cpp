/*
 * Exercises the ids of ORXCore through their text form. A fresh ORXGUID is written out, parsed
 * back as an ORXEID and written again, malformed text must parse to an invalid id, and a std::set
 * shows that the comparator orders and deduplicates ids. Each test builds its own values, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "ORXCore/ORXGUID.h"

namespace ORX {
namespace {

TEST(ORXGUIDTest, NewValuesAreValidDistinctAndRoundTrip) {
  ORXGUID a, b;
  EXPECT_TRUE(a.isValid());
  EXPECT_FALSE(a == b);
  std::string text = a.toString();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text, ORXEID::parse(text).toString());
  // Upper-case digits are accepted but written back in lower case, so texts differing only in case
  // give one id.
  EXPECT_EQ(ORXEID::parse("0123ABCD-0000-0000-0000-00000000000f").toString(),
            "0123abcd-0000-0000-0000-00000000000f");
}

TEST(ORXGUIDTest, InvalidAndMalformed) {
  EXPECT_FALSE(ORXEID().isValid());
  EXPECT_FALSE(ORXEID::EID_INVALID.isValid());
  EXPECT_EQ(ORXEID().toString(), "00000000-0000-0000-0000-000000000000");
  // The third text has 35 characters, one digit short; the last has the full 36 but ends in 'g',
  // which is no hex digit.
  for (const char* bad : {"", "x", "0123abcd-0000-0000-0000-00000000000", "../etc/passwd",
                          "0123abcd-0000-0000-0000-00000000000g"}) {
    EXPECT_FALSE(ORXEID::parse(bad).isValid()) << bad;
  }
}

TEST(ORXGUIDTest, SetsOrderByComparator) {
  std::set<ORXEID, ORXEnvIDComparator> set;
  ORXEID a = ORXEID::parse("00000000-0000-0000-0000-000000000002");
  ORXEID b = ORXEID::parse("00000000-0000-0000-0000-000000000001");
  set.insert(a);
  set.insert(b);
  set.insert(a);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_TRUE(*set.begin() == b);
}

}  // namespace
}  // namespace ORX

namespace ORX {
namespace {

// New GUIDs are random ones of RFC 4122 (version 4, variant 10), distinct, in the usual text.
TEST(ORXGUIDRandomTest, NewGUIDsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = ORXGUID().toString();
    ASSERT_EQ(text.size(), 36u);
    // Index 14 (8 + 1 + 4 + 1) starts the third group and holds the version; index 19 starts the
    // fourth, where top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_TRUE(ORXEID::parse(text).isValid()) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace ORX
