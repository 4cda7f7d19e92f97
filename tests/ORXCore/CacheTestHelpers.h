// Helpers for the tests of a cache logic instance, whatever its record (one laid out as the SID
// cache's: refs, a 128-byte key, a count, 128-byte texts): records, raw file bytes, contents and
// the structure check. CacheTestUtil.h (the core's test record) and
// ORXLibLocal/SIDCacheTestUtil.h (the SID cache's) name the instance: Logic, openCache, makeItem,
// checkFile.
#pragma once

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ORXCore/internal/ORXCacheCheck.h"
#include "ORXCore/internal/ORXCacheLogic.h"
#include "support/ORXTestSupport.h"

namespace ORX::test {

using Key = limited_length_string<128, char>;
using Bytes = std::vector<unsigned char>;

inline constexpr uint32_t kMaxItem = 0x1000000;
inline constexpr uint32_t kMaxLists = 16;
inline constexpr uint32_t kMaxFile = 0x40000000;

template <typename Logic>
boost::intrusive_ptr<Logic> openCacheOf(const std::string& path, uint32_t maxFile = kMaxFile,
                                        uint32_t maxItem = kMaxItem) {
  return createStore<Logic>(path, false, maxItem, kMaxLists, maxFile);
}

// A record for `key` holding `texts`, in a zero-filled buffer.
template <typename Item>
std::shared_ptr<Item> makeRecord(const std::string& key, const std::vector<std::string>& texts) {
  const uint32_t size = Item::sizeFor(static_cast<uint32_t>(texts.size()));
  auto* buffer = new char[std::max<uint32_t>(size, sizeof(Item))]();
  auto* item = reinterpret_cast<Item*>(buffer);
  item->m_keySid = key;
  item->m_sidCount = static_cast<uint32_t>(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) item->m_sids[i] = texts[i];
  return std::shared_ptr<Item>(item, [](Item* p) { delete[] reinterpret_cast<char*>(p); });
}

template <typename K, typename V, typename M>
int insertTexts(ORXCacheLogic<K, V, M>& logic, const std::string& key,
                const std::vector<std::string>& texts) {
  return logic.insert(Key(key), *makeRecord<V>(key, texts));
}
template <typename K, typename V, typename M>
int updateTexts(ORXCacheLogic<K, V, M>& logic, const std::string& key,
                const std::vector<std::string>& texts) {
  return logic.update(Key(key), *makeRecord<V>(key, texts));
}

template <typename Item>
std::vector<std::string> textsOf(const Item& item) {
  std::vector<std::string> texts;
  for (uint32_t i = 0; i < item.m_sidCount; ++i) texts.emplace_back(item.m_sids[i].c_str());
  return texts;
}

// The key -> texts map of the current index, read through a values list.
template <typename Logic>
std::map<std::string, std::vector<std::string>> contentsOf(Logic& logic) {
  std::map<std::string, std::vector<std::string>> contents;
  typename Logic::ValuesListPtr list = logic.getValuesList();
  if (!list) return contents;
  for (const typename Logic::Entry* e = list->begin(); e != list->end(); ++e)
    contents[e->key.c_str()] = textsOf(*e->value.get());
  return contents;
}

inline Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}
inline uint32_t u32(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline int32_t i32(const Bytes& b, size_t at) {
  return static_cast<int32_t>(u32(b, at));
}
inline void putU32(Bytes& b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

// The positions the helpers read, written out as the numbers of the format (the library's
// names for them are checked against these, not used to compute them).
inline constexpr uint32_t kRootAt = 20;       // m_root in the header
inline constexpr uint32_t kCountAt = 4;       // m_count in an array block
inline constexpr uint32_t kSpareAt = 8;       // m_spare in an array block
inline constexpr uint32_t kArrayHead = 12;    // m_uses, m_count, m_spare before entry 0
inline constexpr uint32_t kEntryBytes = 132;  // a 128-byte key, then the item link
inline constexpr uint32_t kLinkAt = 128;      // the item link inside an entry
inline constexpr uint32_t kSidCountAt = 132;  // m_sidCount in an item
inline constexpr uint32_t kSidsAt = 136;      // the first SID text in an item
// Whether the library's names for these positions agree, for the instance `Logic` of `Item`.
template <typename Logic, typename Item>
constexpr bool layoutAgrees() {
  using Block = typename Logic::ArrayBlock;
  return kRootAt == offsetof(typename Logic::Header, m_root) && kCountAt == Block::kCountAt &&
         kSpareAt == Block::kSpareAt && kArrayHead == Block::kHeadBytes &&
         kEntryBytes == Block::kEntryBytes && kLinkAt == Block::kValueAt &&
         kSidCountAt == offsetof(Item, m_sidCount) && kSidsAt == offsetof(Item, m_sids);
}

// Region offset of entry `i` of the array block at `block`, and of its item link.
inline uint32_t entryOffset(uint32_t block, uint32_t i) {
  return block + kArrayHead + kEntryBytes * i;
}
inline uint32_t linkOffset(uint32_t block, uint32_t i) {
  return entryOffset(block, i) + kLinkAt;
}
// Bytes of an array block with `slots` entry slots.
inline uint32_t arrayBytes(uint32_t slots) {
  return kArrayHead + kEntryBytes * slots;
}
// Region offset of the current array block's payload (the target of m_root).
inline uint32_t rootOffset(const Bytes& b) {
  return static_cast<uint32_t>(kRootAt + i32(b, kRootAt));
}
// Region offset of the item that entry `i` of the array block at `block` names.
inline uint32_t itemOffset(const Bytes& b, uint32_t block, uint32_t i) {
  uint32_t at = linkOffset(block, i);
  return static_cast<uint32_t>(at + i32(b, at));
}

// The structure check on the file at `path`, as `orxlocal sid check` runs it, with `held`
// listing the array blocks of this process's values lists.
// With `reportLeaks` false, what only wastes room (what a killed process may leave) passes.
template <typename Item>
ORXCacheCheckReport checkFileOf(const std::string& path, bool exactHolders = true,
                                std::vector<uint32_t> held = {}, bool reportLeaks = true) {
  Bytes bytes = readBytes(path);
  ORXCacheCheckOptions options;
  options.heldArrays = std::move(held);
  options.exactHolders = exactHolders;
  options.reportLeaks = reportLeaks;
  return checkCacheFile<Item>(bytes.data(), bytes.size(), options);
}

// Drives each record check of the cache logic instance `Logic` into its fatal record, its function
// named `name` + "<operation>" (the instance's prefix); `path` names a file the checks may make.
template <typename Logic>
void expectRecordChecksAreFatal(const std::string& path, const std::string& name) {
  const std::string prefix = "ORXLibLocal: fatal abort at agent/core/src/ORXCore/ORXCacheLogic:";
  auto escaped = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
      out += c;
    }
    return out;
  };
  EXPECT_DEATH(
      {
        boost::intrusive_ptr<Logic> cache = openCacheOf<Logic>(path);
        insertTexts(*cache, "a", {});
      },
      escaped(prefix + "1150 in " + name + "insert"));
  EXPECT_DEATH(
      {
        boost::intrusive_ptr<Logic> cache = openCacheOf<Logic>(path);
        insertTexts(*cache, "b", {"x"});
        updateTexts(*cache, "b", {});
      },
      escaped(prefix + "1243 in " + name + "update"));
}

