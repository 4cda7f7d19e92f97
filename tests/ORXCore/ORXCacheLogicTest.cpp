#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "CacheTestUtil.h"
#include "ORXCommon/ORXError.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;

const size_t kPage = ORXMemoryMappedFile::getMemoryPageSize();

class ORXCacheLogicTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("tekagent.sid.cache");
};

TEST_F(ORXCacheLogicTest, FreshFileIsLaidOutByteForByte) {
  if (kPage != 4096) GTEST_SKIP() << "the layout below is for 4096-byte pages";
  ASSERT_TRUE(openCache(path_)) << getErrorMessage();
  Bytes b = readBytes(path_);
  ASSERT_EQ(b.size(), 8192u);
  EXPECT_EQ(i32(b, 0), 56);  // the free list's head names the block at 56
  EXPECT_EQ(u32(b, 4), 1u);
  EXPECT_EQ(u32(b, 8), 208u);  // 56 header bytes + one 19-unit array block
  EXPECT_EQ(u32(b, 12), 8192u);
  EXPECT_EQ(u32(b, 16), 56u);
  EXPECT_EQ(i32(b, 20), 8192 - 144 - 20);  // m_root: the last 144 bytes of the file
  EXPECT_EQ(b[24], 0);
  EXPECT_EQ(u32(b, 25), 0xCACEFE03u);
  EXPECT_EQ(u32(b, 29), 53u);
  EXPECT_EQ(u32(b, 33), 128u);
  EXPECT_EQ(u32(b, 37), 170u);
  EXPECT_EQ(u32(b, 41), 264u);
  EXPECT_EQ(u32(b, 45), 1u);
  EXPECT_EQ(u32(b, 49), 1u);
  // The free block at 56: 998 units, linking back to the head.
  EXPECT_EQ(i32(b, 56), -56);
  EXPECT_EQ(u32(b, 60), 998u);
  // The array block: the last heap block, 19 units; m_uses 1, m_count 0, m_spare 1.
  EXPECT_EQ(u32(b, 8192 - 152 + 4), 19u);
  EXPECT_EQ(i32(b, 8192 - 144), 1);
  EXPECT_EQ(u32(b, 8192 - 140), 0u);
  EXPECT_EQ(u32(b, 8192 - 136), 1u);
  EXPECT_EQ(i32(b, 8192 - 4), 1);  // the seed slot's value is null
  ORXCacheCheckReport report = checkFile(path_);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
  EXPECT_EQ(report.keys, 0u);

  // The seed entry of the SID cache: a 34-unit item directly below the array block.
  LogicPtr cache = openCache(path_);
  ASSERT_EQ(insertTexts(*cache, "S-1-5-32-544", {"S-1-2-0"}), 0);
  b = readBytes(path_);
  EXPECT_EQ(u32(b, 60), 964u);
  EXPECT_EQ(u32(b, 8192 - 152 - 272 + 4), 34u);
  EXPECT_EQ(itemOffset(b, rootOffset(b), 0), 8192u - 152 - 272 + 8);
}

// A valid file whose header field at `offset` is changed to `value` fails with `code`; the
// first attempt invalidates it, and the recovery replaces it: a file of another format by a
// fresh one, an invalidated file of ours by one that keeps its records. Either way a copy of
// the failed file is kept beside it.
struct HeaderCase {
  const char* name;
  size_t offset;
  uint32_t value;
  int code;
};

