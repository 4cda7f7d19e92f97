// The check of one index block (cachecheck::readArray), the one that opening a cache file, the
// tool's check and the tests all run.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ORXCore/internal/ORXCacheCheck.h"
#include "ORXCore/internal/ORXFlatSortedArray.h"
#include "support/ORXHeapTestUtil.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using test::Region;

// Stands in for a cache's record: the check only asks that an entry names a live block.
struct Record {
  unsigned char bytes[264];
};
using Key = limited_length_string<128, char>;
using Block =
    ORXFlatSortedArrayBlock<ORXFlatSortedArray<Key, ORXSharedMemoryManager::pointer_type<Record>>>;

// An index block of three keys and their records, grown the way the cache logic grows one.
class ArrayCheckTest : public testing::Test {
 protected:
  ArrayCheckTest() : region(8192) {
    heap = region.format();
    block = Block::initialize(heap->allocate(Block::kFreshBytes));
    block->m_uses = 1;
    // Grow to three slots the way the owner does: copy into a larger block.
    uint32_t bytes = Block::bytesFor(3);
    auto* grown = static_cast<Block*>(heap->allocate(bytes));
    grown->copy(*block);
    grown->setCapacity(bytes);
    heap->deallocate(block);
    block = grown;
    for (const char* key : {"S-1-5-18", "S-1-5-32-544", "S-1-5-9"}) {
      auto* item = heap->allocate<Record>(264);
      std::memset(static_cast<void*>(item), 0, 264);
      block->m_array.insert(key, item);
    }
  }
  // readArray on the block at `at` of `r`; the problems it found, joined.
  static std::string check(Region& r, uint32_t at, cachecheck::ArrayInfo* info = nullptr) {
    std::vector<std::string> problems;
    ORXHeapReport report = checkSharedMemoryHeap(r.base(), r.size());
    EXPECT_TRUE(report.ok());
    cachecheck::ArrayInfo local;
    cachecheck::readArray<Block>(ORXRegionReader(r.base(), r.size()), report, at, at,
                                 info != nullptr ? *info : local, problems);
    return test::joined(problems);
  }

  Region region;
  ORXSharedMemoryManager* heap;
  Block* block;
};

TEST_F(ArrayCheckTest, SoundIndexGivesEveryItem) {
  cachecheck::ArrayInfo info;
  EXPECT_EQ(check(region, region.offsetOf(block), &info), "");
  ASSERT_EQ(info.items.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(info.items[i], region.offsetOf(block->m_array.at(i)->value.get()));
  }
  EXPECT_EQ(info.uses, 1);
}

TEST_F(ArrayCheckTest, DamagedIndexIsReported) {
  struct Case {
    const char* name;
    std::function<void(Block*)> damage;
    const char* expected;
  } cases[] = {
      {"KeysOutOfOrderAreReported", [](Block* b) { b->m_array.at(0)->key = "Z"; },
       "is not above key 0"},
      // The cache never stores a key twice, so a repeated key is damage.
      {"RepeatedKeyIsReported", [](Block* b) { b->m_array.at(1)->key = b->m_array.at(0)->key; },
       "is not above key 0"},
      {"UnterminatedKeyIsReported",
       [](Block* b) { std::memset(static_cast<void*>(&b->m_array.at(1)->key), 'x', 128); },
       "key 1 does not end within its field"},
      {"NullValueIsReported", [](Block* b) { b->m_array.at(2)->value = nullptr; },
       "names no item block"},
      {"ValueIntoTheHeaderIsReported",
       [](Block* b) {
         b->m_array.at(2)->value = reinterpret_cast<Record*>(reinterpret_cast<char*>(b) - 8);
       },
       "names no item block"},
      {"ValueIntoTheIndexItselfIsReported",
       [](Block* b) { b->m_array.at(2)->value = reinterpret_cast<Record*>(b); },
       "names no item block"},
      {"CountPastTheBlockIsReported", [](Block* b) { b->m_array.m_count = 4; },
       "do not fit its heap block"},
      {"HugeSpareIsReported", [](Block* b) { b->m_array.m_spare = 0xffffffffu; },
       "do not fit its heap block"},
      {"ZeroUsesIsReported", [](Block* b) { b->m_uses = 0; }, "has m_uses 0"},
  };
  for (const Case& c : cases) {
    Region fresh(8192);
    std::memcpy(fresh.base(), region.base(), 8192);  // keep the fixture pristine
    auto* copy = reinterpret_cast<Block*>(fresh.base() + region.offsetOf(block));
    c.damage(copy);
    const std::string problems = check(fresh, fresh.offsetOf(copy));
    EXPECT_NE(problems.find(c.expected), std::string::npos) << c.name << " gave: " << problems;
  }
}

TEST_F(ArrayCheckTest, FreedBlockIsNotAnIndex) {
  uint32_t at = region.offsetOf(block);
  heap->deallocate(block);
  EXPECT_NE(check(region, at).find("is not a live heap block"), std::string::npos);
}

}  // namespace
}  // namespace ORX
