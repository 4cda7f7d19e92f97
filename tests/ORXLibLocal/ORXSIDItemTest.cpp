// The SID record type itself (ORXSIDItem): its copies with a text added or removed, its look-up,
// the checker of stored records, and the fatal records of the index instance that holds it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ORXCore/internal/ORXFlatSortedArray.h"
#include "ORXCore/internal/ORXSharedMemoryCheck.h"
#include "ORXLibLocal/ORXSIDCache.h"
#include "ORXLibLocal/SIDCacheTestUtil.h"
#include "ORXLibLocal/internal/ORXSIDCacheLogic.h"
#include "support/ORXArrayTestUtil.h"
#include "support/ORXHeapTestUtil.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

// Builds SID records by hand in buffers of their exact size and checks what the record methods
// return, log and leave unchanged. The adding and removing tests compare the returned copy with
// its source, so they rely on a source that stays as it was. The checker test instead places a
// record in a formatted heap region, damages one field at a time and looks for the matching
// complaint. The death tests at the end build an index array in such a region, and a cache logic
// over a file, to check the class names in fatal records.
constexpr const char* kSource = "agent/core/src/ORXLibLocal/ORXSIDCache";

// A record of `texts` in a buffer of its own size, as the cache hands them out.
std::shared_ptr<ORXSIDItem> makeItem(const char* key, const std::vector<const char*>& texts,
                                     int32_t refs = 1) {
  // The expected sizes in these tests follow 136 + 128 * texts: 136 bytes for none, 264 for one,
  // 392 for two and 520 for three.
  uint32_t size = ORXSIDItem::sizeFor(static_cast<uint32_t>(texts.size()));
  // The trailing () zeroes the buffer, so bytes that no field assignment reaches have a known
  // value.
  std::shared_ptr<char[]> buffer(new char[size]());
  auto* item = reinterpret_cast<ORXSIDItem*>(buffer.get());
  item->m_refs = refs;
  item->m_keySid = key;
  item->m_sidCount = static_cast<uint32_t>(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) item->m_sids[i] = texts[i];
  // The aliasing constructor points at the item but shares ownership of the buffer, so the last
  // owner frees the char array with delete[] and not an ORXSIDItem.
  return std::shared_ptr<ORXSIDItem>(buffer, item);
}

// Copies the first m_sidCount texts into strings of their own, so the result outlives the record.
// This lets a test pass in a temporary copy straight from removeSID.
std::vector<std::string> textsOf(const ORXSIDItem& item) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < item.m_sidCount; ++i) out.push_back(item.m_sids[i].c_str());
  return out;
}

TEST(ORXSIDItemTest, FreshRecordIsEmpty) {
  ORXSIDItem fresh;
  EXPECT_EQ(fresh.m_refs, 0);
  EXPECT_FALSE(fresh.m_keySid.isSet());
  EXPECT_FALSE(fresh.m_sids[0].isSet());
  // size() follows the count, so one text is declared here to cover the slot inside the struct:
  // 136 + 128 = 264.
  fresh.m_sidCount = 1;
  EXPECT_EQ(fresh.size(), 264u);
  const void* data = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(fresh.getRawData(data, size, nullptr), 0);
  // The raw data is the record itself and not a copy, so the pointer is good only as long as the
  // record lives.
  EXPECT_EQ(data, &fresh);
  EXPECT_EQ(size, 264u);
}

TEST(ORXSIDItemTest, AddSIDAppendsToACopyAndLogs) {
  test::LogCapture capture;
  // The count of 7 differs from makeItem's default of 1, so a copy that reset it would be noticed.
  auto item = makeItem("K", {"A", "B"}, 7);
  std::shared_ptr<ORXSIDItem> added = item->addSID("D");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->size(), 520u);
  EXPECT_EQ(textsOf(*added), (std::vector<std::string>{"A", "B", "D"}));
  EXPECT_EQ(added->m_refs, 7) << "the whole record is copied";
  EXPECT_STREQ(added->m_keySid.c_str(), "K");
  EXPECT_EQ(textsOf(*item), (std::vector<std::string>{"A", "B"})) << "the source is unchanged";

  auto records = capture.at(kSource, 48);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].module, "ORXLibLocal");
  EXPECT_EQ(records[0].function, "ORX::ORXSIDItem::addSID");
  EXPECT_EQ(records[0].level, 4);
  // The logged count is the source's, taken without the new text: 2, although the copy holds 3.
  EXPECT_EQ(records[0].text, "Cache sid D to K, count 2\n");
}

