/*
 * Tests ORXSharedMemoryManager, a heap that lives inside the region it manages, and its
 * self-relative pointer type. Free blocks form a ring through the head at offset 0, in ascending
 * address order, and links are stored as distances so that the region can move. Most tests lay out
 * known blocks, make one call and compare offsets and unit counts, then let
 * checkSharedMemoryHeap() judge the whole structure. A long random run compares the heap with a
 * model, and the last tests damage the bookkeeping: allocate() and deallocate() abort on it, while
 * tryAllocate() and tryDeallocate() report it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include "ORXCore/internal/ORXSharedMemoryCheck.h"
#include "ORXCore/internal/ORXSharedMemoryManager.h"
#include "support/ORXHeapTestUtil.h"

namespace ORX {
namespace {

using test::BlockSpec;
using test::Region;
using Ptr = ORXSharedMemoryManager::pointer_type<uint64_t>;

// Gives one problem per line and an empty string for a sound heap, so that a failed comparison
// prints what is wrong.
std::string problemsOf(Region& region) {
  std::string all;
  for (const std::string& p : checkSharedMemoryHeap(region.base(), region.size()).problems) {
    all += p + "\n";
  }
  return all;
}

TEST(ORXPointerTypeTest, StoresTargetRelativeToItself) {
  struct Pair {
    Ptr a;
    Ptr b;
  };
  alignas(8) uint64_t words[4] = {};
  Pair pair;
  // Null needs a value of its own: 0 already means a pointer to itself, and 1 cannot be the
  // distance between two aligned words.
  EXPECT_EQ(pair.a.offset(), 1) << "default is null";
  EXPECT_EQ(pair.a.get(), nullptr);
  EXPECT_FALSE(pair.a);

  Ptr* self = reinterpret_cast<Ptr*>(&words[0]);
  new (self) Ptr();
  *self = reinterpret_cast<uint64_t*>(&words[0]);
  EXPECT_EQ(self->offset(), 0) << "a word that points to itself stores 0";
  EXPECT_EQ(self->get(), &words[0]);

  Ptr* low = reinterpret_cast<Ptr*>(&words[1]);
  // The words are 8 bytes apart, so from words[1] to words[3] is 16, and from words[2] only 8.
  new (low) Ptr(&words[3]);
  EXPECT_EQ(low->offset(), 16);
  // A copy re-relativises: the raw word differs, the target does not.
  Ptr* high = reinterpret_cast<Ptr*>(&words[2]);
  new (high) Ptr(*low);
  EXPECT_EQ(high->offset(), 8);
  EXPECT_EQ(high->get(), &words[3]);
  *high = nullptr;
  EXPECT_EQ(high->offset(), 1);
}

TEST(ORXSharedMemoryManagerTest, FreshRegionIsOneFreeBlock) {
  Region region(4096);
  ORXSharedMemoryManager* heap = region.format(53);
  EXPECT_EQ(heap->begin(), 56u);
  // An empty heap does not count from 0: m_used includes the 56 bytes before the first block.
  EXPECT_EQ(heap->used(), 56u);
  EXPECT_EQ(heap->total(), 4096u);
  // Header bytes: next = 56 (the block), units 1, m_used 56, m_total 4096, m_begin 56.
  std::vector<unsigned char> header = {56, 0, 0, 0,  1, 0, 0,  0, 56, 0,
                                       0,  0, 0, 16, 0, 0, 56, 0, 0,  0};
  EXPECT_EQ(region.bytes(0, 20), header);
  // (4096 - 56) / 8 = 505 units.
  EXPECT_EQ(region.u32(56 + 4), 505u);
  EXPECT_EQ(region.i32(56), -56) << "the only free block links back to the head";
  EXPECT_EQ(problemsOf(region), "");
}

TEST(ORXSharedMemoryManagerTest, FortyUnitBlockIsTakenAtOnceAndCarvedFromTheTop) {
  Region region(4096);
  std::vector<BlockSpec> blocks = {{40, true}};
  ORXSharedMemoryManager* heap = test::layOut(region, blocks);
  uint32_t usedBefore = heap->used();
  void* p = heap->allocate(240);  // need = 31; 40 / 4 = 10 >= 9
  ASSERT_NE(p, nullptr);
  // The upper 31 units are handed out: the block starts at 56 + 72 = 128 and its payload at 136.
  // Cutting from the top leaves the free block's start, and so the link to it, as it was.
  EXPECT_EQ(region.offsetOf(p), 56u + 9 * 8 + 8);
  EXPECT_EQ(region.u32(56 + 4), 9u) << "the free block keeps its place, shortened";
  EXPECT_EQ(region.u32(56 + 9 * 8 + 4), 31u);
  EXPECT_EQ(region.i32(0), 56) << "the head's link is untouched";
  EXPECT_EQ(heap->used(), usedBefore + 31 * 8);
  EXPECT_EQ(problemsOf(region), "");
}

TEST(ORXSharedMemoryManagerTest, QuickTakeStopsAtTheFirstBlockThatWastesAQuarter) {
  // Free 10, 6, 7 and need 5: 10 fails (2.5 < 5), 6 passes (1.5 >= 1) and is taken whole.
  Region region(4096);
  std::vector<BlockSpec> blocks = {{10, true}, {2, false}, {6, true}, {2, false}, {7, true}};
  ORXSharedMemoryManager* heap = test::layOut(region, blocks);
  uint32_t usedBefore = heap->used();
  // 32 bytes are 4 units plus 1 for the block header. The walk goes up by address, and a block is
  // taken at once when a quarter of its units covers what would be left over.
  void* p = heap->allocate(32);
  ASSERT_NE(p, nullptr);
  uint32_t six = test::blockOffset(blocks, 2);
  uint32_t seven = test::blockOffset(blocks, 4);
  EXPECT_EQ(region.offsetOf(p), six + 8);
  EXPECT_EQ(region.u32(six + 4), 6u);
  // The one spare unit would hold a header and no payload, so it stays with the allocated block
  // and counts as used.
  EXPECT_EQ(heap->used(), usedBefore + 6 * 8) << "a block of need + 1 units goes whole";
  // Adding a link to its own offset gives the target: 56 + 160 = 216, where the 7 starts.
  EXPECT_EQ(56 + region.i32(56), static_cast<int32_t>(seven)) << "the 6 is unlinked";
  EXPECT_EQ(problemsOf(region), "");
}

TEST(ORXSharedMemoryManagerTest, BestFitSplitsTheSmallestBlockThatFits) {
  // Free 20 and 12, need 6: neither passes the quick take; the 12 is split, 6 units stay free.
  Region region(4096);
  std::vector<BlockSpec> blocks = {{20, true}, {2, false}, {12, true}};
  ORXSharedMemoryManager* heap = test::layOut(region, blocks);
  // Need is 5 + 1 = 6. The 20 would leave 14 against a quarter of 5, the 12 would leave 6 against
  // 3, so the whole list is walked and the smallest fit wins.
  void* p = heap->allocate(40);
  ASSERT_NE(p, nullptr);
  uint32_t twelve = test::blockOffset(blocks, 2);
  EXPECT_EQ(region.offsetOf(p), twelve + 48 + 8);
  EXPECT_EQ(region.u32(twelve + 4), 6u);
  EXPECT_EQ(region.u32(twelve + 48 + 4), 6u);
  EXPECT_EQ(region.u32(56 + 4), 20u);
  EXPECT_EQ(problemsOf(region), "");
}

TEST(ORXSharedMemoryManagerTest, EqualSizesPickTheLowestAddress) {
  Region region(4096);
  std::vector<BlockSpec> blocks = {{12, true}, {2, false}, {12, true}};
  ORXSharedMemoryManager* heap = test::layOut(region, blocks);
  // Both blocks would leave 6 units, so size cannot decide. The walk meets the lower one first,
  // and an equal block later must not replace it.
  void* p = heap->allocate(40);
  EXPECT_EQ(region.offsetOf(p), 56u + 48 + 8);
}

TEST(ORXSharedMemoryManagerTest, SmallAndRefusedRequests) {
  Region region(4096);
  ORXSharedMemoryManager* heap = region.format();
  EXPECT_EQ(heap->allocate(0), nullptr);
  uint32_t used = heap->used();
  void* p = heap->allocate(1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(heap->used(), used + 16) << "1 byte takes 2 units";
  // The unit count is the word 4 bytes below the payload.
  EXPECT_EQ(region.u32(region.offsetOf(p) - 4), 2u);
  heap->deallocate(p);

  // More than the free bytes minus 8 is refused without walking the list: a damaged link is
  // not reached.
  uint32_t freeBytes = heap->freeBytes();
  // 4040 bytes are free and one header takes 8, so 4032 is the largest possible payload and 4033
  // is asked for. Following this link would abort the process, so a plain null shows that the list
  // was not touched.
  region.put32(0, 0x7ffffff0);
  EXPECT_EQ(heap->allocate(freeBytes - 7), nullptr);
}

TEST(ORXSharedMemoryManagerTest, NoFittingBlockGivesNull) {
  Region region(4096);
  std::vector<BlockSpec> blocks = {{4, true}, {2, false}, {4, true}};
  ORXSharedMemoryManager* heap = test::layOut(region, blocks);
  // Need is 6 units. The 64 free bytes let the request past the early refusal, so the null comes
  // from the walk.
  EXPECT_EQ(heap->allocate(40), nullptr) << "8 units are free, but not in one block";
  EXPECT_EQ(problemsOf(region), "");
}

TEST(ORXSharedMemoryManagerTest, FreeingBetweenTwoFreeNeighboursMergesAllThree) {
  Region region(4096);
  std::vector<BlockSpec> blocks = {{2, false}, {4, true}, {3, false}, {5, true}, {2, false}};
  ORXSharedMemoryManager* heap = test::layOut(region, blocks);
  uint32_t middle = test::blockOffset(blocks, 2);
  heap->deallocate(region.base() + middle + 8);
  uint32_t four = test::blockOffset(blocks, 1);
  // 4 + 3 + 5 = 12: the lowest block absorbs the freed one and the one above it, and both later
  // headers become plain payload.
  EXPECT_EQ(region.u32(four + 4), 12u);
  EXPECT_EQ(region.i32(0), static_cast<int32_t>(four));
  // The sum is unsigned and wraps: 72 plus a link of -72 gives 0, the head's offset.
  EXPECT_EQ(four + region.i32(four), 0u) << "one free block left, linked back to the head";
  EXPECT_EQ(problemsOf(region), "");
}

TEST(ORXSharedMemoryManagerTest, FreeingBelowEveryFreeBlockLinksAfterTheHead) {
  Region region(4096);
  std::vector<BlockSpec> blocks = {{3, false}, {2, false}, {5, true}};
  ORXSharedMemoryManager* heap = test::layOut(region, blocks);
  heap->deallocate(region.base() + 56 + 8);
  EXPECT_EQ(region.i32(0), 56);
  // The block at 80 is still allocated and separates 56 from the free block at 96, so nothing
  // merges and a link of 40 joins the two.
  EXPECT_EQ(56 + region.i32(56), test::blockOffset(blocks, 2));
  EXPECT_EQ(problemsOf(region), "");
}

TEST(ORXSharedMemoryManagerTest, FreeingTheOnlyBlockRestoresTheFreshRegion) {
  Region fresh(4096);
  fresh.format();
  Region region(4096);
  ORXSharedMemoryManager* heap = region.format();
  void* p = heap->allocate(1000);
  ASSERT_NE(p, nullptr);
  heap->deallocate(p);
  // The payload keeps what it held; the bookkeeping is as new.
  EXPECT_EQ(region.bytes(0, 64), fresh.bytes(0, 64));
  EXPECT_EQ(problemsOf(region), "");
}

TEST(ORXSharedMemoryManagerTest, ResizeGrowsAtTheEndOnly) {
  {
    Region region(8192);
    // The heap is told of half the buffer only, so it can grow later without moving.
    ORXSharedMemoryManager* heap = new (region.base()) ORXSharedMemoryManager(4096, 53);
    std::vector<unsigned char> before = region.bytes(0, 8192);
    heap->resize(4096);
    heap->resize(1000);
    EXPECT_EQ(region.bytes(0, 8192), before) << "the current or a smaller size changes nothing";
    heap->resize(8192);
    EXPECT_EQ(heap->total(), 8192u);
    // 4096 more bytes are 512 units. They join the last block because it is free; a separate block
    // would leave two free neighbours.
    EXPECT_EQ(region.u32(56 + 4), 505u + 512u) << "a free last block grows";
    EXPECT_EQ(problemsOf(region), "");
  }
  {
    // A fully used region gains one free block of one page.
    Region region(8192);
    std::vector<BlockSpec> blocks = {{200, false}, {305, false}};
    ORXSharedMemoryManager* heap = test::layOut(region, blocks);
    // 56 + 505 * 8 = 4096: the blocks fill the region, so the head has no free block to link to
    // before the growth.
    ASSERT_EQ(heap->total(), 4096u);
    uint32_t used = heap->used();
    heap->resize(8192);
    EXPECT_EQ(heap->used(), used);
    EXPECT_EQ(region.i32(0), 4096);
    EXPECT_EQ(region.u32(4096 + 4), 512u);
    EXPECT_EQ(4096 + region.i32(4096), 0u);
    EXPECT_EQ(problemsOf(region), "");
  }
}

// Random allocate / free / resize steps against a model of the live blocks, with the structure
// checked after every step. Growth copies the region to a new buffer at another address, as a
// remap does, so every link must survive the move.
TEST(ORXSharedMemoryManagerTest, RandomStepsKeepEveryInvariant) {
  // A new seed for each run widens the coverage; it is printed and recorded so that a failing run
  // can be repeated.
  uint32_t seed = std::random_device{}();
  if (const char* s = std::getenv("ORX_TEST_SEED")) seed = static_cast<uint32_t>(std::stoul(s));
  std::cout << "seed " << seed << " (set ORX_TEST_SEED to repeat)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);

  uint32_t size = 16384;
  auto region = std::make_unique<Region>(size);
  region->format();
  struct Live {
    uint32_t bytes;
    unsigned char fill;
  };
  // Keyed by offset and not by address, because growing replaces the buffer and would leave stored
  // pointers dangling.
  std::map<uint32_t, Live> live;  // payload offset -> request
  unsigned char nextFill = 1;
  int moves = 0;

  auto verifyContents = [&](uint32_t off, const Live& l) {
    const unsigned char* p = reinterpret_cast<unsigned char*>(region->base()) + off;
    for (uint32_t i = 0; i < l.bytes; ++i) {
      if (p[i] != l.fill) return false;
    }
    return true;
  };

  for (int step = 0; step < 4000; ++step) {
    ORXSharedMemoryManager* heap = region->heap();
    // Of 100 draws, 55 allocate, 40 free and 5 grow the region.
    int action = static_cast<int>(rng() % 100);
    if (action < 55) {
      uint32_t bytes = 1 + rng() % (rng() % 4 == 0 ? 2000 : 300);
      void* p = heap->allocate(bytes);
      if (p == nullptr) {
        // Only when no free block holds the request.
        ORXHeapReport report = checkSharedMemoryHeap(region->base(), region->size());
        uint32_t need = ORXSharedMemoryManager::ceil8(bytes) + 1;
        for (const ORXHeapBlockInfo& b : report.blocks) {
          ASSERT_FALSE(b.free && b.units >= need) << "step " << step;
        }
      } else {
        uint32_t off = region->offsetOf(p);
        ASSERT_EQ(off % 8, 0u);
        // At least, not exactly: a block that is only slightly too large is handed out whole.
        ASSERT_GE(region->u32(off - 4), ORXSharedMemoryManager::ceil8(bytes) + 1);
        auto after = live.lower_bound(off);
        // The neighbour's header starts 8 bytes below its payload, so the new payload must end
        // there at the latest. If the same offset were handed out twice, lower_bound() would find
        // it and this would fail too.
        ASSERT_TRUE(after == live.end() || off + bytes <= after->first - 8) << "step " << step;
        if (after != live.begin()) {
          auto before = std::prev(after);
          // The mirror check below: the earlier payload must end before the new block's own
          // header.
          ASSERT_LE(before->first + before->second.bytes, off - 8) << "step " << step;
        }
        std::memset(p, nextFill, bytes);
        live[off] = {bytes, nextFill};
        // Runs from 1 to 250 and starts again at 1, so blocks allocated one after the other differ
        // and 0 is not used as a fill.
        nextFill = static_cast<unsigned char>(nextFill % 250 + 1);
      }
    } else if (action < 95) {
      // Nothing has changed, so the checks at the end of the step can be skipped.
      if (live.empty()) continue;
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      // Looked at before the release, which may write links and counts into the block.
      ASSERT_TRUE(verifyContents(it->first, it->second)) << "step " << step;
      heap->deallocate(region->base() + it->first);
      live.erase(it);
    } else {
      // Ends the growth at 256 KiB; the last step may pass that by up to three pages.
      if (size >= 256 * 1024) continue;
      uint32_t grown = size + 4096 * (1 + rng() % 4);
      auto moved = std::make_unique<Region>(grown);
      std::memcpy(moved->base(), region->base(), size);
      // Frees the old buffer, so the heap pointer fetched at the top of the step is stale from
      // here on; the code below asks the region for it again.
      region = std::move(moved);
      size = grown;
      region->heap()->resize(grown);
      ++moves;
    }

    ORXHeapReport report = checkSharedMemoryHeap(region->base(), region->size());
    ASSERT_TRUE(report.ok()) << "step " << step << ": " << report.problems.front();
    // Expected use is the bytes before the first block plus the size of each live block. The size
    // comes from the block's own unit count, as it may exceed the request.
    uint64_t used = region->heap()->begin();
    for (const auto& [off, l] : live) used += region->u32(off - 4) * 8ull;
    ASSERT_EQ(region->heap()->used(), used) << "step " << step;
  }
  for (const auto& [off, l] : live) EXPECT_TRUE(verifyContents(off, l));
  // Free everything: one free block over the whole region is left.
  for (const auto& [off, l] : live) region->heap()->deallocate(region->base() + off);
  EXPECT_EQ(region->heap()->used(), region->heap()->begin());
  // The freed blocks and the gaps between them must have merged into a single block that reaches
  // the region's end.
  EXPECT_EQ(region->u32(56 + 4), (size - 56) / 8);
  // Guards against a run that passes without having moved the region even once.
  EXPECT_GT(moves, 0);
}

// Fatal checks: "<module>: fatal abort at <source>:<line> in <function>".
std::string fatalText(int line, const char* function) {
  // EXPECT_DEATH matches this as a regular expression. The number tells which check stopped the
  // call, so a test also fails when a different check fires first.
  return "ORXLibLocal: fatal abort at agent/core/src/ORXCore/ORXSharedMemoryManager:" +
         std::to_string(line) + " in " + function;
}
constexpr const char* kAllocate = "ORX::ORXSharedMemoryManager::allocate";
constexpr const char* kDeallocate = "ORX::ORXSharedMemoryManager::deallocate";

TEST(ORXSharedMemoryManagerDeathTest, ResizeByOtherThanWholeUnits) {
  Region region(8192);
  ORXSharedMemoryManager* heap = new (region.base()) ORXSharedMemoryManager(4096, 53);
  // 4100 - 4096 = 4 bytes, half a unit.
  EXPECT_DEATH(heap->resize(4100), fatalText(153, "ORX::ORXSharedMemoryManager::resize"));
}

TEST(ORXSharedMemoryManagerDeathTest, TargetOutOfReachOfA32BitOffset) {
  alignas(8) uint64_t word = 0;
  Ptr* p = new (&word) Ptr();
  // The address is only computed, not read. 2^32 cut down to 32 bits would be 0, which means a
  // pointer to itself.
  auto* far = reinterpret_cast<uint64_t*>(reinterpret_cast<uintptr_t>(&word) + (1ull << 32));
  EXPECT_DEATH(p->set(far),
               "ORXLibLocal: fatal abort at "
               "agent/core/src/ORXCore/ORXSharedMemoryManager:[0-9]+ in "
               "ORX::ORXSharedMemoryManager::pointer_type::set");
}

TEST(ORXSharedMemoryManagerDeathTest, DeallocateOfForeignAddresses) {
  Region region(4096);
  ORXSharedMemoryManager* heap = region.format();
  char* base = region.base();
  // Each statement dies in a child process, so the heap here stays intact for the next one.
  EXPECT_DEATH(heap->deallocate(base + 48), fatalText(274, kDeallocate)) << "below m_begin";
  EXPECT_DEATH(heap->deallocate(base + 4096), fatalText(274, kDeallocate)) << "at m_total";
  EXPECT_DEATH(heap->deallocate(base + 8192), fatalText(274, kDeallocate)) << "beyond";
  // The payload 60 is inside the region, but its header would start at 52, below m_begin. It is
  // unaligned as well, so the header check has to come first.
  EXPECT_DEATH(heap->deallocate(base + 60), fatalText(278, kDeallocate)) << "header below";
  // The header at 59 is past m_begin, which leaves the alignment as the only objection.
  EXPECT_DEATH(heap->deallocate(base + 67), fatalText(279, kDeallocate)) << "not aligned";
  int local = 0;
  EXPECT_DEATH(heap->deallocate(&local), fatalText(274, kDeallocate)) << "another object";
}

TEST(ORXSharedMemoryManagerDeathTest, DeallocateOfABlockLargerThanTheUsedBytes) {
  Region region(4096);
  ORXSharedMemoryManager* heap = region.format();
  void* p = heap->allocate(64);
  // 1000 units are 8000 bytes, while only 56 + 72 = 128 are in use; subtracting them would take
  // m_used below zero.
  region.put32(region.offsetOf(p) - 4, 1000);
  EXPECT_DEATH(heap->deallocate(p), fatalText(280, kDeallocate));
}

TEST(ORXSharedMemoryManagerDeathTest, AllocateOnADamagedFreeList) {
  struct Case {
    const char* name;
    std::function<void(Region&)> damage;
    int line;
  } cases[] = {
      {"link outside", [](Region& r) { r.put32(0, 4096); }, 206},
      {"link below m_begin", [](Region& r) { r.put32(0, 8); }, 206},
      {"link back into the list", [](Region& r) { r.put32(56, 0); }, 206},
      {"block of 0 units", [](Region& r) { r.put32(56 + 4, 0); }, 208},
      {"block past the end", [](Region& r) { r.put32(56 + 4, 100000); }, 247},
  };
  for (const Case& c : cases) {
    Region region(4096);
    ORXSharedMemoryManager* heap = region.format();
    c.damage(region);
    // 8 bytes need 2 units, far below a quarter of the 505-unit block, so the quick take does not
    // end the walk and the damaged links and counts are reached.
    EXPECT_DEATH(heap->allocate(8), fatalText(c.line, kAllocate)) << c.name;
  }
}

// The same damage told to an owner whose region others write: a failure, and the region as it
// was (apart from the damage itself).
TEST(ORXSharedMemoryManagerTest, DamageIsReportedWhenAsked) {
  struct Case {
    const char* name;
    std::function<void(Region&)> damage;
    bool allocate;  // else the release of a block taken before the damage
  } cases[] = {
      {"link outside", [](Region& r) { r.put32(0, 4096); }, true},
      {"link below m_begin", [](Region& r) { r.put32(0, 8); }, true},
      {"link back into the list", [](Region& r) { r.put32(56, 0); }, true},
      {"unaligned link", [](Region& r) { r.put32(0, 60); }, true},
      {"block of 0 units", [](Region& r) { r.put32(56 + 4, 0); }, true},
      {"block past the end", [](Region& r) { r.put32(56 + 4, 100000); }, true},
      {"m_used above m_total", [](Region& r) { r.put32(8, 8192); }, true},
      {"successor outside", [](Region& r) { r.put32(0, 4096); }, false},
      {"freed twice", [](Region&) {}, false},
  };
  for (const Case& c : cases) {
    Region region(4096);
    ORXSharedMemoryManager* heap = region.format();
    void* taken = heap->allocate(64);
    // The first release comes before the snapshot, so only the second one is tested for leaving
    // the region alone.
    if (std::string(c.name) == "freed twice") heap->deallocate(taken);
    c.damage(region);
    // Taken after the damage, so any difference later is the work of the call under test.
    const std::vector<unsigned char> before = region.bytes(0, region.size());
    bool damaged = false;
    if (c.allocate) {
      EXPECT_EQ(heap->tryAllocate(8, &damaged), nullptr) << c.name;
      EXPECT_TRUE(damaged) << c.name;
    } else {
      EXPECT_FALSE(heap->tryDeallocate(taken)) << c.name;
    }
    EXPECT_EQ(region.bytes(0, region.size()), before) << c.name << ": the region changed";
  }
  Region sound(4096);
  ORXSharedMemoryManager* heap = sound.format();
  // Starts as true to show that a successful call clears the flag.
  bool damaged = true;
  void* p = heap->tryAllocate(64, &damaged);
  EXPECT_NE(p, nullptr);
  EXPECT_FALSE(damaged);
  EXPECT_TRUE(heap->tryDeallocate(p));
  EXPECT_EQ(heap->used(), heap->begin());
}

TEST(ORXSharedMemoryManagerDeathTest, AllocateOnAMisalignedRegion) {
  Region fresh(4096);
  fresh.format();
  Region shifted(4104);
  // The links are relative and survive the copy, so the list is still sound and only the address
  // of the block handed out is wrong, 4 bytes off a multiple of 8.
  std::memcpy(shifted.base() + 4, fresh.base(), 4096);
  auto* heap = reinterpret_cast<ORXSharedMemoryManager*>(shifted.base() + 4);
  EXPECT_DEATH(heap->allocate(8), fatalText(261, kAllocate));
}

}  // namespace
}  // namespace ORX