class ORXCacheValidationTest : public ORXCacheLogicTest,
                               public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(ORXCacheValidationTest, FailsWithItsCodeAndIsRecreated) {
  const HeaderCase& c = GetParam();
  {
    LogicPtr cache = openCache(path_);
    ASSERT_TRUE(cache);
    ASSERT_EQ(insertTexts(*cache, "S-1-5-32-544", {"S-1-2-0"}), 0);
  }
  Bytes b = readBytes(path_);
  putU32(b, c.offset, c.value);
  writeBytes(path_, b);

  boost::intrusive_ptr<Logic> probe(new Logic(path_, kMaxItem, kMaxLists, kMaxFile));
  clearErrorMessage();
  EXPECT_EQ(probe->initialize(false), c.code);
  EXPECT_FALSE(probe->isInitialized());
  EXPECT_NE(std::string(getErrorMessage()).find("code " + std::to_string(c.code)),
            std::string::npos)
      << "the reason is told: " << getErrorMessage();
  EXPECT_EQ(u32(readBytes(path_), 49), c.offset == 49 ? 0u : 1u) << "not invalidated";
  EXPECT_EQ(probe->initialize(true), c.code);
  EXPECT_EQ(u32(readBytes(path_), 49), 0u) << "invalidated on failure";
  probe.reset();

  LogicPtr cache = openCache(path_);
  ASSERT_TRUE(cache) << getErrorMessage();
  const bool ours = c.offset == 49;
  EXPECT_EQ(contentsOf(*cache).size(), ours ? 1u : 0u) << "salvaged only when ours";
  b = readBytes(path_);
  EXPECT_EQ(u32(b, 49), 1u);
  EXPECT_EQ(u32(b, 8), ours ? 480u : 208u);
  EXPECT_TRUE(checkFile(path_).ok());
  EXPECT_EQ(filesNamed(dir_.path(), "tekagent.sid.cache.damaged-").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Header, ORXCacheValidationTest,
                         ::testing::Values(HeaderCase{"HeaderSize52", 29, 52, -11},
                                           HeaderCase{"KeySize64", 33, 64, -13},
                                           HeaderCase{"Invalidated", 49, 0, -14},
                                           HeaderCase{"OtherValueTag", 37, 171, -15},
                                           HeaderCase{"OtherItemSize", 41, 263, -16}),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) {
                           return info.param.name;
                         });

TEST_F(ORXCacheLogicTest, ValidationChecksInOrder) {
  ASSERT_TRUE(openCache(path_));
  Bytes b = readBytes(path_);
  putU32(b, 37, 171);  // value tag
  putU32(b, 33, 64);   // key size, checked before the value tag
  putU32(b, 29, 52);   // header size, checked before the key size
  writeBytes(path_, b);
  boost::intrusive_ptr<Logic> probe(new Logic(path_, kMaxItem, kMaxLists, kMaxFile));
  EXPECT_EQ(probe->initialize(false), -11);
}

