#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ORXCore/ORXContainers.h"
#include "ORXCore/internal/ORXIndexHints.h"

namespace ORX {
namespace {

using Text = limited_length_string<128, char>;
struct Entry {
  Text key;
  int value;
};
using Hints = ORXIndexHints<Entry>;

std::vector<Entry> sortedEntries(int n, int offset = 0) {
  std::vector<Entry> entries;
  for (int i = 0; i < n; ++i)
    entries.push_back({Text("S-1-5-21-" + std::to_string(100000 + offset + i)), i});
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return entries;
}

// Misses until the table is made from the array (count / 8 + 16 of them).
void teach(Hints& hints, const std::vector<Entry>& entries) {
  const auto count = static_cast<uint32_t>(entries.size());
  for (uint32_t i = 0; i < count / 8 + 16; ++i) hints.missed(entries.data(), count);
}

const Entry* find(const Hints& hints, const std::vector<Entry>& entries, const Text& key) {
  return hints.find(entries.data(), static_cast<uint32_t>(entries.size()), key, key.hash());
}

TEST(ORXIndexHintsTest, LeadsToEveryEntryOnceMadeAndOnlyForItsArray) {
  std::vector<Entry> entries = sortedEntries(2000);
  Hints hints;
  EXPECT_EQ(find(hints, entries, entries[5].key), nullptr) << "nothing known before it is made";
  teach(hints, entries);
  for (const Entry& e : entries) ASSERT_EQ(find(hints, entries, e.key), &e) << e.key.c_str();
  EXPECT_EQ(find(hints, entries, Text("S-1-5-21-99")), nullptr);

  const std::vector<Entry> other = entries;  // same keys, another array
  EXPECT_EQ(find(hints, other, other[5].key), nullptr);
}

// After inserts and removals move entries, and after keys were torn, a hint leads to the right
// entry or to none: never to an entry with another key.
TEST(ORXIndexHintsTest, AnArrayChangedSinceNeverGetsAWrongEntry) {
  std::vector<Entry> entries = sortedEntries(3000);
  const std::vector<Entry> before = entries;
  Hints hints;
  teach(hints, entries);
  std::mt19937 random(3);
  entries.reserve(entries.size() + 100);  // the array stays where it is
  const Entry* const at = entries.data();
  for (int round = 0; round < 50; ++round) {
    entries.insert(entries.begin() + random() % entries.size(),
                   {Text("S-1-5-21-9" + std::to_string(round)), -1});
    entries.erase(entries.begin() + random() % entries.size());
  }
  entries[10].key = "S-1-5-21-torn";
  ASSERT_EQ(entries.data(), at);
  int hinted = 0;
  for (const Entry& e : before) {
    const Entry* found = find(hints, entries, e.key);
    if (found == nullptr) continue;
    ++hinted;
    ASSERT_TRUE(found->key == e.key) << e.key.c_str() << " led to " << found->key.c_str();
  }
  EXPECT_GT(hinted, 0) << "the entries before the first change stayed where they were";
  EXPECT_LT(hinted, 3000);

  // A table made again from a shorter array never leads past its end.
  entries.resize(600);
  teach(hints, entries);
  for (const Entry& e : before) {
    const Entry* found = hints.find(entries.data(), 600, e.key, e.key.hash());
    if (found != nullptr) {
      ASSERT_LT(found - entries.data(), 600);
    }
  }
}

TEST(ORXIndexHintsTest, SmallAndHugeArraysAreLeftToTheBinarySearch) {
  std::vector<Entry> small = sortedEntries(Hints::kMinEntries - 1);
  Hints hints;
  teach(hints, small);
  EXPECT_EQ(find(hints, small, small[0].key), nullptr);
  // Over the limit: the table is dropped rather than made (the entries are never read).
  for (int i = 0; i < 40000; ++i) hints.missed(small.data(), Hints::kMaxEntries + 1);
  EXPECT_EQ(find(hints, small, small[0].key), nullptr);
}

}  // namespace
}  // namespace ORX
