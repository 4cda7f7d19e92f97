// A SID cache file at its limits: a fresh file of any length, a cache grown to its maximum.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
  for (const off_t length :
       {off_t{0}, off_t{1}, off_t{8191}, off_t{8193}, off_t{8404}, off_t{3 * page + 5}}) {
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
  constexpr size_t kKeys = 1000000;
  // The records in one buffer, each of one text: a quarter of a gigabyte, not a million
  // allocations.
  const size_t size = ORXSIDItem::sizeFor(1);
  std::vector<char> buffer(kKeys * size);
  std::vector<std::pair<Key, const ORXSIDItem*>> records;
  records.reserve(kKeys);
  char key[128];
  for (size_t i = 0; i < kKeys; ++i) {
    std::snprintf(key, sizeof key, "S-1-5-21-%07zu", i);  // in key order
    auto* item = reinterpret_cast<ORXSIDItem*>(buffer.data() + i * size);
    item->m_keySid = key;
    item->m_sidCount = 1;
    item->m_sids[0] = "S-1-1-0";
    records.emplace_back(Key(key), item);
  }
  ASSERT_EQ(cache->bulkLoad(records), 0) << getErrorMessage();
  records = {};
  buffer = {};
  EXPECT_EQ(insertTexts(*cache, "S-1-5-21-9999999", {"S-1-1-0"}), 0) << getErrorMessage();
  EXPECT_EQ(insertTexts(*cache, "S-1-5-21-0000000x", {"S-1-1-0"}), 0) << getErrorMessage();
  EXPECT_TRUE(cache->getCopy(Key("S-1-5-21-0500000")));
}

// Writes `bytes` to a new file at `path` as `cp --sparse=always` does: pages of zeros are left
// as holes.
bool writeSparse(const std::string& path, const Bytes& bytes, size_t page) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  for (size_t at = 0; ok && at < bytes.size(); at += page) {
    const size_t n = std::min(page, bytes.size() - at);
    bool zero = true;
    for (size_t i = 0; i < n && zero; ++i) zero = bytes[at + i] == 0;
    if (!zero) ok = ::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) == ssize_t(n);
  }
  return ::close(fd) == 0 && ok;
}

// Writes zeros to a new file at `path` until the file system is full.
void fillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const std::vector<char> chunk(64 * 1024, 0);
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  // The last pages, one at a time.
  while (::write(fd, chunk.data(), 4096) > 0) {
  }
  ::close(fd);
}

// On a tmpfs of its own: a cache restored as a sparse copy onto a file system that then fills
// up. The opening serves look-ups, a change is refused with -10 (never a SIGBUS), nothing
// stored is lost, and once there is room again the next change succeeds.
ORX_TEST_CHILD(sid_sparse_full) {
  const std::string dir = args.at(0);
  if (int rc = mountPrivateTmpfs(dir, "size=4m,mode=0700"); rc != 0) return rc;
  const std::string source = dir + "/source", path = dir + "/tekagent.sid.cache";
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  {
    // A file of 2 MiB, formatted at that size: its middle is one free block of zeros.
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    CHILD_CHECK(fd >= 0 && ::ftruncate(fd, 2 << 20) == 0 && ::close(fd) == 0);
    LogicPtr cache = openCache(source);
    CHILD_CHECK(cache);
    for (int i = 0; i < 20; ++i)
      CHILD_CHECK(insertTexts(*cache, "S-1-5-21-" + std::to_string(i), {"S-1-1-0"}) == 0);
  }
  CHILD_CHECK(writeSparse(path, readBytes(source), page));
  CHILD_CHECK(::unlink(source.c_str()) == 0);
  struct stat st;
  CHILD_CHECK(::stat(path.c_str(), &st) == 0 && st.st_blocks * 512 < st.st_size);
  fillUp(dir + "/filler");

  LogicPtr cache = openCache(path);
  CHILD_CHECK(cache);
  CHILD_CHECK(cache->getCopy(Key("S-1-5-21-7")));
  // A record of 256 KiB: its block lies in the holes, where a store would raise SIGBUS.
  const std::vector<std::string> many(2000, "S-1-5-32-545");
  const int refused = insertTexts(*cache, "S-1-5-21-100", many);
  CHILD_CHECK(refused == cachelogic::kNoRoom);
  CHILD_CHECK(std::strstr(getErrorMessage(), "no room") != nullptr);
  CHILD_CHECK(cache->remove(Key("S-1-5-21-7")) == cachelogic::kNoRoom);
  CHILD_CHECK(contentsOf(*cache).size() == 20u);

  CHILD_CHECK(::unlink((dir + "/filler").c_str()) == 0);
  CHILD_CHECK(insertTexts(*cache, "S-1-5-21-100", many) == 0);
  CHILD_CHECK(::stat(path.c_str(), &st) == 0 && st.st_blocks * 512 >= st.st_size);
  CHILD_CHECK(contentsOf(*cache).size() == 21u);
  cache.reset();
  CHILD_CHECK(checkFile(path).ok());
  return 0;
}

TEST(ORXSIDCacheLimitsTest, ASparseCopyOnAFullFileSystemRefusesChangesWithoutASignal) {
  TempDir dir;
  const int code = waitChildFor(spawnChild("sid_sparse_full", {dir.path()}), 25000);
  if (code == kSkipChild) GTEST_SKIP() << "no private tmpfs here (needs root and mounts)";
  EXPECT_EQ(code, 0) << "128 + 7 would be a SIGBUS";
}

}  // namespace
}  // namespace ORX