// A file at the path that is not a cache, nor one whose formatting was cut short, is never
// written: every opening, with recovery or without, fails with -12 and a level 1 record naming
// the file, and leaves it byte for byte, with no copy beside it.
TEST_F(ORXCacheLogicTest, AFileThatIsNotACacheIsLeftByteForByte) {
  Bytes otherMagic(8192, 0);
  putU32(otherMagic, 25, 0xCACEFE04);
  putU32(otherMagic, 12, 8192);
  Bytes dirtyButWritten(8192, 0);  // the dirty mark, but bytes no formatting writes
  dirtyButWritten[24] = 1;
  dirtyButWritten[4000] = 'x';
  const std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
  const std::vector<std::pair<const char*, Bytes>> files = {
      {"six bytes of text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}},
      {"a password file", Bytes(passwd.begin(), passwd.end())},
      {"another magic", otherMagic},
      {"a dirty mark over other bytes", dirtyButWritten},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    writeBytes(path_, bytes);
    ::chmod(path_.c_str(), 0600);
    LogCapture log;
    EXPECT_FALSE(openCache(path_));
    boost::intrusive_ptr<Logic> probe(new Logic(path_, kMaxItem, kMaxLists, kMaxFile));
    EXPECT_EQ(probe->initialize(true), -12);
    EXPECT_EQ(readBytes(path_), bytes);
    EXPECT_TRUE(filesNamed(dir_.path(), "tekagent.sid.cache.").empty());
    bool named = false;
    for (const LogRecord& r : log.records())
      named = named || (r.level == 1 && r.text.find(path_) != std::string::npos);
    EXPECT_TRUE(named) << "a level 1 record names the file";
  }
}

// What a formatting leaves when it is killed part way, and a file of zero bytes, are formatted
// afresh, never kept aside.
TEST_F(ORXCacheLogicTest, AFormattingCutShortIsFormattedAgain) {
  if (kPage != 4096) GTEST_SKIP() << "the layout below is for 4096-byte pages";
  ASSERT_TRUE(openCache(path_));
  const Bytes formatted = readBytes(path_);
  Bytes cut = formatted;
  cut[24] = 1;         // the mark, set first
  putU32(cut, 20, 1);  // and no root yet: the root is stored last
  Bytes zeros(8192, 0);
  Bytes shortZeros(100, 0);
  for (const Bytes& bytes : {cut, zeros, shortZeros}) {
    writeBytes(path_, bytes);
    LogicPtr cache = openCache(path_);
    ASSERT_TRUE(cache) << getErrorMessage();
    EXPECT_EQ(readBytes(path_), formatted);
    EXPECT_TRUE(filesNamed(dir_.path(), "tekagent.sid.cache.damaged-").empty());
  }
}

TEST_F(ORXCacheLogicTest, NothingWorksBeforeInitialize) {
  boost::intrusive_ptr<Logic> cache(new Logic(path_, kMaxItem, kMaxLists, kMaxFile));
  EXPECT_FALSE(cache->isInitialized());
  EXPECT_EQ(insertTexts(*cache, "a", {"b"}), -7);
  EXPECT_EQ(updateTexts(*cache, "a", {"b"}), -7);
  EXPECT_EQ(cache->remove(Key("a")), -7);
  EXPECT_FALSE(cache->getCopy(Key("a")));
  EXPECT_FALSE(cache->getValuesList());
  EXPECT_EQ(::access(path_.c_str(), F_OK), -1) << "no file made";
}

TEST_F(ORXCacheLogicTest, RecordOperations) {
  LogicPtr cache = openCache(path_);
  ASSERT_TRUE(cache && cache->isInitialized());
  EXPECT_EQ(insertTexts(*cache, "S-1-5-21-1", {"S-1-5-32-545"}), 0);
  EXPECT_EQ(insertTexts(*cache, "S-1-5-21-1", {"S-1-9"}), -5);
  EXPECT_EQ(updateTexts(*cache, "S-1-5-21-2", {"S-1-9"}), -6);
  EXPECT_EQ(cache->remove(Key("S-1-5-21-2")), -6);
  EXPECT_EQ(insertTexts(*cache, "S-1-5-21-0", {"S-1-1-0", "S-1-5-11"}), 0);

  std::shared_ptr<TestRecord> copy = cache->getCopy(Key("S-1-5-21-1"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(textsOf(*copy), std::vector<std::string>{"S-1-5-32-545"});
  EXPECT_STREQ(copy->m_keySid.c_str(), "S-1-5-21-1");
  EXPECT_EQ(copy->m_refs, 1) << "the stored m_refs word comes along";
  EXPECT_FALSE(cache->getCopy(Key("S-1-5-21-3")));

  EXPECT_EQ(updateTexts(*cache, "S-1-5-21-1", {"S-1-5-32-545", "S-1-5-32-546"}), 0);
  EXPECT_EQ(textsOf(*cache->getCopy(Key("S-1-5-21-1"))),
            (std::vector<std::string>{"S-1-5-32-545", "S-1-5-32-546"}));
  EXPECT_EQ(cache->remove(Key("S-1-5-21-0")), 0);
  EXPECT_FALSE(cache->getCopy(Key("S-1-5-21-0")));
  auto contents = contentsOf(*cache);
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents.begin()->first, "S-1-5-21-1");
  ORXCacheCheckReport report = checkFile(path_);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
}

TEST_F(ORXCacheLogicTest, RecordsUpToTheMaximumSizeAreStored) {
  const uint32_t max = TestRecord::sizeFor(2);  // 392 bytes
  LogicPtr cache = openCache(path_, kMaxFile, max);
  ASSERT_TRUE(cache);
  EXPECT_EQ(insertTexts(*cache, "a", {"x", "y"}), 0);
  EXPECT_EQ(insertTexts(*cache, "b", {"x", "y", "z"}), -3);
  EXPECT_FALSE(cache->getCopy(Key("b")));
  EXPECT_EQ(updateTexts(*cache, "a", {"x", "y", "z"}), -3);
  EXPECT_EQ(textsOf(*cache->getCopy(Key("a"))), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(checkFile(path_).ok());
}

using ORXCacheLogicDeathTest = ORXCacheLogicTest;

TEST_F(ORXCacheLogicDeathTest, SmallRecordsAndNegativeCountsEndTheProcess) {
  // The template's own names: only an instance that names itself (the SID cache's) says more.
  expectRecordChecksAreFatal<Logic>(path_, "ORX::ORXCacheLogic::");
  EXPECT_DEATH(
      {
        ORXCachedItemRefCounterBase<int> count{-1};
        count.decRef();
      },
      "ORXLibLocal: fatal abort at agent/core/src/ORXCore/ORXCacheLogic:66 in "
      "ORX::ORXCachedItemRefCounterBase<int>::decRef");
}

// Growth: the larger of a fifth of the size and five times the request, in whole pages.
TEST_F(ORXCacheLogicTest, GrowthTakesAFifthOrFiveTimesTheRequest) {
  if (kPage != 4096) GTEST_SKIP() << "the sizes below are for 4096-byte pages";
  LogicPtr cache = openCache(path_);
  ASSERT_TRUE(cache);
  const size_t initial = 8192;
  ASSERT_EQ(cache->currentStorage()->getSize(), initial);
  {
    // Small requests until the heap is full: a fifth of the file is the larger step.
    Logic::LockGuard guard(*cache);
    ASSERT_TRUE(guard.isLocked());
    int n = 0;
    while (cache->currentStorage()->getSize() == initial) {
      ASSERT_NE(cache->allocateGrowing(264), nullptr);
      ASSERT_LT(++n, 100);
    }
  }
  // 8192 + 8192 / 5 (more than 5 * 264), rounded up to pages.
  const uint64_t afterSmall = 12288;
  EXPECT_EQ(cache->currentStorage()->getSize(), afterSmall);
  EXPECT_EQ(readBytes(path_).size(), afterSmall);
  EXPECT_EQ(u32(readBytes(path_), 12), afterSmall) << "m_total follows the file";
}

TEST_F(ORXCacheLogicTest, AnInsertThatNeedsRoomGrowsByFiveTimesTheRecord) {
  if (kPage != 4096) GTEST_SKIP() << "the sizes below are for 4096-byte pages";
  LogicPtr cache = openCache(path_);
  ASSERT_TRUE(cache);
  ASSERT_EQ(insertTexts(*cache, "S-1-5-21-small", {"S-1-1-0"}), 0);
  ASSERT_EQ(cache->currentStorage()->getSize(), 8192u);
  // A record of 80 texts takes 136 + 80 * 128 = 10376 bytes: 8192 + 5 * 10376, rounded up to
  // pages.
  const uint64_t expected = 61440;
  ASSERT_EQ(insertTexts(*cache, "S-1-5-21-big", std::vector<std::string>(80, "S-1-5-32-545")), 0);
  EXPECT_EQ(cache->currentStorage()->getSize(), expected);
  Bytes b = readBytes(path_);
  EXPECT_EQ(b.size(), expected);
  EXPECT_EQ(u32(b, 12), expected);
  EXPECT_EQ(textsOf(*cache->getCopy(Key("S-1-5-21-small"))), std::vector<std::string>{"S-1-1-0"});
  EXPECT_EQ(cache->getCopy(Key("S-1-5-21-big"))->m_sidCount, 80u);
  ORXCacheCheckReport report = checkFile(path_);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
  EXPECT_EQ(report.keys, 2u);
}

TEST_F(ORXCacheLogicTest, GrowthPastTheMaximumIsRefused) {
  const uint32_t max = 3 * static_cast<uint32_t>(kPage);
  LogicPtr cache = openCache(path_, max);
  ASSERT_TRUE(cache);
  int n = 0;
  int rc = 0;
  size_t size = 0;
  while (true) {
    size = cache->currentStorage()->getSize();
    rc = insertTexts(*cache, "S-1-5-21-" + std::to_string(1000 + n), {"S-1-1-0"});
    if (rc != 0) break;
    ++n;
    ASSERT_LT(n, 1000);
  }
  EXPECT_EQ(rc, -10);
  EXPECT_LE(size, max);
  EXPECT_EQ(cache->currentStorage()->getSize(), size);
  EXPECT_EQ(readBytes(path_).size(), size);
  EXPECT_EQ(insertTexts(*cache, "S-1-5-21-late", {"S-1-1-0"}), -10);
  EXPECT_EQ(updateTexts(*cache, "S-1-5-21-1000", std::vector<std::string>(60, "S-1-1-0")), -10);
  EXPECT_EQ(readBytes(path_).size(), size);
  EXPECT_EQ(contentsOf(*cache).size(), static_cast<size_t>(n));
  EXPECT_EQ(textsOf(*cache->getCopy(Key("S-1-5-21-1000"))), std::vector<std::string>{"S-1-1-0"});
  ORXCacheCheckReport report = checkFile(path_);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
  {
    Logic::LockGuard guard(*cache);
    EXPECT_EQ(cache->allocateGrowing(max), nullptr);
  }
  EXPECT_EQ(readBytes(path_).size(), size);
}

// Values lists pin the array block that was current when they were made.
TEST_F(ORXCacheLogicTest, InsertWhileAListHoldsTheIndexCopiesIt) {
  LogicPtr cache = openCache(path_);
  ASSERT_EQ(insertTexts(*cache, "a", {"1"}), 0);
  ASSERT_EQ(insertTexts(*cache, "b", {"2"}), 0);
  const uint32_t usedBefore = u32(readBytes(path_), 8);
  Logic::ValuesListPtr list = cache->getValuesList();
  ASSERT_TRUE(list);
  const uint32_t held = list->blockOffset();
  Bytes heldBytes = readBytes(path_);
  EXPECT_EQ(i32(heldBytes, held), 2) << "m_root and the list";

  ASSERT_EQ(insertTexts(*cache, "c", {"3"}), 0);
  Bytes b = readBytes(path_);
  EXPECT_NE(rootOffset(b), held);
  EXPECT_EQ(i32(b, held), 1);
  EXPECT_TRUE(std::equal(b.begin() + held + 4, b.begin() + held + arrayBytes(2),
                         heldBytes.begin() + held + 4))
      << "the held block is untouched";
  ASSERT_EQ(list->end() - list->begin(), 2);
  EXPECT_STREQ(list->begin()[1].key.c_str(), "b");
  EXPECT_EQ(u32(b, rootOffset(b) + 4), 3u);
  EXPECT_EQ(i32(b, itemOffset(b, held, 0)), 2) << "both blocks name the item of a";
  ORXCacheCheckReport report = checkFile(path_, true, {held});
  EXPECT_TRUE(report.ok()) << joined(report.problems);
  EXPECT_EQ(report.olderArrays, 1u);

  list.reset();
  b = readBytes(path_);
  EXPECT_EQ(i32(b, itemOffset(b, rootOffset(b), 0)), 1);
  report = checkFile(path_);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
  EXPECT_EQ(report.olderArrays, 0u);
  EXPECT_EQ(report.keys, 3u);
  auto blockBytes = [](uint32_t payload) {
    return (ORXSharedMemoryManager::ceil8(payload) + 1) * 8;
  };
  // The copy made for the insert has room for the new key and half as many again.
  EXPECT_EQ(u32(b, rootOffset(b) + 8), 1u) << "m_spare";
  EXPECT_EQ(u32(b, 8), usedBefore + blockBytes(TestRecord::sizeFor(1)) + blockBytes(arrayBytes(4)) -
                           blockBytes(arrayBytes(2)))
      << "one more item, and a 4-slot block in place of the 2-slot one";
}

TEST_F(ORXCacheLogicTest, UpdateAndRemoveWhileAListHoldsKeepTheOldItems) {
  LogicPtr cache = openCache(path_);
  ASSERT_EQ(insertTexts(*cache, "a", {"old"}), 0);
  ASSERT_EQ(insertTexts(*cache, "b", {"gone"}), 0);
  const uint32_t usedBefore = u32(readBytes(path_), 8);
  Logic::ValuesListPtr list = cache->getValuesList();
  ASSERT_TRUE(list);
  const uint32_t held = list->blockOffset();

  ASSERT_EQ(updateTexts(*cache, "a", {"new"}), 0);
  ASSERT_EQ(cache->remove(Key("b")), 0);
  Bytes b = readBytes(path_);
  const uint32_t oldA = itemOffset(b, held, 0);
  EXPECT_EQ(i32(b, oldA), 1) << "only the held block names the old item";
  EXPECT_EQ(textsOf(*list->begin()[0].value.get()), std::vector<std::string>{"old"});
  EXPECT_EQ(textsOf(*list->begin()[1].value.get()), std::vector<std::string>{"gone"});
  EXPECT_EQ(textsOf(*cache->getCopy(Key("a"))), std::vector<std::string>{"new"});
  EXPECT_FALSE(cache->getCopy(Key("b")));
  ORXCacheCheckReport report = checkFile(path_, true, {held});
  EXPECT_TRUE(report.ok()) << joined(report.problems);

  list.reset();
  report = checkFile(path_);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
  b = readBytes(path_);
  // Two items went (old a, b) and one came (new a); the index copy has one entry less.
  EXPECT_EQ(u32(b, 8), usedBefore - 272);
}

TEST_F(ORXCacheLogicTest, TheSeventeenthListIsNull) {
  LogicPtr cache = openCache(path_);
  ASSERT_EQ(insertTexts(*cache, "a", {"1"}), 0);
  std::vector<Logic::ValuesListPtr> lists;
  for (int i = 0; i < 16; ++i) {
    lists.push_back(cache->getValuesList());
    ASSERT_TRUE(lists.back()) << i;
  }
  EXPECT_EQ(cache->getValuesListCount(), 16u);
  EXPECT_FALSE(cache->getValuesList());
  EXPECT_EQ(i32(readBytes(path_), rootOffset(readBytes(path_))), 17);
  lists.pop_back();
  EXPECT_TRUE(cache->getValuesList());
  lists.clear();
  EXPECT_EQ(cache->getValuesListCount(), 0u);
  EXPECT_TRUE(checkFile(path_).ok());
}

TEST_F(ORXCacheLogicTest, AListKeepsItsViewAcrossGrowth) {
  LogicPtr cache = openCache(path_);
  ASSERT_EQ(insertTexts(*cache, "a", {"1"}), 0);
  Logic::ValuesListPtr list = cache->getValuesList();
  ASSERT_EQ(insertTexts(*cache, "big", std::vector<std::string>(100, "S-1-1-0")), 0);
  EXPECT_GT(cache->currentStorage()->getSize(), cachefile::initialSize(kPage));
  ASSERT_EQ(list->end() - list->begin(), 1);
  EXPECT_EQ(textsOf(*list->begin()->value.get()), std::vector<std::string>{"1"});
  list.reset();
  ORXCacheCheckReport report = checkFile(path_);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
  EXPECT_EQ(report.keys, 2u);
}

// An insert into a full index makes room for half as many keys again, so a cache built one key
// at a time copies its index a logarithmic number of times, not once per key.
TEST_F(ORXCacheLogicTest, TheIndexGrowsGeometrically) {
  LogicPtr cache = openCache(path_);
  std::set<uint32_t> roots;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(insertTexts(*cache, "S-1-5-21-" + std::to_string(1000 + i), {"S-1-1-0"}), 0);
    roots.insert(rootOffset(readBytes(path_)));
  }
  // 1 slot, then 2, 4, 7, 11, 17, 26, 40, 61, 92, 139 and 209: twelve blocks in all.
  EXPECT_EQ(roots.size(), 12u);
  ORXCacheCheckReport report = checkFile(path_);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
  EXPECT_EQ(report.keys, 200u);
}

TEST_F(ORXCacheLogicTest, ModifyReadsAndWritesUnderOneHold) {
  LogicPtr cache = openCache(path_);
  auto appendText = [&](const std::string& key, const std::string& text) {
    return cache->modify(
        Key(key), [&](const TestRecord* stored, std::shared_ptr<TestRecord>& next) {
          std::vector<std::string> texts = stored ? textsOf(*stored) : std::vector<std::string>{};
          if (std::find(texts.begin(), texts.end(), text) != texts.end())
            return ORXCacheChange::kKeep;
          texts.push_back(text);
          next = makeItem(key, texts);
          return ORXCacheChange::kStore;
        });
  };
  EXPECT_EQ(appendText("a", "1"), 0);  // inserts
  EXPECT_EQ(appendText("a", "2"), 0);  // updates
  EXPECT_EQ(appendText("a", "2"), 0);  // keeps
  EXPECT_EQ(contentsOf(*cache),
            (std::map<std::string, std::vector<std::string>>{{"a", {"1", "2"}}}));
  auto removeKey = [&](const std::string& key) {
    return cache->modify(Key(key), [](const TestRecord*, std::shared_ptr<TestRecord>&) {
      return ORXCacheChange::kRemove;
    });
  };
  EXPECT_EQ(removeKey("a"), 0);
  EXPECT_EQ(removeKey("a"), -6);
  EXPECT_TRUE(contentsOf(*cache).empty());
  EXPECT_TRUE(checkFile(path_).ok());
}

TEST_F(ORXCacheLogicTest, BulkLoadMergesInOnePass) {
  LogicPtr cache = openCache(path_);
  ASSERT_EQ(insertTexts(*cache, "b", {"old"}), 0);
  ASSERT_EQ(insertTexts(*cache, "d", {"4"}), 0);
  std::vector<std::shared_ptr<TestRecord>> items = {makeItem("a", {"1"}), makeItem("b", {"2", "3"}),
                                                    makeItem("c", {"3"})};
  std::vector<std::pair<Key, const TestRecord*>> records;
  for (const auto& item : items) records.emplace_back(item->m_keySid, item.get());
  ASSERT_EQ(cache->bulkLoad(records), 0);
  EXPECT_EQ(contentsOf(*cache), (std::map<std::string, std::vector<std::string>>{
                                    {"a", {"1"}}, {"b", {"2", "3"}}, {"c", {"3"}}, {"d", {"4"}}}));
  ORXCacheCheckReport report = checkFile(path_);
  EXPECT_TRUE(report.ok()) << joined(report.problems);

  // Keys out of place or given twice are refused as such, not as a key that exists, and
  // nothing is loaded or left behind.
  auto refused = [&](std::vector<std::pair<Key, const TestRecord*>> input, const char* name) {
    EXPECT_EQ(cache->bulkLoad(input), -18) << name;
    EXPECT_NE(std::string(getErrorMessage()).find("strictly ascending"), std::string::npos)
        << name << ": " << getErrorMessage();
    EXPECT_EQ(contentsOf(*cache).size(), 4u) << name;
    ORXCacheCheckReport after = checkFile(path_);
    EXPECT_TRUE(after.ok()) << name << ": " << joined(after.problems);
  };
  refused({records[1], records[0], records[2]}, "OutOfOrder");
  refused({records[0], records[0]}, "Twice");
  refused({records[0], records[2], records[1]}, "LastOutOfOrder");
}

}  // namespace
}  // namespace ORX

