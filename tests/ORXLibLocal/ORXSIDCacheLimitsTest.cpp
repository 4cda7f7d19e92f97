// A SID cache file at its limits: a fresh file of any length, a cache grown to its maximum.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ORXLibLocal/SIDCacheTestUtil.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;

// A zero-filled file of any length is formatted to whole pages, and the growths that follow
// (each adds whole units) all succeed.
TEST(ORXSIDCacheLimitsTest, AZeroFilledFileOfAnyLengthTakesManyInserts) {
  const long page = ::sysconf(_SC_PAGESIZE);
  for (const off_t length : {off_t{1}, off_t{8191}, off_t{8193}, off_t{8404}, off_t{3 * page + 5}}) {
    TempDir dir;
    const std::string path = dir.file("tekagent.sid.cache");
    {
      FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
      ASSERT_EQ(::truncate(path.c_str(), length), 0);
    }
    LogicPtr cache = openCache(path);
    ASSERT_TRUE(cache) << length << ": " << getErrorMessage();
    const Bytes bytes = readBytes(path);
    EXPECT_EQ(bytes.size() % static_cast<size_t>(page), 0u) << length;
    EXPECT_EQ(u32(bytes, 12), bytes.size()) << length << ": m_total is the file's size";
    for (int i = 0; i < 300; ++i) {
      const std::string key = "S-1-5-21-" + std::to_string(i);
      ASSERT_EQ(insertTexts(*cache, key, {"S-1-1-0", "S-1-5-11"}), 0)
          << length << ", insert " << i << ": " << getErrorMessage();
    }
    EXPECT_EQ(contentsOf(*cache).size(), 300u);
    cache.reset();
    const ORXCacheCheckReport report = checkFile(path);
    EXPECT_TRUE(report.ok()) << length << ": " << joined(report.problems);
  }
}

// Growth asks for more than the request (a fifth of the file, or five times the request), but
// never more than the maximum while the maximum still holds the request: a cache fills up to its
// maximum, and the refusal then names what the request really needs.
TEST(ORXSIDCacheLimitsTest, ACacheGrowsUpToItsMaximum) {
  TempDir dir;
  const std::string path = dir.file("tekagent.sid.cache");
  constexpr uint32_t kMax = 1 << 20;
  LogicPtr cache = openCache(path, kMax);
  ASSERT_TRUE(cache);
  std::vector<std::string> texts(40, "S-1-5-21-1000000000-2000000000-3000000000-1001");
  int stored = 0;
  int code = 0;
  for (; stored < 1000; ++stored) {
    code = insertTexts(*cache, "S-1-5-21-" + std::to_string(stored), texts);
    if (code != 0) break;
  }
  EXPECT_EQ(code, cachelogic::kNoRoom);
  const std::string reason = getErrorMessage();
  EXPECT_NE(reason.find("the maximum is 1048576"), std::string::npos) << reason;
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kMax) << "the file grew to its maximum before it refused";
  // Each record takes 136 + 40 * 128 bytes and an index entry of 132: a file of 1 MiB holds
  // 194 of them and little else.
  EXPECT_GE(stored, 180);
  cache.reset();
  EXPECT_TRUE(checkFile(path).ok());
}

// A cache of a million keys, loaded in bulk, takes further inserts: the copy of its index an
// insert may need fits the file's maximum.
TEST(ORXSIDCacheLimitsTest, AMillionKeysLoadedInBulkTakeAnInsert) {
  TempDir dir;
  const std::string path = dir.file("tekagent.sid.cache");
  LogicPtr cache = openCache(path, ORXSIDCacheImpl::kMaxFileSize);
  ASSERT_TRUE(cache);
  constexpr int kKeys = 1000000;
  std::shared_ptr<ORXSIDItem> one = makeItem("S-1-5-21-0", {"S-1-1-0"});
  std::vector<std::shared_ptr<ORXSIDItem>> items;
  std::vector<std::pair<Key, const ORXSIDItem*>> records;
  items.reserve(kKeys);
  records.reserve(kKeys);
  char key[32];
  for (int i = 0; i < kKeys; ++i) {
    std::snprintf(key, sizeof key, "S-1-5-21-%07d", i);  // in key order
    items.push_back(makeItem(key, {"S-1-1-0"}));
    records.emplace_back(Key(key), items.back().get());
  }
  ASSERT_EQ(cache->bulkLoad(records), 0) << getErrorMessage();
  items.clear();
  records.clear();
  EXPECT_EQ(insertTexts(*cache, "S-1-5-21-9999999", {"S-1-1-0"}), 0) << getErrorMessage();
  EXPECT_EQ(insertTexts(*cache, "S-1-5-21-0000000x", {"S-1-1-0"}), 0) << getErrorMessage();
  EXPECT_TRUE(cache->getCopy(Key("S-1-5-21-0500000")));
}

}  // namespace
}  // namespace ORX