TEST(ORXSIDItemTest, RemoveSIDDropsTheTextAndLogs) {
  test::LogCapture capture;
  auto item = makeItem("K", {"A", "B"});
  std::shared_ptr<ORXSIDItem> removed = item->removeSID("A");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->size(), 264u);
  // Taking out the first text moves "B" down to slot 0, and the size falls from 392 to 264 with
  // it.
  EXPECT_EQ(textsOf(*removed), (std::vector<std::string>{"B"}));
  EXPECT_STREQ(removed->m_keySid.c_str(), "K");
  auto records = capture.at(kSource, 61);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].function, "ORX::ORXSIDItem::removeSID");
  EXPECT_EQ(records[0].level, 4);
  EXPECT_EQ(records[0].text, "Uncache sid A from K, count 2\n");

  // The record logged by the removal above has to go first, or the check for silence would find
  // it.
  capture.clear();
  EXPECT_FALSE(item->removeSID("C")) << "a text the record does not hold";
  EXPECT_TRUE(capture.records().empty()) << "logs nothing";
}

TEST(ORXSIDItemTest, RemoveSIDKeepsTheOrder) {
  auto item = makeItem("K", {"A", "B", "C", "D"});
  EXPECT_EQ(textsOf(*item->removeSID("B")), (std::vector<std::string>{"A", "C", "D"}));
  // This call starts from the same four texts again, so "B" is back: the removal above changed
  // only its own copy.
  EXPECT_EQ(textsOf(*item->removeSID("D")), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(ORXSIDItemTest, RemovingTheOnlyTextLeavesAnEmptyRecord) {
  auto item = makeItem("K", {"A"});
  std::shared_ptr<ORXSIDItem> removed = item->removeSID("A");
  ASSERT_TRUE(removed);
  // Removal does not turn the last text into a null result. The checker below does report a stored
  // record in this state, as one that "holds no text".
  EXPECT_EQ(removed->m_sidCount, 0u);
  EXPECT_EQ(removed->size(), 136u);
}

TEST(ORXSIDItemTest, FindSIDIsExactAndCaseSensitive) {
  // The last two texts are equal, so a match could be index 1 or 2; a search from the front gives
  // 1.
  auto item = makeItem("K", {"S-1-5-18", "S-1-5-32-544", "S-1-5-32-544"});
  EXPECT_EQ(item->findSID("S-1-5-32-544"), 1) << "the first equal text";
  EXPECT_EQ(item->findSID("s-1-5-32-544"), -1);
  EXPECT_EQ(item->findSID("S-1-5-32"), -1);
  EXPECT_EQ(item->findSID(ORXSIDItem::text_type()), -1) << "an unset (refused) text";
  // A text too long for the field is refused before it is compared.
  EXPECT_EQ(item->findSID(std::string(200, 'S')), -1);
}

// Stored records are outside input for the file's checker.
TEST(ORXSIDItemTest, CheckStoredReportsDamagedRecords) {
  // `count` and `refs` are written into the stored record, while `key` is what the checker is
  // asked to find there. In the last case 136 + 128 * 0x7fffffff is 8 modulo 2^32, so a size
  // worked out in 32 bits would seem to fit the block.
  struct Case {
    const char* name;
    uint32_t count;
    int32_t refs;
    const char* key;
    const char* expected;  // nullptr: sound
  } cases[] = {
      {"SoundRecordPasses", 2, 1, "K", nullptr},
      {"NoTextIsReported", 0, 1, "K", "holds no text"},
      {"ZeroRefsIsReported", 2, 0, "K", "m_refs 0"},
      {"OtherKeyIsReported", 2, 1, "L", "holds another key"},
      {"CountPastTheBlockIsReported", 3, 1, "K", "do not fit its heap block"},
      {"HugeCountIsReported", 0x7fffffff, 1, "K", "do not fit its heap block"},
  };
  for (const Case& c : cases) {
    // A new region for each case keeps the damage of one from reaching the next.
    test::Region region(4096);
    ORXSharedMemoryManager* heap = region.format();
    auto* stored = heap->allocate<ORXSIDItem>(ORXSIDItem::sizeFor(2));
    auto item = makeItem("K", {"A", "B"});
    // The sound record is copied whole before its fields are damaged. Its 392 bytes fill exactly
    // what was asked for above, whereas a count of 3 would claim 520.
    std::memcpy(static_cast<void*>(stored), item.get(), item->size());
    stored->m_sidCount = c.count;
    stored->m_refs = c.refs;
    ORXHeapReport report = checkSharedMemoryHeap(region.base(), region.size());
    // The damage lies inside the record, so the heap's own check must still pass; the report is
    // then a sound measure of the block.
    ASSERT_TRUE(report.ok());
    std::vector<std::string> problems;
    ORXStoredRecordLimits limits;
    limits.heap = &report;
    const ORXRegionReader reader(region.base(), region.size());
    uint32_t size = 0;
    const bool intact = ORXStoredRecordCheck<ORXSIDItem>::check(reader, region.offsetOf(stored),
                                                                c.key, limits, &size, &problems);
    // Without a list of problems (the mend and the salvage, which trust no heap) the check
    // decides the same.
    uint32_t quietSize = 0;
    EXPECT_EQ(ORXStoredRecordCheck<ORXSIDItem>::check(reader, region.offsetOf(stored), c.key,
                                                      {nullptr, 0x1000000}, &quietSize, nullptr),
              intact)
        << c.name;
    EXPECT_EQ(intact, c.expected == nullptr) << c.name;
    if (intact) {
      EXPECT_EQ(size, 392u) << c.name;
    }
    // One kind of damage may give several problems, so they are joined and the expected words need
    // only occur somewhere among them.
    std::string all;
    for (const std::string& p : problems) all += p + "\n";
    if (c.expected == nullptr) {
      EXPECT_EQ(all, "") << c.name;
    } else {
      EXPECT_NE(all.find(c.expected), std::string::npos) << c.name << " gave: " << all;
    }
  }
}

// The array's behaviour is tested on the template, in ORXFlatSortedArrayTest; here only that
// the index instance's fatal records carry its full name.
const std::string kArray =
    "ORX::ORXFlatSortedArray<class ORX::limited_length_string<128,char>,"
    "class ORX::ORXSharedMemoryManager::pointer_type<struct ORX::ORXSIDItem>,"
    "struct std::less<class ORX::limited_length_string<128,char> >,"
    "struct ORX::ORXSharedMemoryManager::traits_type>";

// Gives the death tests an index array and items that live in a formatted heap region, as raw
// pointers into it. Nothing is freed one by one.
class ORXSIDArrayDeathTest : public testing::Test {
 protected:
  ORXSIDArrayDeathTest() : region(16384) { heap = region.format(); }

  ORXSIDArray& makeArray(uint32_t slots) {
    const uint32_t bytes = ORXSIDArrayBlock::bytesFor(slots);
    // The heap hands out plain bytes, so initialize has to make them a block before its capacity
    // and use count are set.
    auto* block = ORXSIDArrayBlock::initialize(heap->allocate(bytes));
    block->setCapacity(bytes);
    block->m_uses = 1;
    return block->m_array;
  }
  ORXSIDItem* newItem() {
    auto* item = heap->allocate<ORXSIDItem>(sizeof(ORXSIDItem));
    // Clears whatever the heap block held before, so the item starts with no references and no
    // texts.
    std::memset(static_cast<void*>(item), 0, sizeof(ORXSIDItem));
    return item;
  }

  test::Region region;
  ORXSharedMemoryManager* heap;
};

TEST_F(ORXSIDArrayDeathTest, FatalChecksNameTheFullInstance) {
  // The items come from a callable, so the helper can ask for as many as its checks need against
  // an array of two slots.
  test::expectIndexChecksAreFatal(
      makeArray(2), [this] { return newItem(); }, kArray);
}

TEST(ORXSIDCacheLogicDeathTest, FatalChecksNameTheFullInstance) {
  test::TempDir dir;
  test::expectRecordChecksAreFatal<ORXSIDCacheLogic>(
      dir.file("tekagent.sid.cache"),
      "ORX::ORXCacheLogic<class ORX::limited_length_string<128,char>,struct ORX::ORXSIDItem,"
      "class ORX::ORXMappedMemoryManager>::");
}

}  // namespace
}  // namespace ORX