namespace ORX {
namespace {

using namespace ORX::test;

// "k000042": keys of one width sort as their numbers.
std::string numbered(const char* prefix, int i) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%06d", prefix, i);
  return text;
}

class ORXCacheBulkTest : public ORXCacheLogicTest {
 protected:
  // Between two batches the file is at rest for every other process: no dirty mark, an odd write
  // sequence (no writer inside), and a sound structure.
  void expectAtRest(const char* when) {
    const Bytes b = readBytes(path_);
    EXPECT_EQ(b[24], 0) << when;
    EXPECT_EQ(u32(b, 45) % 2, 1u) << when;
    const ORXCacheCheckReport report = checkFile(path_);
    EXPECT_TRUE(report.ok()) << when << ": " << joined(report.problems);
  }
};

// A load of more records than one batch takes: after each batch the file is at rest and holds a
// prefix of the load (every key up to the last one loaded, none above); a control that says stop
// ends the load there. The records go before the keys the file holds, so every batch merges them
// into the middle of the index.
TEST_F(ORXCacheBulkTest, ALoadGoesInBatchesEachAPrefixAtRest) {
  LogicPtr cache = openCache(path_);
  ASSERT_TRUE(cache);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(insertTexts(*cache, numbered("m", i), {"old"}), 0);
  const int count = 70000;  // more than one merge takes
  std::vector<std::shared_ptr<TestRecord>> items;
  std::vector<std::pair<Key, const TestRecord*>> records;
  for (int i = 0; i < count; ++i) {
    items.push_back(makeItem(numbered("k", i), {"t" + std::to_string(i)}));
    records.emplace_back(items.back()->m_keySid, items.back().get());
  }
  std::vector<Logic::BulkProgress> seen;
  const auto control = [&](const Logic::BulkProgress& progress) {
    seen.push_back(progress);
    expectAtRest("between batches");
    const auto contents = contentsOf(*cache);
    EXPECT_EQ(contents.size(), 300 + progress.changed);
    EXPECT_TRUE(progress.hasLast);
    EXPECT_EQ(progress.last, records[progress.changed - 1].first);
    EXPECT_EQ(contents.count(numbered("k", static_cast<int>(progress.changed))), 0u);
    return seen.size() < 2;
  };
  ASSERT_EQ(cache->bulkLoad(records, control), 0) << getErrorMessage();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].batches, 2u);
  EXPECT_LT(seen[0].changed, seen[1].changed);
  EXPECT_LT(seen[1].changed, static_cast<uint64_t>(count));
  // Loading the whole again finishes it: the records loaded before are replaced by equal ones.
  ASSERT_EQ(cache->bulkLoad(records), 0) << getErrorMessage();
  const auto contents = contentsOf(*cache);
  ASSERT_EQ(contents.size(), 300u + count);
  for (int i = 0; i < count; i += 997)
    EXPECT_EQ(contents.at(numbered("k", i)), std::vector<std::string>{"t" + std::to_string(i)});
  EXPECT_EQ(contents.at(numbered("m", 299)), std::vector<std::string>{"old"});
  expectAtRest("after the load");
}

