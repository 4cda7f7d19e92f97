// The cache logic instance the core's tests run: the template over the tests' own record
// (CacheTestRecord.h), with the template's generic names in its fatal records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CacheTestHelpers.h"
#include "CacheTestRecord.h"
#include "ORXCore/internal/ORXCacheLogic.h"
#include "ORXCore/internal/ORXMappedMemoryManager.h"

namespace ORX::test {

using Record = TestRecord;
using Logic = ORXCacheLogic<Key, Record, ORXMappedMemoryManager>;
using LogicPtr = boost::intrusive_ptr<Logic>;
using ArrayBlock = Logic::ArrayBlock;
static_assert(layoutAgrees<Logic, TestRecord>());

inline LogicPtr openCache(const std::string& path, uint32_t maxFile = kMaxFile,
                          uint32_t maxItem = kMaxItem) {
  return openCacheOf<Logic>(path, maxFile, maxItem);
}
inline std::shared_ptr<TestRecord> makeItem(const std::string& key,
                                            const std::vector<std::string>& texts) {
  return makeRecord<TestRecord>(key, texts);
}
inline ORXCacheCheckReport checkFile(const std::string& path, bool exactHolders = true,
                                     std::vector<uint32_t> held = {}, bool reportLeaks = true) {
  return checkFileOf<TestRecord>(path, exactHolders, std::move(held), reportLeaks);
}

}  // namespace ORX::test