// The names in `folder` that start with `prefix`, sorted.
inline std::vector<std::string> filesNamed(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir))
      if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) names.push_back(e->d_name);
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Writes one 32-bit word into the file at `path` in place (same inode, as another process
// scribbling on a mapped file would).
inline bool pokeU32(const std::string& path, uint32_t offset, uint32_t value) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(reinterpret_cast<const char*>(&value), sizeof value);
  return static_cast<bool>(f);
}

// The key -> texts map of the current index, read from the bytes alone (nothing is opened, so
// nothing is repaired). REQUIRES: the bytes passed the structure check.
inline std::map<std::string, std::vector<std::string>> rawContents(const Bytes& b) {
  std::map<std::string, std::vector<std::string>> contents;
  const uint32_t root = rootOffset(b);
  const uint32_t count = u32(b, root + kCountAt);
  for (uint32_t i = 0; i < count; ++i) {
    const std::string key(reinterpret_cast<const char*>(b.data() + entryOffset(root, i)));
    const uint32_t item = itemOffset(b, root, i);
    std::vector<std::string>& texts = contents[key];
    for (uint32_t t = 0; t < u32(b, item + kSidCountAt); ++t)
      texts.emplace_back(reinterpret_cast<const char*>(b.data() + item + kSidsAt + 128 * t));
  }
  return contents;
}

}  // namespace ORX::test