// What can refuse a load refuses it before anything is written: a record too large anywhere in
// it, or more records than the file may grow to hold.
TEST_F(ORXCacheBulkTest, ALoadThatCannotBeDoneLoadsNothing) {
  LogicPtr cache = openCache(path_, 256 * 1024, 64 * 1024);
  ASSERT_TRUE(cache);
  ASSERT_EQ(insertTexts(*cache, "a", {"1"}), 0);
  const auto before = contentsOf(*cache);
  std::vector<std::shared_ptr<TestRecord>> items;
  std::vector<std::pair<Key, const TestRecord*>> records;
  auto add = [&](const std::string& key, size_t texts) {
    items.push_back(makeItem(key, std::vector<std::string>(texts, "x")));
    records.emplace_back(items.back()->m_keySid, items.back().get());
  };
  add("b", 1);
  add("c", 600);  // 76 936 bytes: above the largest record
  add("d", 1);
  EXPECT_EQ(cache->bulkLoad(records), -3);
  EXPECT_EQ(contentsOf(*cache), before);
  records.clear();
  for (int i = 0; i < 1200; ++i) add(numbered("k", i), 1);  // 1200 x 272 bytes: above 256 KiB
  EXPECT_EQ(cache->bulkLoad(records), -10);
  EXPECT_NE(std::string(getErrorMessage()).find("do not fit"), std::string::npos)
      << getErrorMessage();
  EXPECT_EQ(contentsOf(*cache), before);
  expectAtRest("after the refusals");
}

