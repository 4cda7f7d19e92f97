// The SID cache's instances of the index and the cache logic (ORXSIDCacheLogic.h): their fatal
// records carry the instance's full name. The behaviour is tested on the templates, in
// ORXFlatSortedArrayTest and the cache logic tests of ORXCore.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ORXLibLocal/ORXSIDCacheLogic.h"
#include "ORXLibLocal/SIDCacheTestUtil.h"
#include "support/ORXArrayTestUtil.h"
#include "support/ORXHeapTestUtil.h"

namespace ORX {
namespace {

const std::string kArray =
    "ORX::ORXFlatSortedArray<class ORX::limited_length_string<128,char>,"
    "class ORX::ORXSharedMemoryManager::pointer_type<struct ORX::ORXSIDItem>,"
    "struct std::less<class ORX::limited_length_string<128,char> >,"
    "struct ORX::ORXSharedMemoryManager::traits_type>";

class ORXSIDArrayDeathTest : public testing::Test {
 protected:
  ORXSIDArrayDeathTest() : region(16384) { heap = region.format(); }

  ORXSIDArray& makeArray(uint32_t slots) {
    const uint32_t bytes = ORXSIDArrayBlock::bytesFor(slots);
    auto* block = ORXSIDArrayBlock::initialize(heap->allocate(bytes));
    block->setCapacity(bytes);
    block->m_uses = 1;
    return block->m_array;
  }
  ORXSIDItem* newItem() {
    auto* item = heap->allocate<ORXSIDItem>(sizeof(ORXSIDItem));
    std::memset(static_cast<void*>(item), 0, sizeof(ORXSIDItem));
    return item;
  }

  test::Region region;
  ORXSharedMemoryManager* heap;
};

TEST_F(ORXSIDArrayDeathTest, FatalChecksNameTheFullInstance) {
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
