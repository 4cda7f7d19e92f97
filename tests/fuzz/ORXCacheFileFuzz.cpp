// Opens a cache file made of fuzzed bytes and runs a few operations on it. A file that opens
// must stay sound through them; none may make the process read or write outside its mapping.
// The fatal checks of the heap, the index and the cache logic are the only allowed endings.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ORXLibLocal/internal/ORXSIDCacheImpl.h"

namespace {

using Logic = ORX::ORXSIDCacheLogic;
using Key = ORX::limited_length_string<128, char>;

std::vector<char> item(const std::string& key, uint32_t texts) {
  std::vector<char> buffer(ORX::ORXSIDItem::sizeFor(texts));
  auto* p = reinterpret_cast<ORX::ORXSIDItem*>(buffer.data());
  p->m_keySid = key;
  p->m_sidCount = texts;
  for (uint32_t i = 0; i < texts; ++i) p->m_sids[i] = "S-1-5-" + std::to_string(i);
  return buffer;
}
const ORX::ORXSIDItem& as(const std::vector<char>& b) {
  return *reinterpret_cast<const ORX::ORXSIDItem*>(b.data());
}

const std::string& filePath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/orx-cache-fuzz." + std::to_string(::getpid());
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = filePath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  {
    // A small maximum keeps a damaged m_total from growing the file far.
    boost::intrusive_ptr<Logic> cache(new Logic(path, 0x10000, 4, 1 << 20));
    if (cache->initialize(false) == 0) {
      Logic::ValuesListPtr list = cache->getValuesList();
      size_t walked = 0;
      if (list)
        for (const Logic::Entry* e = list->begin(); e != list->end(); ++e)
          walked += e->value.get()->m_sidCount;
      const uint32_t texts = 1 + (size % 7);
      cache->insert(Key("S-1-5-21-1"), as(item("S-1-5-21-1", texts)));
      cache->insert(Key("S-1-5-21-2"), as(item("S-1-5-21-2", 40)));
      cache->update(Key("S-1-5-21-1"), as(item("S-1-5-21-1", texts + 1)));
      if (list && list->begin() != list->end()) {
        std::string first = list->begin()->key.c_str();
        cache->getCopy(Key(first));
        cache->update(Key(first), as(item(first, 2)));
        cache->remove(Key(first));
      }
      cache->getCopy(Key("S-1-5-21-2"));
      cache->remove(Key("S-1-5-21-2"));
      list.reset();
      auto storage = cache->currentStorage();
      ORX::ORXCacheCheckOptions options;
      options.reportLeaks = false;
      ORX::ORXCacheCheckReport report =
          ORX::checkCacheFile<ORX::ORXSIDItem>(storage->getMemory(), storage->getSize(), options);
      if (!report.ok()) {
        std::fprintf(stderr, "unsound after operations: %s\n", report.problems.front().c_str());
        __builtin_trap();
      }
      (void)walked;
    }
  }
  ::unlink(path.c_str());
  return 0;
}