// modifyEach over more records than one batch changes: between batches the file is at rest and
// every record up to the last key dealt with is changed, every one above it as it was; a
// control that says stop ends the walk there, and a second walk finishes it.
TEST_F(ORXCacheBulkTest, ModifyEachGoesInBatchesEachAPrefixAtRest) {
  LogicPtr cache = openCache(path_);
  ASSERT_TRUE(cache);
  const int count = 3 * static_cast<int>(Logic::kBatchChanges) + 100;
  {
    std::vector<std::shared_ptr<TestRecord>> items;
    std::vector<std::pair<Key, const TestRecord*>> records;
    for (int i = 0; i < count; ++i) {
      items.push_back(makeItem(numbered("k", i), {"old"}));
      records.emplace_back(items.back()->m_keySid, items.back().get());
    }
    ASSERT_EQ(cache->bulkLoad(records), 0);
  }
  const auto select = [](const TestRecord& stored) {
    return std::string(stored.m_sids[0].c_str()) == "old";
  };
  const auto change = [](const TestRecord* stored, std::shared_ptr<TestRecord>& next) {
    next = makeItem(stored->m_keySid.c_str(), {"new"});
    return ORXCacheChange::kStore;
  };
  std::vector<Logic::BulkProgress> seen;
  const auto control = [&](const Logic::BulkProgress& progress) {
    seen.push_back(progress);
    expectAtRest("between batches");
    EXPECT_TRUE(progress.hasLast);
    uint64_t changed = 0;
    for (const auto& [key, texts] : contentsOf(*cache)) {
      const bool done = !(progress.last < Key(key));
      EXPECT_EQ(texts, std::vector<std::string>{done ? "new" : "old"}) << key;
      changed += done ? 1 : 0;
    }
    EXPECT_EQ(changed, progress.changed);
    return seen.size() < 2;
  };
  ASSERT_EQ(cache->modifyEach(select, change, control), 0) << getErrorMessage();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].batches, 2u);
  EXPECT_LE(seen[0].changed, Logic::kBatchChanges);
  EXPECT_LT(seen[1].changed, static_cast<uint64_t>(count));
  ASSERT_EQ(cache->modifyEach(select, change), 0) << getErrorMessage();
  const auto contents = contentsOf(*cache);
  ASSERT_EQ(contents.size(), static_cast<size_t>(count));
  for (const auto& [key, texts] : contents)
    EXPECT_EQ(texts, std::vector<std::string>{"new"}) << key;
  expectAtRest("after the walk");
}

}  // namespace
}  // namespace ORX
