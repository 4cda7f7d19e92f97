/*
 * Tests checkSharedMemoryHeap(), which walks the raw bytes of a heap region and returns its blocks
 * and a list of problems. A small known layout is written into a region, then read back sound,
 * damaged in one chosen place, or damaged at random. Offsets in the tests are bytes from the
 * region's start and follow from that layout: blocks start at 56 and a unit is 8 bytes, the 8-byte
 * block header included.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "ORXCore/internal/ORXSharedMemoryCheck.h"
#include "support/ORXHeapTestUtil.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using test::BlockSpec;
using test::Region;

// Free at 56 (4 units), allocated at 88 (3), free at 112 (5), allocated at 152 (2), free at 168
// (6).
const std::vector<BlockSpec> kBlocks = {{4, true}, {3, false}, {5, true}, {2, false}, {6, true}};

TEST(ORXSharedMemoryCheckTest, SoundHeapHasNoProblemsAndListsItsBlocks) {
  Region region(4096);
  test::layOut(region, kBlocks);
  ORXHeapReport report = checkSharedMemoryHeap(region.base(), region.size());
  EXPECT_EQ(test::joined(report.problems), "");
  ASSERT_EQ(report.blocks.size(), 5u);
  EXPECT_EQ(report.blocks[1].offset, 88u);
  EXPECT_FALSE(report.blocks[1].free);
  EXPECT_TRUE(report.blocks[2].free);
  // The block at 88 has 3 units, 24 bytes; its header takes 8, so the payload starts at 96 and
  // holds 16 bytes.
  EXPECT_NE(report.allocatedAt(96), nullptr);
  EXPECT_EQ(report.allocatedAt(120), nullptr) << "a free block's payload is not live";
  EXPECT_EQ(report.allocatedAt(100), nullptr) << "not a payload start";
  EXPECT_TRUE(report.holdsPayload(96, 16));
  EXPECT_FALSE(report.holdsPayload(96, 17));
}

// Each case damages a sound heap in one way; the report names it.
TEST(ORXSharedMemoryCheckTest, EachKindOfDamageIsReported) {
  // Words patched here: 0 is the head's link, 4 its units, 8 m_used, 12 m_total, 16 m_begin; a
  // block has its link at +0 and its units at +4. Links are relative to their own place, so 4000
  // written at 56 means 4056, and the value 1 means null.
  struct Case {
    const char* name;
    std::function<void(Region&)> damage;
    const char* expected;
  } cases[] = {
      {"HeadUnitsNotOneIsReported", [](Region& r) { r.put32(4, 2); }, "head has 2 units"},
      {"BeginBelowHeaderIsReported", [](Region& r) { r.put32(16, 16); }, "m_begin 16"},
      {"UnalignedBeginIsReported", [](Region& r) { r.put32(16, 60); }, "m_begin 60"},
      {"TotalPastRegionIsReported", [](Region& r) { r.put32(12, 8192); }, "exceeds the region"},
      {"UnalignedTotalIsReported", [](Region& r) { r.put32(12, 212); }, "not a multiple of 8"},
      {"ZeroUnitBlockIsReported", [](Region& r) { r.put32(88 + 4, 0); }, "block at 88 has 0 units"},
      {"BlockPastTotalIsReported", [](Region& r) { r.put32(168 + 4, 7); }, "runs past m_total"},
      {"ShortBlockBreaksTheTiling", [](Region& r) { r.put32(88 + 4, 2); },
       "block at 104 has 0 units"},
      {"LinkOutsideBlocksIsReported", [](Region& r) { r.put32(56, 4000); }, "outside the blocks"},
      {"LinkToHeaderAreaIsReported", [](Region& r) { r.put32(0, 24); }, "outside the blocks"},
      {"LinkIntoABlockIsReported", [](Region& r) { r.put32(0, 64); }, "not the start of a block"},
      {"NullLinkIsReported", [](Region& r) { r.put32(112, 1); }, "link at 112 is null"},
      {"CycleIsReported", [](Region& r) { r.put32(112, static_cast<uint32_t>(-56)); },
       "does not ascend"},
      {"SelfLinkIsReported", [](Region& r) { r.put32(112, 0); }, "does not ascend"},
      {"AllocatedBlockOnTheListIsAdjacent",
       [](Region& r) {
         // 56 + 32 = 88 and 88 + 24 = 112: the links ascend and hit block starts, so the link
         // checks pass and adjacency has to give the damage away.
         r.put32(56, 32);
         r.put32(88, 24);
       },
       "free blocks at 56 and 88 are adjacent"},
      {"WrongUsedIsReported", [](Region& r) { r.put32(8, 100); }, "m_used is 100"},
      {"SkippedFreeBlockShowsInUsed", [](Region& r) { r.put32(56, 112); }, "m_used is"},
  };
  for (const Case& c : cases) {
    Region region(4096);
    test::layOut(region, kBlocks);
    // 56 + 20 units * 8 = 216; the offsets in the cases hold for this layout only.
    ASSERT_EQ(region.u32(12), 216u);
    c.damage(region);
    ORXHeapReport report = checkSharedMemoryHeap(region.base(), region.size());
    // A search, not a comparison, because one damaged word may cause further problems in the
    // report.
    EXPECT_NE(test::joined(report.problems).find(c.expected), std::string::npos)
        << c.name << " gave: " << test::joined(report.problems);
  }
}

TEST(ORXSharedMemoryCheckTest, TinyRegionIsReported) {
  Region region(16);
  ORXHeapReport report = checkSharedMemoryHeap(region.base(), 16);
  EXPECT_NE(test::joined(report.problems).find("smaller than the 20-byte heap header"),
            std::string::npos);
}

// Random damage never makes the checker read outside the region (the buffer is exactly the
// region, so AddressSanitizer sees any stray read) and it always ends.
TEST(ORXSharedMemoryCheckTest, RandomDamageNeverReadsOutsideTheRegion) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    // 216, 224 or 232 bytes: the buffer may be larger than the m_total of 216, with zeros behind
    // the heap.
    std::vector<unsigned char> bytes(216 + rng() % 3 * 8);
    Region region(216);
    test::layOut(region, kBlocks);
    std::memcpy(bytes.data(), region.base(), 216);
    for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
      bytes[rng() % bytes.size()] = static_cast<unsigned char>(rng());
    }
    // The report is not judged, since a random byte may land in a payload or equal the old one and
    // leave the heap sound.
    ORXHeapReport report = checkSharedMemoryHeap(bytes.data(), bytes.size());
    (void)report;
  }
}

}  // namespace
}  // namespace ORX
