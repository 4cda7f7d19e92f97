#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ORXCore/internal/ORXFlatSortedArray.h"
#include "ORXCore/internal/ORXIndexMoves.h"
#include "ORXCore/internal/ORXSharedMemoryCheck.h"
#include "support/ORXArrayTestUtil.h"
#include "support/ORXHeapTestUtil.h"

namespace ORX {
namespace {

using Key = limited_length_string<128, char>;
// Stands in for a cache's record (the SID cache's item is 264 bytes too); the array only keeps
// links to them.
struct Record {
  unsigned char bytes[264];
};
using Array = ORXFlatSortedArray<Key, ORXSharedMemoryManager::pointer_type<Record>>;
using Block = ORXFlatSortedArrayBlock<Array>;
using Entry = Array::entry_type;

// A heap region with one index block of a chosen capacity and distinct item blocks.
class ORXFlatSortedArrayTest : public testing::Test {
 protected:
  ORXFlatSortedArrayTest() : region(16384) { heap = region.format(); }

  // The block starts empty with exactly `slots` spare entries. Inserts take from that spare count,
  // so a test has to ask for as many slots as it will fill.
  Block* makeBlock(uint32_t slots) {
    uint32_t bytes = Block::bytesFor(slots);
    auto* block = Block::initialize(heap->allocate(bytes));
    // A fresh block claims one spare slot whatever its allocation, so the count is worked out
    // again from the real size: 4 slots are 12 + 4 * 132 = 540 bytes, which gives m_spare 4.
    block->setCapacity(bytes);
    block->m_uses = 1;
    return block;
  }
  Record* newItem() {
    auto* item = heap->allocate<Record>(264);
    std::memset(static_cast<void*>(item), 0, 264);
    return item;
  }
  // An unset key is all zero bytes and would print like the empty one, so it gets a visible name
  // to keep the two states apart in comparisons.
  static std::vector<std::string> keys(const Array& a) {
    std::vector<std::string> out;
    for (const Entry& e : a) out.push_back(e.key.isSet() ? e.key.c_str() : "<unset>");
    return out;
  }

