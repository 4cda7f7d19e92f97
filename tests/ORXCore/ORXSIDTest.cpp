/*
 * Checks the text form of ORXSID: which strings parse, how a parsed value prints, and how values
 * sort. A table of accepted spellings and a list of refused ones fix the grammar, then random last
 * fields are held against a simple model of the same rule. Parsing goes through fromString(),
 * which reports success, and through the constructor, which leaves an invalid object on bad text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>

#include "ORXCore/ORXSID.h"

namespace ORX {
namespace {

TEST(ORXSIDTest, ParsesAndPrintsStandardForm) {
  // Authorities up to 4294967295 print in decimal, larger ones as 0x and 12 lower-case hex digits,
  // so 4294967296 becomes 0x000100000000.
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
      {"S-01-5-18", "S-1-5-18"},
      {"S-1-05-18", "S-1-5-18"},
      {"S-1-5-0-018", "S-1-5-0-18"},
      {"S-1-0-0", "S-1-0-0"},
      {"S-1-0x0000ffffffff-1", "S-1-4294967295-1"},
      {"S-1-0X123456789abc-1", "S-1-0x123456789abc-1"},
      {"S-1-0x123456789ABC-1", "S-1-0x123456789abc-1"},
      {"S-1-0x0123456789abc-1", "S-1-0x123456789abc-1"},
      {"S-1-4294967295-1", "S-1-4294967295-1"},      // the largest authority printed in decimal
      {"S-1-4294967296-1", "S-1-0x000100000000-1"},  // the smallest printed in hex
      {"S-1-00000000000000000005-1", "S-1-5-1"},
  };
  for (const Case& c : cases) {
    ORXSID sid;
    bool standard = false;
    ASSERT_TRUE(sid.fromString(c.in, &standard)) << c.in;
    EXPECT_EQ(sid.toString(), c.out);
    // Leading zeros, a small s or an upper-case 0X still parse, but the flag is then false because
    // the text differs from what toString() gives.
    EXPECT_EQ(standard, std::string(c.in) == c.out) << c.in;
    EXPECT_EQ(ORXSID(c.out).toString(), c.out);
  }
}

TEST(ORXSIDTest, RefusesMalformedTexts) {
  // Among the limits: 4294967296 is 2^32, 281474976710656 is 2^48, the long list has 16
  // sub-authorities, and 18446744073709551616 is 2^64, which a wrapping 64-bit sum would take for
  // 0.
  for (const char* bad :
       {"", "S", "S-", "S-1", "S-1-5", "X-1-5-18", "S-2-5-18", "S-1--18", "S-1-5-18-", "S-1-5-a",
        "S-1-5-4294967296", "S-1-281474976710656-1", "S-1-5- 18", "S-1-5-+18",
        "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "S-1-5-000000000000000000018",
        "S-1-5-18446744073709551616", "S-1-5-18--1"}) {
    // Starts from a valid value, so a parse that stored a part before it failed would show.
    ORXSID sid("S-1-1-0");
    EXPECT_FALSE(sid.fromString(bad)) << bad;
    EXPECT_EQ(sid.toString(), "S-1-1-0") << "a refused text changes nothing";
    EXPECT_FALSE(ORXSID(bad).isValid()) << bad;
  }
  EXPECT_EQ(ORXSID().toString(), "");
}

// Random sub-authority fields (0 to 22 digits, leading zeros, values about 2^32, stray bytes)
// against a plain digit-by-digit reading of the same field.
TEST(ORXSIDTest, SubAuthoritiesParseAsTheirDigitsSay) {
  std::mt19937_64 random(7);
  const char stray[] = {'a', ' ', '/', ':', '\x80', '\0'};
  for (int round = 0; round < 20000; ++round) {
    std::string field(random() % 23, '0');
    for (char& c : field) c = static_cast<char>('0' + random() % 10);
    if (random() % 4 == 0 && !field.empty()) field.replace(0, field.size() / 2, field.size() / 2, '0');
    // 4294967290 to 4294967301: the first six values fit 32 bits, the other six do not.
    if (random() % 4 == 0) field = std::to_string(4294967290ull + random() % 12);
    if (random() % 8 == 0) field.insert(random() % (field.size() + 1), 1, stray[random() % 6]);
    const std::string text = "S-1-5-" + field;

    bool valid = !field.empty() && field.size() <= 20;
    uint64_t value = 0;
    for (char c : field) {
      valid = valid && c >= '0' && c <= '9';
      // Once valid is false the sum stops, so value stays below 10 * 2^32 and cannot overflow 64
      // bits.
      if (valid) value = value * 10 + static_cast<uint64_t>(c - '0');
      valid = valid && value <= UINT32_MAX;
    }
    ORXSID sid;
    ASSERT_EQ(sid.fromString(text), valid) << text;
    if (valid) {
      EXPECT_EQ(sid.toString(), "S-1-5-" + std::to_string(value)) << text;
    }
  }
}

TEST(ORXSIDTest, StrictOrderAndWellKnown) {
  EXPECT_EQ(ORXSID::createWellKnownSID(2).toString(), "S-1-2-0");
  EXPECT_FALSE(ORXSID::createWellKnownSID(999).isValid());
  // Sub-authorities compare as numbers, so 4 comes before 32; a prefix comes before the longer
  // SID, and the repeated entry is stored once.
  std::set<ORXSID> set{ORXSID("S-1-5-32-544"), ORXSID("S-1-5-32"), ORXSID("S-1-2-0"),
                       ORXSID("S-1-5-32-544"), ORXSID("S-1-5-4")};
  std::vector<std::string> order;
  for (const ORXSID& s : set) order.push_back(s.toString());
  EXPECT_EQ(order, (std::vector<std::string>{"S-1-2-0", "S-1-5-4", "S-1-5-32", "S-1-5-32-544"}));
}

}  // namespace
}  // namespace ORX
