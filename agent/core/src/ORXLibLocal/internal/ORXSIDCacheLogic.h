// The SID cache's instances of the core's shared-memory templates: its index array and array
// block, its cache logic, the check of a stored record, the full instance names their fatal records
// carry, and the sizes and offsets the SID cache file pins for them. Internal: not installed.
//
// The core keeps the templates and their generic names; this module names its own instances,
// so the core never needs to know of ORXSIDItem.
#pragma once

#include <cstring>

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "ORXCore/ORXContainers.h"
#include "ORXCore/internal/ORXCacheLogic.h"
#include "ORXCore/internal/ORXCacheRecord.h"
#include "ORXCore/internal/ORXFlatSortedArray.h"
#include "ORXCore/internal/ORXMappedMemoryManager.h"
#include "ORXCore/internal/ORXSharedMemoryManager.h"
#include "ORXLibLocal/ORXSIDCache.h"

namespace ORX {

// The check of a stored SID record (ORXCacheRecord.h): beside the common conditions, it holds 1
// to the most texts limits.maxSize allows, and its key and every text end within their 128
// bytes. Declared before anything names the SID cache's instances, which need it.
template <>
struct ORXStoredRecordCheck<ORXSIDItem> {
  using text_type = ORXSIDItem::text_type;
  static bool check(const ORXRegionReader& region, uint32_t payload, const text_type& key,
                    const ORXStoredRecordLimits& limits, uint32_t* size,
                    std::vector<std::string>* problems);
  static uint32_t storedSize(const void* stored) noexcept {
    uint32_t count;
    std::memcpy(&count, static_cast<const char*>(stored) + offsetof(ORXSIDItem, m_sidCount),
                sizeof count);
    return ORXSIDItem::sizeFor(count);
  }
};
static_assert(ORXCacheRecord<ORXSIDItem>);

// The SID cache's index: SID texts to the items that hold them.
using ORXSIDArray = ORXFlatSortedArray<limited_length_string<128, char>,
                                       ORXSharedMemoryManager::pointer_type<ORXSIDItem>>;
using ORXSIDArrayBlock = ORXFlatSortedArrayBlock<ORXSIDArray>;

// Declared before anything instantiates the instances' members, as every specialisation must be.
#define ORX_SID_ARRAY_NAME                                                   \
  "ORX::ORXFlatSortedArray<class ORX::limited_length_string<128,char>,"      \
  "class ORX::ORXSharedMemoryManager::pointer_type<struct ORX::ORXSIDItem>," \
  "struct std::less<class ORX::limited_length_string<128,char> >,"           \
  "struct ORX::ORXSharedMemoryManager::traits_type>"
template <>
struct ORXFlatSortedArrayNames<ORXSIDArray> {
  static constexpr const char* at = ORX_SID_ARRAY_NAME "::at";
  static constexpr const char* findIndex = ORX_SID_ARRAY_NAME "::findIndex";
  static constexpr const char* insert = ORX_SID_ARRAY_NAME "::insert";
  static constexpr const char* remove = ORX_SID_ARRAY_NAME "::remove";
  static constexpr const char* update = ORX_SID_ARRAY_NAME "::update";
};
#undef ORX_SID_ARRAY_NAME

// The SID cache's cache logic.
using ORXSIDCacheLogic =
    ORXCacheLogic<limited_length_string<128, char>, ORXSIDItem, ORXMappedMemoryManager>;

template <>
struct ORXCacheLogicNames<ORXSIDCacheLogic> {
  static constexpr const char* kPrefix =
      "ORX::ORXCacheLogic<class ORX::limited_length_string<128,char>,struct ORX::ORXSIDItem,"
      "class ORX::ORXMappedMemoryManager>::";
};

// Instantiated once, in ORXSIDCache.cpp; every other source uses that instantiation. Internal:
// the library does not export it.
extern template class ORXCacheLogic<limited_length_string<128, char>, ORXSIDItem,
                                    ORXMappedMemoryManager>;

static_assert(std::is_same_v<ORXSIDCacheLogic::ArrayBlock, ORXSIDArrayBlock>);
static_assert(std::is_same_v<cachecheck::ArrayBlockOf<ORXSIDItem>, ORXSIDArrayBlock>);

static_assert(sizeof(ORXSIDArray::entry_type) == 132);
static_assert(offsetof(ORXSIDArray::entry_type, key) == 0);
static_assert(offsetof(ORXSIDArray::entry_type, value) == 128);
static_assert(sizeof(ORXSIDArray) == 140);
static_assert(offsetof(ORXSIDArray, m_count) == 0);
static_assert(offsetof(ORXSIDArray, m_spare) == 4);
static_assert(offsetof(ORXSIDArray, m_entries) == 8);
static_assert(sizeof(ORXSIDArrayBlock) == 144);
static_assert(ORXSIDArrayBlock::kFreshBytes == 144);
static_assert(offsetof(ORXSIDArrayBlock, m_uses) == 0);
static_assert(offsetof(ORXSIDArrayBlock, m_array) == 4);
static_assert(ORXSIDArrayBlock::kHeadBytes == 12 && ORXSIDArrayBlock::kEntryBytes == 132);
static_assert(ORXSIDArrayBlock::kValueAt == 128 && ORXSIDArrayBlock::entryAt(2) == 276);

}  // namespace ORX
