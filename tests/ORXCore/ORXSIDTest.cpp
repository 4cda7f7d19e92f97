#include <gtest/gtest.h>

#include <set>

#include "ORXCore/ORXSID.h"

namespace ORX {
namespace {

TEST(ORXSIDTest, ParsesAndPrintsStandardForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"S-1-5-32-544", "S-1-5-32-544"},
      {"S-1-2-0", "S-1-2-0"},
      {"s-1-5-21-1004336348-1177238915-682003330-512",
       "S-1-5-21-1004336348-1177238915-682003330-512"},
      {"S-1-0x000000000005-18", "S-1-5-18"},
      {"S-1-0x123456789abc-1", "S-1-0x123456789abc-1"},
      {"S-1-22-1-4294967295", "S-1-22-1-4294967295"},
      {"S-1-5-00000000000000000018", "S-1-5-18"},  // 20 digits, the most a field may have
  };
  for (const Case& c : cases) {
    ORXSID sid;
    ASSERT_TRUE(sid.fromString(c.in)) << c.in;
    EXPECT_EQ(sid.toString(), c.out);
    EXPECT_EQ(ORXSID(c.out).toString(), c.out);
  }
}

TEST(ORXSIDTest, RefusesMalformedTexts) {
  for (const char* bad :
       {"", "S", "S-", "S-1", "S-1-5", "X-1-5-18", "S-2-5-18", "S-1--18", "S-1-5-18-", "S-1-5-a",
        "S-1-5-4294967296", "S-1-281474976710656-1", "S-1-5- 18", "S-1-5-+18",
        "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "S-1-5-000000000000000000018",
        "S-1-5-18446744073709551616", "S-1-5-18--1"}) {
    ORXSID sid("S-1-1-0");
    EXPECT_FALSE(sid.fromString(bad)) << bad;
    EXPECT_EQ(sid.toString(), "S-1-1-0") << "a refused text changes nothing";
    EXPECT_FALSE(ORXSID(bad).isValid()) << bad;
  }
  EXPECT_EQ(ORXSID().toString(), "");
}

TEST(ORXSIDTest, StrictOrderAndWellKnown) {
  EXPECT_EQ(ORXSID::createWellKnownSID(2).toString(), "S-1-2-0");
  EXPECT_FALSE(ORXSID::createWellKnownSID(999).isValid());
  std::set<ORXSID> set{ORXSID("S-1-5-32-544"), ORXSID("S-1-5-32"), ORXSID("S-1-2-0"),
                       ORXSID("S-1-5-32-544"), ORXSID("S-1-5-4")};
  std::vector<std::string> order;
  for (const ORXSID& s : set) order.push_back(s.toString());
  EXPECT_EQ(order, (std::vector<std::string>{"S-1-2-0", "S-1-5-4", "S-1-5-32", "S-1-5-32-544"}));
}

}  // namespace
}  // namespace ORX