  // The heap, its blocks and its items all lie in this region, so no pointer from makeBlock or
  // newItem outlives the fixture, and the tests free nothing one by one.
  test::Region region;
  ORXSharedMemoryManager* heap;
};

TEST_F(ORXFlatSortedArrayTest, FreshBlockBytes) {
  void* payload = heap->allocate(Block::kFreshBytes);
  // Filling the payload first shows that the zeros checked below are written by initialize and are
  // not left over from the heap.
  std::memset(payload, 0xee, Block::kFreshBytes);
  Block* block = Block::initialize(payload);
  uint32_t at = region.offsetOf(block);
  EXPECT_EQ(region.i32(at), 0) << "m_uses";
  // The offsets pin the layout that is shared between processes: three 4-byte counters at 0, 4 and
  // 8, the first key at 12 to 139 and its link at 140, 144 bytes together.
  EXPECT_EQ(region.u32(at + 4), 0u) << "m_count";
  EXPECT_EQ(region.u32(at + 8), 1u) << "m_spare";
  EXPECT_EQ(region.bytes(at + 12, 128), std::vector<unsigned char>(128, 0));
  EXPECT_EQ(region.i32(at + 140), 1) << "null value";
  EXPECT_EQ(region.u32(at - 4), 19u) << "a fresh block is 19 heap units";
}

TEST_F(ORXFlatSortedArrayTest, EmptyArrayFindsNothing) {
  Array& a = makeBlock(1)->m_array;
  // The start value 99 is no valid answer here, so the check below proves that the index is
  // written even when the key is not found.
  uint32_t index = 99;
  EXPECT_FALSE(a.findIndex("S-1-5-18", index));
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(a.find("S-1-5-18"), nullptr);
}

TEST_F(ORXFlatSortedArrayTest, FindIndexIsTheLowerBound) {
  Array& a = makeBlock(2)->m_array;
  Record* c = newItem();
  a.insert("c", c);
  a.insert("a", newItem());
  struct Case {
    const char* key;
    bool found;
    uint32_t index;
  } cases[] = {{"b", false, 1}, {"c", true, 1}, {"d", false, 2}, {"a", true, 0}, {"", false, 0}};
  for (const Case& k : cases) {
    uint32_t index = 99;
    EXPECT_EQ(a.findIndex(k.key, index), k.found) << k.key;
    EXPECT_EQ(index, k.index) << k.key;
  }
  EXPECT_EQ(a.find("c"), c);
  EXPECT_EQ(a.find("C"), nullptr) << "keys are case-sensitive";
}

TEST_F(ORXFlatSortedArrayTest, UnsetAndEmptyKeysSortFirst) {
  Array& a = makeBlock(3)->m_array;
  a.insert("a", newItem());
  EXPECT_EQ(a.insert(Key(), newItem()), a.at(0)) << "the unset key sorts first";
  a.insert("", newItem());
  EXPECT_EQ(keys(a), (std::vector<std::string>{"<unset>", "", "a"}));
  uint32_t index;
  EXPECT_TRUE(a.findIndex(Key(), index));
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(a.findIndex("", index));
  EXPECT_EQ(index, 1u);
}

TEST_F(ORXFlatSortedArrayTest, InsertShiftsAndKeepsEveryTarget) {
  Block* block = makeBlock(4);
  Array& a = block->m_array;
  Record* items[3] = {newItem(), newItem(), newItem()};
  a.insert("c", items[2]);
  a.insert("a", items[0]);
  uint32_t slots = a.m_count + a.m_spare;
  // Inserting "b" pushes "c" from slot 1 to slot 2. Its link field then lies 132 bytes higher
  // while the item stays put, so the stored offset has to drop by 132.
  Entry* e = a.insert("b", items[1]);
  EXPECT_EQ(e, a.at(1));
  EXPECT_EQ(a.m_count + a.m_spare, slots);
  EXPECT_EQ(keys(a), (std::vector<std::string>{"a", "b", "c"}));
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(a.at(i)->value.get(), items[i]) << i;
  // The moved entry's word changed with its place; its target did not.
  EXPECT_EQ(a.at(2)->value.offset(),
            static_cast<int32_t>(reinterpret_cast<char*>(items[2]) -
                                 reinterpret_cast<char*>(&a.at(2)->value)));
}

TEST_F(ORXFlatSortedArrayTest, EqualKeysLandBeforeTheExistingOne) {
  Array& a = makeBlock(3)->m_array;
  Record* first = newItem();
  Record* second = newItem();
  a.insert("b", first);
  // Insert goes to the lower bound and does not look for duplicates. The newer entry takes index 0
  // and hides the older one from find, so a caller that wants unique keys has to search first.
  a.insert("b", second);
  ASSERT_EQ(a.m_count, 2u);
  EXPECT_EQ(a.at(0)->value.get(), second);
  EXPECT_EQ(a.at(1)->value.get(), first);
  EXPECT_EQ(a.find("b"), second);
}

TEST_F(ORXFlatSortedArrayTest, RemoveAndUpdate) {
  Array& a = makeBlock(3)->m_array;
  Record* items[3] = {newItem(), newItem(), newItem()};
  a.insert("a", items[0]);
  a.insert("b", items[1]);
  a.insert("c", items[2]);

  // The returned slot is where the removed entry was. After the shift it holds the next entry,
  // "b", whose link was rewritten for its new address.
  Entry* slot = a.remove(0);
  EXPECT_EQ(slot, a.at(0));
  EXPECT_EQ(keys(a), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(a.at(0)->value.get(), items[1]);
  EXPECT_EQ(a.at(1)->value.get(), items[2]);
  EXPECT_EQ(a.m_spare, 1u);

  // Removing the last shifts nothing; the vacated slot keeps its bytes.
  slot = a.remove(a.m_count - 1);
  EXPECT_EQ(slot, a.at(a.m_count)) << "at(m_count) is one past the last entry";
  EXPECT_STREQ(slot->key.c_str(), "c");

  // Only the link of the entry changes and its key stays "b", so the order holds without any
  // shift.
  a.update(0, items[0]);
  EXPECT_EQ(a.find("b"), items[0]);
}

// The moves of whole entries, on raw entries at every alignment and over sizes around the
// stream's blocks: each moved entry holds the key of its source and a link to the same target
// (null stays null, one that would fall out of reach leads outside), and nothing outside the
// destination changes.
TEST(ORXIndexMovesTest, EveryEntryArrivesWithItsTarget) {
  constexpr size_t kEntry = detail::kMovedEntryBytes, kKey = detail::kMovedKeyBytes;
  const auto linkAt = [](const unsigned char* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  uint32_t seed = 7;
  // The generator has a fixed seed, so a failure repeats. Its high byte is used for the filler
  // because the low bits of such a generator have very short periods.
  const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (const uint32_t count : {0u, 1u, 2u, 3u, 5u, 31u, 32u, 33u, 100u}) {
    for (size_t align = 0; align < 64; ++align) {
      for (const int way : {0, 1, 2}) {  // up by one slot, down by one slot, to another buffer
        SCOPED_TRACE("count " + std::to_string(count) + " align " + std::to_string(align) +
                     " way " + std::to_string(way));
        const size_t slots = count + 1;
        // The base lies 1 to 127 bytes into the buffer, so the 256 extra bytes leave filler on
        // both sides of the two entry areas, where a stray write shows up.
        std::vector<unsigned char> buffer(2 * slots * kEntry + 256);
        for (unsigned char& b : buffer) b = static_cast<unsigned char>(next() >> 24);
        unsigned char* base = buffer.data() + (64 - reinterpret_cast<uintptr_t>(buffer.data()) % 64) + align;
        unsigned char* other = base + slots * kEntry;
        for (uint32_t i = 0; i < slots; ++i) {
          // These are null, one link near each end of the range and an arbitrary one. The two near
          // the ends leave the 32-bit range when the move goes the wrong way for them.
          const int32_t links[] = {1, INT32_MIN + 5, INT32_MAX - 5, static_cast<int32_t>(next())};
          std::memcpy(base + i * kEntry + kKey, &links[i % 4], sizeof(int32_t));
        }
        const std::vector<unsigned char> before(buffer);
        unsigned char* from = way == 1 ? base + kEntry : base;
        unsigned char* to = way == 0 ? base + kEntry : way == 1 ? base : other;
        // Shifting by one slot overlaps source and destination, so the expected entries are saved
        // before the move overwrites them.
        const std::vector<unsigned char> source(from, from + count * kEntry);
        detail::moveIndexEntries(reinterpret_cast<char*>(to), reinterpret_cast<const char*>(from),
                                 count, way == 0);
        const int64_t moved = to - from;
        for (uint32_t i = 0; i < count; ++i) {
          const unsigned char* got = to + i * kEntry;
          ASSERT_EQ(std::memcmp(got, source.data() + i * kEntry, kKey), 0) << "key " << i;
          const int32_t link = linkAt(source.data() + i * kEntry + kKey);
          const int64_t diff = int64_t{link} - moved;
          // Moving up by kEntry turns INT32_MIN + 5 into a value below INT32_MIN, so INT32_MIN is
          // stored. A difference of exactly 1 gets the same value, since 1 would read as null and
          // hide a broken link.
          const int32_t want = link == 1 ? 1
                               : diff < INT32_MIN || diff > INT32_MAX || diff == 1
                                   ? INT32_MIN
                                   : static_cast<int32_t>(diff);
          ASSERT_EQ(linkAt(got + kKey), want) << "link " << i;
        }
        const size_t toAt = to - buffer.data(), end = toAt + count * kEntry;
        for (size_t b = 0; b < buffer.size(); ++b)
          if (b < toAt || b >= end) ASSERT_EQ(buffer[b], before[b]) << "byte " << b;
      }
    }
  }
}

TEST_F(ORXFlatSortedArrayTest, CapacityHelpers) {
  Block* block = makeBlock(1);
  EXPECT_EQ(block->bytesInUse(), 12u);
  EXPECT_EQ(block->bytesForOneMore(), 144u);
  block->m_array.insert("a", newItem());
  EXPECT_EQ(block->bytesInUse(), 144u);
  EXPECT_EQ(block->bytesForOneMore(), 276u);
  block->setCapacity(block->bytesForOneMore());
  EXPECT_EQ(block->m_array.m_spare, 1u);
  block->setCapacity(block->bytesInUse());
  EXPECT_EQ(block->m_array.m_spare, 0u);
  block->setCapacity(block->bytesInUse() + 131);
  EXPECT_EQ(block->m_array.m_spare, 0u) << "truncates";
  block->setCapacity(10);
  EXPECT_EQ(block->m_array.m_spare, 0u) << "a size below the entries in use leaves no room";
  EXPECT_FALSE(block->isShared());
  EXPECT_TRUE(block->addUse());
  EXPECT_TRUE(block->isShared());
  block->m_uses = -3;
  EXPECT_FALSE(block->isShared()) << "signed comparison";
  // A count at its limit or below 0 is damage: it is never added to.
  for (int32_t uses : {INT32_MAX, -1, INT32_MIN}) {
    block->m_uses = uses;
    EXPECT_FALSE(block->addUse()) << uses;
    EXPECT_EQ(block->m_uses, uses);
  }
}

// The owner's copy-on-write and growth step: copy into a new block, then fix the capacity.
TEST_F(ORXFlatSortedArrayTest, CopyToAnotherBlockKeepsEveryTarget) {
  Block* old = makeBlock(5);
  std::vector<Record*> items;
  for (const char* k : {"e", "b", "d", "a", "c"}) {
    items.push_back(newItem());
    old->m_array.insert(k, items.back());
  }
  old->m_uses = 2;
  uint32_t bytes = old->bytesForOneMore();
  auto* fresh = static_cast<Block*>(heap->allocate(bytes));
  fresh->copy(*old);
  // The spare count depends on the entries already in the block, so this has to follow copy: 804
  // bytes less 12 + 5 * 132 = 672 in use leave 132, one slot.
  fresh->setCapacity(bytes);
  EXPECT_EQ(fresh->m_uses, 2);
  EXPECT_EQ(fresh->m_array.m_count, 5u);
  EXPECT_EQ(fresh->m_array.m_spare, 1u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(fresh->m_array.at(i)->key, old->m_array.at(i)->key);
    EXPECT_EQ(fresh->m_array.at(i)->value.get(), old->m_array.at(i)->value.get()) << i;
    EXPECT_NE(fresh->m_array.at(i)->value.offset(), old->m_array.at(i)->value.offset());
  }

  // And the whole region, moved to another address, still reaches the same items.
  test::Region moved(region.size());
  // A plain byte copy is enough because each link and its target move together, so the distance
  // between them stays the same. Offsets from each region's base are compared, as the addresses
  // differ.
  std::memcpy(moved.base(), region.base(), region.size());
  auto* there = reinterpret_cast<Block*>(moved.base() + region.offsetOf(fresh));
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(moved.offsetOf(there->m_array.at(i)->value.get()),
              region.offsetOf(fresh->m_array.at(i)->value.get()));
  }
  EXPECT_TRUE(checkSharedMemoryHeap(moved.base(), moved.size()).ok());
}

using ORXFlatSortedArrayDeathTest = ORXFlatSortedArrayTest;

// Fatal checks name the template; a module names its own instance (the SID cache's full name
// is tested with it, in ORXSIDItemTest).
TEST_F(ORXFlatSortedArrayDeathTest, IndexChecks) {
  test::expectIndexChecksAreFatal(
      makeBlock(2)->m_array, [this] { return newItem(); }, "ORX::ORXFlatSortedArray");
}

// A comparator that changes its mind stands in for a key that changed under the search.
struct FickleLess {
  // The counter is static, so a test can set it without reaching the comparator inside the array.
  // It has to be set before each search that depends on it.
  static inline int calls = 0;
  bool operator()(const Key& a, const Key& b) const {
    ++calls;
    // The first two calls answer truthfully. From the third on the result means "a is not greater
    // than b", so equal keys count as less, which contradicts the earlier answers.
    return calls > 2 ? !(b < a) : a < b;
  }
};

TEST_F(ORXFlatSortedArrayDeathTest, BrokenOrderIsFatal) {
  using Fickle = ORXFlatSortedArray<Key, ORXSharedMemoryManager::pointer_type<Record>, FickleLess>;
  auto* a = reinterpret_cast<Fickle*>(heap->allocate(Fickle::bytesFor(2)));
  a->initialize();
  // The array is used here without its block, so no setCapacity fills in the room. The number has
  // to match the bytesFor(2) allocated above.
  a->m_spare = 2;
  a->insert("a", newItem());  // no comparison on an empty array
  FickleLess::calls = 0;
  uint32_t index;
  // The statement runs in a child process, so this process survives the abort. The message is
  // matched with its place and function name, so changing either in the check breaks this test.
  EXPECT_DEATH(a->findIndex("a", index),
               "fatal abort at agent/core/src/ORXCore/ORXFlatSortedArray:160 in "
               "ORX::ORXFlatSortedArray::findIndex");
}

// The same order, met in an array that other processes write: lookup reports it.
TEST_F(ORXFlatSortedArrayDeathTest, LookupReportsABrokenOrder) {
  using Fickle = ORXFlatSortedArray<Key, ORXSharedMemoryManager::pointer_type<Record>, FickleLess>;
  auto* a = reinterpret_cast<Fickle*>(heap->allocate(Fickle::bytesFor(2)));
  a->initialize();
  a->m_spare = 2;
  a->insert("a", newItem());
  FickleLess::calls = 0;
  uint32_t index;
  EXPECT_EQ(a->lookup("a", index), ORXLookup::kBroken);
  // Starting at -100 leaves 102 truthful calls, more than these two searches of a single entry
  // need, so the same array gives ordinary results again.
  FickleLess::calls = -100;
  EXPECT_EQ(a->lookup("a", index), ORXLookup::kFound);
  EXPECT_EQ(a->lookup("b", index), ORXLookup::kAbsent);
}

}  // namespace
}  // namespace ORX
