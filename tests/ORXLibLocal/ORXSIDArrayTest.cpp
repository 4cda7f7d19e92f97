// The SID cache's index instance (ORXSIDCacheLogic.h): its fatal records carry the instance's
// full name. The array's behaviour is tested on the template, in ORXFlatSortedArrayTest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ORXLibLocal/ORXSIDCacheLogic.h"
#include "support/ORXHeapTestUtil.h"

namespace ORX {
namespace {

const std::string kArray =
    "ORX::ORXFlatSortedArray<class ORX::limited_length_string<128,char>,"
    "class ORX::ORXSharedMemoryManager::pointer_type<struct ORX::ORXSIDItem>,"
    "struct std::less<class ORX::limited_length_string<128,char> >,"
    "struct ORX::ORXSharedMemoryManager::traits_type>";
std::string fatalText(int line, const std::string& function) {
  return "ORXLibLocal: fatal abort at agent/core/src/ORXCore/ORXFlatSortedArray:" +
         std::to_string(line) + " in " + function;
}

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
  ORXSIDArray& a = makeArray(2);
  a.insert("a", newItem());
  EXPECT_NE(a.at(1), nullptr);
  EXPECT_DEATH(a.at(2), fatalText(91, kArray + "::at"));
  EXPECT_DEATH(a.remove(1), fatalText(205, kArray + "::remove"));
  EXPECT_DEATH(a.update(1, newItem()), fatalText(239, kArray + "::update"));
  a.insert("b", newItem());
  EXPECT_DEATH(a.insert("c", newItem()), fatalText(173, kArray + "::insert"));
}

}  // namespace
}  // namespace ORX
