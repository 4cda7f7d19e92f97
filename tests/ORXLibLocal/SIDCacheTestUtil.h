// The cache logic instance the SID cache's tests run: the SID cache's own (ORXSIDCacheLogic),
// over ORXSIDItem, with the instance's full names in its fatal records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ORXCore/CacheTestHelpers.h"
#include "ORXLibLocal/internal/ORXSIDCacheImpl.h"

namespace ORX::test {

using Record = ORXSIDItem;
using Logic = ORXSIDCacheLogic;
using LogicPtr = boost::intrusive_ptr<Logic>;
using ArrayBlock = ORXSIDArrayBlock;
static_assert(layoutAgrees<Logic, ORXSIDItem>());

inline LogicPtr openCache(const std::string& path, uint32_t maxFile = kMaxFile,
                          uint32_t maxItem = kMaxItem) {
  return openCacheOf<Logic>(path, maxFile, maxItem);
}
inline std::shared_ptr<ORXSIDItem> makeItem(const std::string& key,
                                            const std::vector<std::string>& texts) {
  return makeRecord<ORXSIDItem>(key, texts);
}
inline ORXCacheCheckReport checkFile(const std::string& path, bool exactHolders = true,
                                     std::vector<uint32_t> held = {}, bool reportLeaks = true) {
  return checkFileOf<ORXSIDItem>(path, exactHolders, std::move(held), reportLeaks);
}

}  // namespace ORX::test
