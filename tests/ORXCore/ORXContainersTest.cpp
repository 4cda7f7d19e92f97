#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "ORXCore/ORXContainers.h"

namespace ORX {
namespace {

using Text = limited_length_string<128, char>;

// A field with guard bytes on both sides, to see that nothing is written past it.
struct Guarded {
  unsigned char before[16];
  Text text;
  unsigned char after[16];
};

std::unique_ptr<Guarded> guarded() {
  auto g = std::make_unique<Guarded>();
  std::memset(g->before, 0xa5, 16);
  std::memset(g->after, 0xa5, 16);
  return g;
}
bool guardsIntact(const Guarded& g) {
  for (int i = 0; i < 16; ++i) {
    if (g.before[i] != 0xa5 || g.after[i] != 0xa5) return false;
  }
  return true;
}
const unsigned char* bytesOf(const Text& t) {
  return reinterpret_cast<const unsigned char*>(&t);
}

TEST(LimitedLengthStringTest, ThreeStates) {
  Text unset;
  EXPECT_FALSE(unset.isSet());
  for (int i = 0; i < 128; ++i) EXPECT_EQ(bytesOf(unset)[i], 0);
  Text fromNull(static_cast<const char*>(nullptr));
  EXPECT_FALSE(fromNull.isSet());

  Text empty("");
  EXPECT_TRUE(empty.isSet());
  EXPECT_EQ(bytesOf(empty)[0], 0);
  EXPECT_EQ(bytesOf(empty)[1], 1);
  EXPECT_STREQ(empty.c_str(), "");

  Text text(std::string("S-1-5-18"));
  EXPECT_TRUE(text.isSet());
  EXPECT_STREQ(text.c_str(), "S-1-5-18");
  EXPECT_EQ(text.length(), 8u);
  EXPECT_EQ(static_cast<const void*>(text.c_str()), static_cast<const void*>(&text));

  text = nullptr;
  EXPECT_FALSE(text.isSet());
}

TEST(LimitedLengthStringTest, LongestTextEndsAtTheLastByte) {
  std::string longest(127, 'k');
  auto g = guarded();
  EXPECT_TRUE(g->text.assign(longest.c_str()));
  EXPECT_EQ(std::string(g->text.c_str()), longest);
  EXPECT_EQ(bytesOf(g->text)[127], 0);
  EXPECT_TRUE(guardsIntact(*g));
}

TEST(LimitedLengthStringTest, TextThatDoesNotFitIsRefusedWhole) {
  for (size_t length : {128u, 129u, 1000u}) {
    std::string tooLong(length, 'x');
    auto g = guarded();
    g->text = "S-1-5-18";
    EXPECT_FALSE(g->text.assign(tooLong.c_str())) << length;
    EXPECT_FALSE(g->text.isSet()) << "refused: unset, not cut short";
    for (int i = 0; i < 128; ++i) EXPECT_EQ(bytesOf(g->text)[i], 0);
    EXPECT_TRUE(guardsIntact(*g));

    g->text = "S-1-5-18";
    g->text = tooLong;  // the string form
    EXPECT_FALSE(g->text.isSet());
    EXPECT_TRUE(guardsIntact(*g));

    Text constructed(tooLong);
    EXPECT_FALSE(constructed.isSet());
    // An unset key never equals a stored (set) key, so a look-up with it finds nothing.
    EXPECT_FALSE(constructed == Text(std::string(127, 'x')));
  }
  EXPECT_TRUE(Text::fits(127));
  EXPECT_FALSE(Text::fits(128));
}

TEST(LimitedLengthStringTest, AssignmentKeepsBytesAfterTheNul) {
  Text t("abcdef");
  t = "xy";
  EXPECT_STREQ(t.c_str(), "xy");
  EXPECT_EQ(bytesOf(t)[3], 'd') << "bytes after the NUL are not cleared";
  t = "";
  EXPECT_EQ(bytesOf(t)[1], 1);
  EXPECT_EQ(bytesOf(t)[2], 0) << "the old NUL of \"xy\"";
  t = t.c_str();  // self-assignment through the text
  EXPECT_TRUE(t.isSet());
}

TEST(LimitedLengthStringTest, Order) {
  Text unset;
  struct Case {
    Text a;
    Text b;
    int sign;
  } cases[] = {
      {unset, unset, 0},
      {unset, Text(""), -1},
      {Text(""), unset, 1},
      {unset, Text("a"), -1},
      {Text(""), Text(""), 0},
      {Text(""), Text("a"), -1},
      {Text("a"), Text("b"), -1},
      {Text("ab"), Text("a"), 1},
      {Text("S-1-5-32-544"), Text("S-1-5-32-544"), 0},
      {Text("s-1-5-32-544"), Text("S-1-5-32-544"), 1},  // case-sensitive
      {Text("\xc3\xa9"), Text("z"), 1},                 // unsigned bytes
  };
  for (const Case& c : cases) {
    int r = Text::compare(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a.c_str() << " vs " << c.b.c_str();
    EXPECT_EQ(c.a < c.b, c.sign < 0);
    EXPECT_EQ(c.a == c.b, c.sign == 0);
  }
}

TEST(LimitedLengthStringTest, DamagedFieldsCompareWithinTheirBytes) {
  // Heap copies at the end of their allocations: AddressSanitizer sees any read past them.
  auto a = std::make_unique<Text>();
  auto b = std::make_unique<Text>();
  std::memset(static_cast<void*>(a.get()), 'q', 128);
  std::memset(static_cast<void*>(b.get()), 'q', 128);
  EXPECT_TRUE(*a == *b);
  EXPECT_EQ(a->length(), 127u);
}

// The word-at-a-time comparison against strncmp on fields that share prefixes of every length,
// end at every place, hold bytes above 0x7f and keep garbage after the NUL, or have no NUL; and
// the hash that goes with it.
TEST(LimitedLengthStringTest, OrderAgreesWithStrncmpOnRawFields) {
  std::mt19937 rng(7);
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  int differingEqualPairs = 0;
  for (int round = 0; round < 20000; ++round) {
    unsigned char a[128], b[128];
    for (int i = 0; i < 128; ++i) a[i] = static_cast<unsigned char>(rng() % 4 == 0 ? rng() : 'S');
    std::memcpy(b, a, sizeof b);
    const int prefix = static_cast<int>(rng() % 129);
    for (int i = prefix; i < 128; ++i)
      if (rng() % 3 == 0) b[i] = static_cast<unsigned char>(rng());
    if (rng() % 2) a[rng() % 128] = 0;
    if (rng() % 2) b[rng() % 128] = 0;
    a[0] = a[0] == 0 ? 'S' : a[0];  // set values: the unset states are the cases above
    b[0] = b[0] == 0 ? 'S' : b[0];
    Text x, y;
    std::memcpy(static_cast<void*>(&x), a, 128);
    std::memcpy(static_cast<void*>(&y), b, 128);
    const int expected =
        sign(std::strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b), 128));
    ASSERT_EQ(sign(Text::compare(x, y)), expected) << "round " << round;
    ASSERT_EQ(sign(Text::compare(y, x)), -expected) << "round " << round;
    // Keys that compare equal hash alike, whatever follows their NUL.
    if (expected == 0) {
      ASSERT_EQ(x.hash(), y.hash()) << "round " << round;
      differingEqualPairs += std::memcmp(a, b, 128) != 0;
    }
  }
  EXPECT_GT(differingEqualPairs, 100) << "too few equal fields with other bytes after the NUL";
}

TEST(LimitedLengthStringTest, OtherCapacities) {
  using Type = limited_length_string<16>;
  static_assert(sizeof(Type) == 16);
  Type t(std::string(15, 't'));
  EXPECT_TRUE(t.isSet());
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&t)[15], 0);
  EXPECT_FALSE(Type(std::string(16, 't')).isSet());
  EXPECT_TRUE(Type("Host") < Type("VM"));
}

}  // namespace
}  // namespace ORX
