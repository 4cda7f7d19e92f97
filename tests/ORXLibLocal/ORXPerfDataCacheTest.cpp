/*
 * Checks the layout, producer, writer and reader of a memory-mapped file that holds a ring of 1024
 * rows, with one record per class in each row. Most tests build a file with make(), damage or
 * inspect its words with poke32 and peek32 as another process could, and compare that with what
 * lock() and the walks report. A writer's round is lock, firstClass, then nextRecord before each
 * nextClass; a reader's walk is lock, lastRecord, then prevRecord until it returns non-zero.
 * Counter n lives in row n mod 1024, and the readable records are those above m_expired up to and
 * including m_lastRecord.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXUniqueFd.h"
#include "ORXLibLocal/ORXPerfDataCache.h"
#include "ORXLibLocal/internal/ORXPerfFileDescriptor.h"
#include "PerfTestFile.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using test::fileExists;
using test::kPerfEid;
using test::kPerfSource;
using test::peek32;
using test::poke32;
using namespace test;

char* bytes(void* p) {
  return static_cast<char*>(p);
}

// ---- naming ----

TEST(ORXPerfDataLayoutTest, NamesStayInsideThePerfdataFolder) {
  test::TempDir dir;
  test::ScopedEnv uploads("ORX_UPLOADS_DIR", dir.path());
  const std::string folder = dir.path() + "/perfdata";
  const std::string eid = kPerfEid.toString();
  EXPECT_EQ(ORXPerfDataLayout::getFolder(), folder);
  struct Case {
    ORXEID eid;
    std::string name;
    std::string expected;
  };
  // An invalid EID or a refused name gives an empty path, while an empty name gives the bare EID
  // without a dot. "..x" passes because it only makes a longer file name, "<eid>...x", and adds no
  // path component. The last case passes its length, 9, explicitly: built from the literal alone,
  // the string would end at the NUL and be the ordinary name "cpu".
  const Case cases[] = {
      {ORXEID(), "", ""},
      {ORXEID(), "cpu", ""},
      {kPerfEid, "", folder + "/" + eid},
      {kPerfEid, "cpu", folder + "/" + eid + ".cpu"},
      {kPerfEid, "..x", folder + "/" + eid + "...x"},
      {kPerfEid, ".", ""},
      {kPerfEid, "..", ""},
      {kPerfEid, "a/b", ""},
      {kPerfEid, "/../../victim", ""},
      {kPerfEid, std::string("cpu\0/../x", 9), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ORXPerfDataLayout::getCacheFile(c.eid, c.name), c.expected) << "name " << c.name;
}

// make() without a name creates the file that the tests then open as "t" under kPerfEid; it
// returns the path, so a test can reach the same file by path or by EID and name.
class ORXPerfDataCacheTest : public test::PerfFileTest {};

TEST_F(ORXPerfDataCacheTest, RefusedNameNeverReachesAFileOutsideTheFolder) {
  // "<eid>./../../victim" would resolve to <uploads>/victim once "<eid>." exists.
  const std::string victim = m_dir.file("uploads/victim");
  std::filesystem::create_directories(ORXPerfDataLayout::getFolder() + "/" + kPerfEid.toString() +
                                      ".");
  // The producer makes this file, so it is well formed: a lock() that reached it could not fail
  // merely because the contents are damaged, and the refusal below has to come from the name.
  ASSERT_EQ(perfproducer::createFile(victim, {8}), 0) << getErrorMessage();
  poke32(victim, 0, 1);  // as if left locked: a writer that reached it would remove it
  const std::string name = "/../../victim";
  ORXPerfDataCacheWriter writer(kPerfEid, name);
  // The starting text shows that getPath() overwrites the string when there is no path, instead of
  // leaving the caller's old value in it.
  std::string path = "unset";
  writer.getPath(path);
  EXPECT_EQ(path, "");
  EXPECT_EQ(writer.lock(1), 1);
  ORXPerfDataCacheReader reader(kPerfEid, 0, name);
  EXPECT_EQ(reader.lock(), 1);
  EXPECT_TRUE(fileExists(victim));
  EXPECT_EQ(peek32(victim, 0), 1);
}

TEST_F(ORXPerfDataCacheTest, WriterFromInvalidEidHasNoPath) {
  ORXPerfDataCacheWriter writer(ORXEID(), "cpu");
  std::string path = "unset";
  writer.getPath(path);
  EXPECT_EQ(path, "");
  EXPECT_EQ(writer.lock(1), 1);
  EXPECT_EQ(writer.getHeader(), nullptr);
}

// ---- producer ----

TEST_F(ORXPerfDataCacheTest, ProducerLaysOutTheInitialState) {
  // The header takes 20 bytes and each description without extra text 24, so the records start at
  // 20 + 3 * 24 = 92. A row is 8 + 12 + 20 = 40 bytes, which makes the whole file 92 + 1024 * 40 =
  // 41052 bytes.
  const std::string path = make({8, 12, 20});
  EXPECT_EQ(std::filesystem::file_size(path), 92u + 1024u * 40u);
  EXPECT_EQ(peek32(path, 0), 0);    // lock word
  EXPECT_EQ(peek32(path, 8), 92);   // records offset
  EXPECT_EQ(peek32(path, 12), 40);  // row size
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(peek32(path, test::infoOffset(k)), 24);
    EXPECT_EQ(peek32(path, test::lastRecordOffset(k)), 0);
    EXPECT_EQ(peek32(path, test::expiredOffset(k)), 0);
  }
  // The record size sits 12 bytes into a description; the third class was made with 20.
  EXPECT_EQ(peek32(path, test::infoOffset(2) + 12), 20);
}

// The producer puts a new file at the path instead of rewriting the old one, so a reader that has
// the old file mapped keeps its contents until it unlocks, and only a later lock() sees the
// replacement.
TEST_F(ORXPerfDataCacheTest, ProducerReplacesAFileWithoutDisturbingItsReaders) {
  const std::string path = make({64});
  {
    ORXPerfDataCacheWriter writer(kPerfEid, "t");
    ASSERT_EQ(writer.lock(1), 0);
    ORXPerfClassInfoCached* info;
    ORXPerfClassCached* record;
    for (int i = 0; i < 3; ++i) {
      // firstClass() has to run before every nextRecord(), because it hands out the slot of the
      // next counter. Rounds 0, 1 and 2 fill counters 1, 2 and 3 with 0x40, 0x41 and 0x42, which
      // is why the old reader expects counter 3 and 0x42 below.
      writer.firstClass(&info, &record, 0);
      std::memset(record, 0x40 + i, 64);
      writer.nextRecord();
    }
  }
  const std::string name = "t";
  ORXPerfDataCacheReader old(kPerfEid, 0, name);
  ASSERT_EQ(old.lock(), 0);
  make({4});  // smaller: cut in place, it would end the old reader with SIGBUS
  ORXPerfClassCached* record;
  ASSERT_EQ(old.lastRecord(&record), 0);
  EXPECT_EQ(old.currentRecord(), 3);
  EXPECT_EQ(bytes(record)[63], 0x42);
  old.unlock();

  ORXPerfDataCacheReader fresh(kPerfEid, 0, name);
  ASSERT_EQ(fresh.lock(), 0);
  EXPECT_EQ(fresh.getInfo()->m_recordSize, 4u);
  // The replacement starts with its counters at 0, so there is no record in it although the old
  // file had three.
  EXPECT_EQ(fresh.lastRecord(&record), 1);
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(ORXPerfDataLayout::getFolder()))
    entries.push_back(entry.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{kPerfEid.toString() + ".t"});  // no leftovers
}

// No sizes at all, a zero size and a refused name give EINVAL. Two classes of 2^22 bytes make a
// row of 2^23, and 1024 such rows need 2^33 bytes, more than a 32-bit offset can address, hence
// EFBIG. A refusal leaves no file at the path.
TEST_F(ORXPerfDataCacheTest, ProducerRefusesBadRecordSizes) {
  const std::string path = ORXPerfDataLayout::getCacheFile(kPerfEid, "t");
  EXPECT_EQ(perfproducer::createFile(kPerfEid, "t", {}), EINVAL);
  EXPECT_EQ(perfproducer::createFile(kPerfEid, "t", {8, 0}), EINVAL);
  EXPECT_EQ(perfproducer::createFile(kPerfEid, "t", {1u << 22, 1u << 22}), EFBIG);
  EXPECT_EQ(perfproducer::createFile(kPerfEid, "a/b", {8}), EINVAL);
  EXPECT_FALSE(fileExists(path));
}

// ---- writer ----

TEST_F(ORXPerfDataCacheTest, LockStoresTheValueAndUnlockClearsIt) {
  const std::string path = make({8});
  ORXPerfDataCacheWriter writer(path);
  ASSERT_EQ(writer.lock(7), 0) << getErrorMessage();
  ASSERT_NE(writer.getHeader(), nullptr);
  EXPECT_EQ(writer.getHeader()->m_lockWord, 7);
  // The value read through the file equals the one in the mapped header, so the mapping is shared
  // and other processes see the word.
  EXPECT_EQ(peek32(path, 0), 7);
  EXPECT_EQ(writer.unlock(), 0);
  EXPECT_EQ(writer.getHeader(), nullptr);
  EXPECT_EQ(peek32(path, 0), 0);
  // Unlocking a writer that holds nothing succeeds and does nothing, so callers need not track
  // whether lock() went through.
  EXPECT_EQ(writer.unlock(), 0);
}

TEST_F(ORXPerfDataCacheTest, DestroyingALockedWriterClearsTheWord) {
  const std::string path = make({8});
  {
    ORXPerfDataCacheWriter writer(path);
    ASSERT_EQ(writer.lock(3), 0);
  }
  EXPECT_EQ(peek32(path, 0), 0);
}

// The file is cut short under a locked writer (to nothing, and inside its record area): the
// next round fails cleanly, once logged, and hands out nothing; unlock() writes only into what
// is left of the file.
TEST_F(ORXPerfDataCacheTest, FileCutShortUnderAWriterEndsItsRoundsCleanly) {
  // The whole file is 44 + 1024 * 8 = 8236 bytes. The sizes leave nothing, half of the lock word,
  // the header with 7 rows ((100 - 44) / 8), and half of the ring. Touching a mapped page that
  // lies wholly beyond the end of the file raises SIGBUS, so the writer has to notice the new size
  // before it goes to a slot.
  for (uintmax_t size : {uintmax_t{0}, uintmax_t{2}, uintmax_t{100}, uintmax_t{44 + 512 * 8}}) {
    SCOPED_TRACE(size);
    const std::string path = make({8});
    ORXPerfDataCacheWriter writer(path);
    ASSERT_EQ(writer.lock(5), 0) << getErrorMessage();
    ORXPerfClassInfoCached* info = nullptr;
    ORXPerfClassCached* record = nullptr;
    ASSERT_EQ(writer.firstClass(&info, &record, 0), 0);
    writer.nextRecord();
    std::filesystem::resize_file(path, size);
    test::LogCapture log;
    // Cleared so that the checks below show that a failed firstClass() leaves both pointers
    // untouched. A caller that ignores the result would otherwise go on with the slot of the round
    // before.
    info = nullptr;
    record = nullptr;
    EXPECT_EQ(writer.firstClass(&info, &record, 0), 1);
    EXPECT_NE(std::string(getErrorMessage()).find("cut short"), std::string::npos)
        << getErrorMessage();
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(writer.nextClass(&info, &record), -1);
    writer.nextRecord();  // nothing to publish
    EXPECT_EQ(writer.firstClass(&info, &record, 0), 1);
    ASSERT_EQ(log.records().size(), 1u) << "logged once";
    EXPECT_EQ(log.records()[0].level, 1);
    EXPECT_EQ(writer.unlock(), 0);
    // Clearing the lock word must not make the file grow again, not even when the word itself was
    // cut off.
    EXPECT_EQ(std::filesystem::file_size(path), size);
    // With 0 or 2 bytes left there is no whole word to read back; the sizes 100 and 4140 keep the
    // full header.
    if (size >= 20) {
      EXPECT_EQ(peek32(path, 0), 0) << "the lock word is cleared where it is left";
    }
  }
}

TEST_F(ORXPerfDataCacheTest, FileLeftLockedIsLoggedAndRemoved) {
  const std::string path = make({8});
  // A lock word that is set while no process holds the writers' flock is what a dead writer leaves
  // behind. lock() then logs, removes the file and still returns 1: the caller has no cache until
  // the producer makes a new file.
  poke32(path, 0, 1);
  test::LogCapture log;
  ORXPerfDataCacheWriter writer(kPerfEid, "t");
  EXPECT_EQ(writer.lock(1), 1);
  EXPECT_EQ(writer.getHeader(), nullptr);
  EXPECT_FALSE(fileExists(path));
  auto records = log.at(kPerfSource, 132);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].module, "ORXLibLocal");
  EXPECT_EQ(records[0].function, "ORX::ORXPerfDataCacheWriter::lock");
  EXPECT_EQ(records[0].level, kLogNoLevel);
  EXPECT_EQ(records[0].text,
            "ORXPerfDataCacheWriter: Locked file encountered. Resetting perfcache.");
  EXPECT_EQ(writer.lock(1), 1);  // gone: nothing to map, nothing logged
  EXPECT_EQ(log.at(kPerfSource, 132).size(), 1u);
}

// Between finding a stale file and removing it, the producer may put a fresh one at the same path.
// removeIfAt() therefore removes only the file that open() tied to the mapping, and reports EEXIST
// when the path now names another one.
TEST_F(ORXPerfDataCacheTest, RemovalOfALockedFileSparesTheFileThatReplacedIt) {
  const std::string path = make({8});
  const std::string folder = ORXPerfDataLayout::getFolder();
  ORXMemoryMappedFile view;
  ASSERT_NE(view.map(path, 0, tFileMappingOptions{7, 1, 1, 1}, nullptr), nullptr);
  detail::PerfFileDescriptor found;
  ASSERT_EQ(found.open(path, view), 0) << getErrorMessage();
  make({8});  // the producer renames a fresh file into place meanwhile
  EXPECT_EQ(found.removeIfAt(path), EEXIST);
  EXPECT_TRUE(fileExists(path));
  EXPECT_FALSE(view.isFileAt(path)) << "the fresh file is at the path";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 1u) << "nothing left under a private name";

  // The same steps without a replacement in between: the path still names the mapped file, so it
  // is removed. This shows that the refusal above came from the swap and not from the call as
  // such.
  ORXMemoryMappedFile fresh;
  ASSERT_NE(fresh.map(path, 0, tFileMappingOptions{7, 1, 1, 1}, nullptr), nullptr);
  detail::PerfFileDescriptor again;
  ASSERT_EQ(again.open(path, fresh), 0) << getErrorMessage();
  EXPECT_EQ(again.removeIfAt(path), 0);
  EXPECT_FALSE(fileExists(path));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(ORXPerfDataCacheTest, ThreeClassesWalkAndSkip) {
  const std::string path = make({8, 12, 20});
  ORXPerfDataCacheWriter writer(path);
  ASSERT_EQ(writer.lock(1), 0);
  char* base = bytes(writer.getHeader());
  char* row1 = base + 92 + 40;  // counters start at 0: the next record has counter 1
  ORXPerfClassInfoCached* info = nullptr;
  ORXPerfClassCached* record = nullptr;
  // The last argument is the number of classes to skip. The descriptions lie at 20, 44 and 68, and
  // within a row the classes start at 0, 8 and 20, so skipping one gives base + 44 and row1 + 8.
  ASSERT_EQ(writer.firstClass(&info, &record, 1), 0);
  EXPECT_EQ(bytes(info), base + 44);
  EXPECT_EQ(bytes(record), row1 + 8);
  ASSERT_EQ(writer.nextClass(&info, &record), 0);
  EXPECT_EQ(bytes(info), base + 68);
  EXPECT_EQ(bytes(record), row1 + 20);
  ORXPerfClassInfoCached* const lastInfo = info;
  ORXPerfClassCached* const lastSlot = record;
  // Past the last class nextClass() returns -1 and leaves both pointers as they were, so they
  // still name the last class after a loop has ended.
  EXPECT_EQ(writer.nextClass(&info, &record), -1);
  EXPECT_EQ(info, lastInfo);
  EXPECT_EQ(record, lastSlot);
  ASSERT_EQ(writer.firstClass(&info, &record, 1000000), 0);  // beyond the end: the last class
  EXPECT_EQ(bytes(info), base + 68);
  EXPECT_EQ(bytes(record), row1 + 20);
}

TEST_F(ORXPerfDataCacheTest, PublicationAt1022ExpiresTheOldest) {
  const std::string path = make({8});
  // Setting the counter saves 1022 publications. The next counter is 1023, whose row starts at 44
  // + 1023 * 8; publishing it would make 1023 readable records, so m_expired moves to 1 and the
  // window stays at 1022.
  poke32(path, test::lastRecordOffset(0), 1022);
  ORXPerfDataCacheWriter writer(path);
  ASSERT_EQ(writer.lock(1), 0);
  ORXPerfClassInfoCached* info;
  ORXPerfClassCached* record;
  writer.firstClass(&info, &record, 0);
  EXPECT_EQ(bytes(record), bytes(writer.getHeader()) + 44 + 1023 * 8);
  writer.nextRecord();
  EXPECT_EQ(info->m_lastRecord, 1023);
  EXPECT_EQ(info->m_expired, 1);
}

TEST_F(ORXPerfDataCacheTest, RingWrapsAfter1023Publications) {
  const std::string path = make({8, 4});
  ORXPerfDataCacheWriter writer(path);
  ASSERT_EQ(writer.lock(1), 0);
  // Two descriptions end at 20 + 2 * 24 = 68, and a row is 8 + 4 = 12 bytes.
  char* records = bytes(writer.getHeader()) + 68;
  ORXPerfClassInfoCached* info;
  ORXPerfClassCached* record;
  for (int i = 0; i < 1023; ++i) {
    writer.firstClass(&info, &record, 0);
    writer.nextRecord();
  }
  EXPECT_EQ(info->m_lastRecord, 1023);
  EXPECT_EQ(info->m_expired, 1);
  writer.firstClass(&info, &record, 0);
  EXPECT_EQ(bytes(record), records);  // counter 1024: row 0
  writer.nextRecord();
  writer.firstClass(&info, &record, 0);
  EXPECT_EQ(bytes(record), records + 12);  // counter 1025: row 1
  // Row 1 again, but for another reason: the second class still has counter 0, so its next record
  // is counter 1. The classes count independently and can be at different laps of the same ring.
  writer.nextClass(&info, &record);
  EXPECT_EQ(bytes(record), records + 12 + 8);  // the second class has published nothing
}

using ORXPerfDataCacheDeathTest = ORXPerfDataCacheTest;

// EXPECT_DEATH runs its statement in a child process, so the abort ends only that child; the
// writer here stays locked and its destructor clears the word as usual.
TEST_F(ORXPerfDataCacheDeathTest, WriterLockingTwiceAborts) {
  const std::string path = make({8});
  ORXPerfDataCacheWriter writer(path);
  ASSERT_EQ(writer.lock(1), 0);
  EXPECT_DEATH(writer.lock(1),
               "ORXLibLocal: fatal abort at agent/core/src/ORXLibLocal/ORXPerfDataCache:116 in "
               "ORX::ORXPerfDataCacheWriter::lock");
}

TEST_F(ORXPerfDataCacheDeathTest, WriterAddressCheckIsStrict) {
  const std::string path = make({8});
  ORXPerfDataCacheWriter writer(path);
  ASSERT_EQ(writer.lock(1), 0);
  char* base = bytes(writer.getHeader());
  // The limits are exclusive at both ends: for a mapping of 8236 bytes the offsets 1 to 8235 pass,
  // while 0 and 8236 abort.
  const size_t size = 44 + 1024 * 8;
  EXPECT_TRUE(writer.checkAddress(base + 1));
  EXPECT_TRUE(writer.checkAddress(base + size - 1));
  // The match is case-sensitive, and the folder is in lower case here, unlike in the message that
  // lock() gives.
  const char* expected =
      "ORXLibLocal: fatal abort at agent/core/src/orxliblocal/ORXPerfDataCache:388 in "
      "ORX::ORXPerfDataCacheWriter::checkAddress";
  EXPECT_DEATH(writer.checkAddress(base), expected);
  EXPECT_DEATH(writer.checkAddress(base + size), expected);
}

// ---- reader ----

// Publishes `count` records in every class, each filled with its counter's low byte.
void publish(const std::string& path, int count) {
  ORXPerfDataCacheWriter writer(path);
  // A failed ASSERT in a helper returns only from the helper. The calling test goes on, so its own
  // checks then run against a file in which nothing was published.
  ASSERT_EQ(writer.lock(1), 0) << getErrorMessage();
  for (int i = 0; i < count; ++i) {
    ORXPerfClassInfoCached* info;
    ORXPerfClassCached* record;
    for (int rc = writer.firstClass(&info, &record, 0); rc == 0;
         rc = writer.nextClass(&info, &record)) {
      // The slot belongs to the counter after m_lastRecord, hence the + 1. memset keeps only the
      // low byte, and the tests read it back as char, which may be signed, so a direct comparison
      // with the counter holds up to 127; they publish 5.
      std::memset(record, info->m_lastRecord + 1, info->m_recordSize);
      writer.nextRecord();
    }
  }
}

TEST_F(ORXPerfDataCacheTest, FreshFileHasNoRecord) {
  make({8});
  const std::string name = "t";
  ORXPerfDataCacheReader reader(kPerfEid, 0, name);
  ASSERT_EQ(reader.lock(), 0) << getErrorMessage();
  ORXPerfClassCached* record = nullptr;
  EXPECT_EQ(reader.lastRecord(&record), 1);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(reader.currentRecord(), 0);
}

// A missing file is the normal state before the producer has run, so lock() fails silently. A file
// that exists but is empty is logged once as a race, since it may be filled a moment later. One
// reader serves both cases because a failed lock() leaves it free to try again.
TEST_F(ORXPerfDataCacheTest, EmptyFileIsARaceForReadersAndMissingIsNot) {
  const std::string name = "t";
  ORXPerfDataCacheReader reader(kPerfEid, 0, name);
  test::LogCapture log;
  EXPECT_EQ(reader.lock(), 1);  // no file: nothing logged
  EXPECT_TRUE(log.records().empty());

  const std::string path = make({8}, name);
  std::filesystem::resize_file(path, 0);  // as while the file is made or reset
  EXPECT_EQ(reader.lock(), 1);
  EXPECT_EQ(reader.getHeader(), nullptr);
  const auto records = log.at(kPerfSource, 192);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].module, "ORXLibLocal");
  EXPECT_EQ(records[0].function, "ORX::ORXPerfDataCacheReader::lock");
  EXPECT_EQ(records[0].level, 1);
  EXPECT_EQ(records[0].text, "PerfMonCache Read/Write Racing");
  EXPECT_EQ(log.records().size(), 1u);
}

TEST_F(ORXPerfDataCacheTest, ReaderWalksFromNewestToOldest) {
  const std::string path = make({8, 12});
  publish(path, 5);
  const std::string name = "t";
  ORXPerfDataCacheReader reader(kPerfEid, 1, name);
  ASSERT_EQ(reader.lock(), 0);
  std::vector<int> walk;
  ORXPerfClassCached* record;
  for (int rc = reader.lastRecord(&record); rc == 0; rc = reader.prevRecord(&record)) {
    walk.push_back(reader.currentRecord());
    // The last byte of the 12-byte record: it is right only if the slot starts after the 8 bytes
    // of the first class and was filled to its full length.
    EXPECT_EQ(bytes(record)[11], reader.currentRecord());
  }
  EXPECT_EQ(walk, (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_EQ(reader.currentRecord(), 0);
}

TEST_F(ORXPerfDataCacheTest, LappedWalkStops) {
  const std::string path = make({8});
  publish(path, 5);
  const std::string name = "t";
  ORXPerfDataCacheReader reader(kPerfEid, 0, name);
  ASSERT_EQ(reader.lock(), 0);
  ORXPerfClassCached* record;
  ASSERT_EQ(reader.lastRecord(&record), 0);
  ASSERT_EQ(reader.prevRecord(&record), 0);
  EXPECT_EQ(reader.currentRecord(), 4);
  // As a writer that laps the reader does (through the file: the reader's view is read-only).
  poke32(path, test::expiredOffset(0), 3);
  // The next record would be 3, but with m_expired at 3 only 4 and 5 are still valid. prevRecord()
  // reads the counter afresh at each step, so it ends the walk instead of returning a row that the
  // writer may be filling.
  EXPECT_EQ(reader.prevRecord(&record), 1);
}

TEST_F(ORXPerfDataCacheTest, DescriptionsOfAnyLengthAreReadAndWritten) {
  // Lengths that leave the following classes' counters at every alignment.
  const std::vector<std::vector<uint32_t>> layouts = {
      {24, 24, 24}, {25, 26, 27}, {26, 24, 31}, {27, 1001, 24}, {4097, 25, 24}};
  const std::string name = "t";
  for (const auto& lengths : layouts) {
    SCOPED_TRACE(testing::Message() << lengths[0] << " " << lengths[1] << " " << lengths[2]);
    const std::string path = make({8, 12, 20}, name, lengths);
    publish(path, 5);
    // Follows the chain by hand: the first description comes right after the 20-byte header, and
    // each length leads to the next. With 25, 26 and 27 they start at 20, 45 and 71, so
    // m_lastRecord lies at 36, 61 and 87, and two of the three are not multiples of 4.
    size_t info = 20;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(peek32(path, info + 16), 5);  // m_lastRecord, wherever it lies
      EXPECT_EQ(peek32(path, info + 20), 0);  // m_expired
      info += lengths[static_cast<size_t>(k)];
      ORXPerfDataCacheReader reader(kPerfEid, k, name);
      ASSERT_EQ(reader.lock(), 0) << getErrorMessage();
      std::vector<int> walk;
      ORXPerfClassCached* record;
      for (int rc = reader.lastRecord(&record); rc == 0; rc = reader.prevRecord(&record)) {
        walk.push_back(reader.currentRecord());
        EXPECT_EQ(bytes(record)[0], reader.currentRecord());
      }
      EXPECT_EQ(walk, (std::vector<int>{5, 4, 3, 2, 1}));
    }
  }
}

TEST_F(ORXPerfDataCacheTest, CountersDamagedAfterLockNeverLeaveTheRing) {
  // The file is changed under a locked reader, before its walk and during it.
  struct Case {
    const char* what;
    int32_t last, expired;         // set before the walk
    int32_t expiredDuringTheWalk;  // set after the first record; 0 leaves it
    int records;                   // what the walk yields
  };
  // A window is usable when neither counter is negative and it holds 1 to 1022 records. INT32_MAX
  // with m_expired 5 below it yields exactly 5 records, so large values alone are no fault, while
  // 5000 over 10 would be 4990 records and yields none. In the last case 1500 - 478 = 1022 is
  // valid, and the drop during the walk stops it after one record.
  const Case cases[] = {
      {"negative expired", 5, -2000, 0, 0},
      {"last at the limit", INT32_MAX, 0, 0, 0},
      {"both at the limit: no valid record", INT32_MAX, INT32_MAX, 0, 0},
      {"a window at the limit", INT32_MAX, INT32_MAX - 5, 0, 5},
      {"expired above last", 5, 7, 0, 0},
      {"window beyond the ring", 5000, 10, 0, 0},
      {"negative last", -7, -9, 0, 0},
      {"lowest last", INT32_MIN, INT32_MIN, 0, 0},
      // m_expired only falls at a rebase (or from damage): the walk's numbers are stale.
      {"expired falls during the walk", 1500, 478, -100000, 1},
  };
  const std::string name = "t";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = make({8}, name);
    ORXPerfDataCacheReader reader(kPerfEid, 0, name);
    // The lock comes before the damage on purpose: lock() itself refuses such counters, and then
    // the checks inside lastRecord() and prevRecord() would not be reached.
    ASSERT_EQ(reader.lock(), 0);
    poke32(path, test::lastRecordOffset(0), c.last);
    poke32(path, test::expiredOffset(0), c.expired);
    int records = 0;
    ORXPerfClassCached* record;
    // The limit of 2000 is above any valid window, so a walk that has lost its way ends and shows
    // up as a wrong count instead of running on.
    for (int rc = reader.lastRecord(&record); rc == 0 && records <= 2000;
         rc = reader.prevRecord(&record)) {
      ++records;
      if (c.expiredDuringTheWalk != 0) poke32(path, test::expiredOffset(0), c.expiredDuringTheWalk);
    }
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(reader.prevRecord(&record), 1);
  }
}

TEST_F(ORXPerfDataCacheTest, FileCutShortUnderAReaderEndsItsWalksCleanly) {
  for (uintmax_t size : {uintmax_t{100}, uintmax_t{44 + 512 * 8}}) {
    SCOPED_TRACE(size);
    const std::string path = make({8});
    publish(path, 5);
    const std::string name = "t";
    ORXPerfDataCacheReader reader(kPerfEid, 0, name);
    ASSERT_EQ(reader.lock(), 0);
    std::filesystem::resize_file(path, size);
    test::LogCapture log;
    ORXPerfClassCached* record = nullptr;
    // At 100 bytes the five records are still in the file, since row 5 ends at 44 + 6 * 8 = 92.
    // They are refused all the same: the reader compares the size of the whole file with what it
    // mapped, not just the row it wants.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.lastRecord(&record), 1);
    EXPECT_EQ(record, nullptr);
    ASSERT_EQ(log.records().size(), 1u) << "logged once, however often asked";
    EXPECT_EQ(log.records()[0].level, 1);
    EXPECT_NE(log.records()[0].text.find("cut short"), std::string::npos) << log.records()[0].text;
    reader.unlock();
    // Mapped afresh, the short file is refused as damaged.
    EXPECT_EQ(reader.lock(), 1);
    ORXPerfDataCacheWriter writer(path);
    EXPECT_EQ(writer.lock(1), 1);
  }
}

TEST_F(ORXPerfDataCacheTest, ReaderFindsItsClassInTheRow) {
  make({8, 12, 20});
  const std::string name = "t";
  ORXPerfDataCacheReader reader(kPerfEid, 2, name);
  ASSERT_EQ(reader.lock(), 0);
  char* base = bytes(reader.getHeader());
  EXPECT_EQ(bytes(reader.getInfo()), base + 68);
  EXPECT_EQ(bytes(reader.getRecord(5)), base + 92 + 5 * 40 + 20);
  // Counter 1025 wraps to row 1, and the third class starts 8 + 12 = 20 bytes into the row.
  EXPECT_EQ(bytes(reader.getRecord(1025)), base + 92 + 40 + 20);

  // A negative class index is taken as the first class, whose description follows the header at
  // 20.
  ORXPerfDataCacheReader negative(kPerfEid, -3, name);
  ASSERT_EQ(negative.lock(), 0);
  EXPECT_EQ(bytes(negative.getInfo()), bytes(negative.getHeader()) + 20);
}

// Three classes have the indexes 0 to 2. Unlike the writer's firstClass(), which falls back to the
// last class when told to skip too many, a reader refuses an index that is too high, so it cannot
// return another class's records.
TEST_F(ORXPerfDataCacheTest, ClassIndexBeyondTheLastIsRefused) {
  make({8, 12, 20});
  const std::string name = "t";
  test::LogCapture log;
  ORXPerfDataCacheReader reader(kPerfEid, 3, name);
  EXPECT_EQ(reader.lock(), 1);
  EXPECT_EQ(reader.getHeader(), nullptr);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, 1);
}

TEST_F(ORXPerfDataCacheTest, LockWordBarsReadersOnlyThroughBitOne) {
  const std::string path = make({8});
  const std::string name = "t";
  poke32(path, 0, 1);
  ORXPerfDataCacheReader reader(kPerfEid, 0, name);
  EXPECT_EQ(reader.lock(), 0);
  reader.unlock();
  EXPECT_EQ(peek32(path, 0), 1);  // readers never write the word

  poke32(path, 0, 3);
  // Keeps the wait for the barred word 3 (bits 2 and 1) short; a reader gives up once this many
  // milliseconds have passed.
  test::ScopedEnv wait("ORX_PERF_READER_WAIT_MS", "20");
  {
    // A live writer holds the writers' flock while it holds the word.
    UniqueFd writersLock(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A flock belongs to the open file description, so this separate open() conflicts with the
    // reader's own descriptor even though both are in one process.
    ASSERT_EQ(::flock(writersLock.get(), LOCK_EX), 0);
    test::LogCapture log;
    EXPECT_EQ(reader.lock(), 1);
    EXPECT_EQ(reader.getHeader(), nullptr);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, 1);
    EXPECT_NE(std::string(getErrorMessage()).find("kept readers out"), std::string::npos);
  }
  // Without it the bar is a dead writer's: the reader reads at once.
  EXPECT_EQ(reader.lock(), 0);
  reader.unlock();
  // The reader went past the dead writer's bar but left the word as it was; clearing it or
  // resetting the file is a writer's task.
  EXPECT_EQ(peek32(path, 0), 3);
}

TEST_F(ORXPerfDataCacheTest, ReaderReadsTheNameAtEveryLock) {
  make({8}, "a");
  std::string name = "b";
  // The reader refers to the caller's string and keeps no copy, which is why the assignment below
  // changes the file it opens. The string must therefore outlive the reader, and the tests pass a
  // named variable instead of a literal.
  ORXPerfDataCacheReader reader(kPerfEid, 0, name);
  EXPECT_EQ(reader.lock(), 1);
  name = "a";
  EXPECT_EQ(reader.lock(), 0);
}

TEST_F(ORXPerfDataCacheDeathTest, ReaderFatalChecks) {
  make({8});
  const std::string name = "t";
  {
    ORXPerfDataCacheReader reader(kPerfEid, 0, name);
    ASSERT_EQ(reader.lock(), 0);
    EXPECT_DEATH(reader.lock(),
                 "ORXLibLocal: fatal abort at agent/core/src/ORXLibLocal/ORXPerfDataCache:174 in "
                 "ORX::ORXPerfDataCacheReader::lock");
    const char* outside =
        "ORXLibLocal: fatal abort at agent/core/src/orxliblocal/ORXPerfDataCache:332 in "
        "ORX::ORXPerfDataCacheReader::checkAddress";
    EXPECT_DEATH(reader.checkAddress(reader.getHeader()), outside);
    // The wrap to a row keeps the sign, so -1023 leads to 44 - 1023 * 8 = -8140, in front of the
    // mapping, and the address check aborts.
    EXPECT_DEATH(reader.getRecord(-1023), outside);
  }
}

// ---- damaged files ----

// One damage to a file of three classes (8, 12, 20 bytes: records at 92, rows of 40 bytes).
struct Damage {
  const char* outcome;
  std::function<void(const std::string& path)> apply;
  bool readerRefuses;  // counters are only the writer's business
};

// The offsets poked here are 8 for the records offset, 12 for the row size, 20, 44 and 68 for the
// description lengths, and 12 bytes into a description for its record size. Each value breaks one
// relation: 90 lies below the 92 where the descriptions end, and 39 and 41 miss the 8 + 12 + 20 =
// 40 bytes of a row.
const Damage kDamages[] = {
    {"TruncatedHeaderIsRefused", [](const std::string& p) { std::filesystem::resize_file(p, 10); },
     true},
    {"TruncatedRecordAreaIsRefused",
     [](const std::string& p) { std::filesystem::resize_file(p, 92 + 1024 * 40 - 1); }, true},
    {"RecordsOffsetBeyondTheFileIsRefused", [](const std::string& p) { poke32(p, 8, 1 << 20); },
     true},
    {"RecordsOffsetInsideTheHeaderIsRefused", [](const std::string& p) { poke32(p, 8, 30); }, true},
    // A value from the file: refused with a record like any other, never a fatal check.
    {"RecordsOffsetZeroIsRefused", [](const std::string& p) { poke32(p, 8, 0); }, true},
    {"DescriptionsPastTheRecordsOffsetAreRefused", [](const std::string& p) { poke32(p, 8, 90); },
     true},
    {"ZeroDescriptionLengthIsRefused", [](const std::string& p) { poke32(p, 20, 0); }, true},
    {"NegativeDescriptionLengthIsRefused", [](const std::string& p) { poke32(p, 44, -24); }, true},
    // 26 is a length like any other, but here it moves the second description into the middle
    // of the real one, whose bytes then make a chain that runs past the records offset.
    {"DescriptionLengthThatBreaksTheChainIsRefused",
     [](const std::string& p) { poke32(p, 20, 26); }, true},
    {"RowSizeAboveTheRecordSizesIsRefused", [](const std::string& p) { poke32(p, 12, 41); }, true},
    {"RowSizeBelowTheRecordSizesIsRefused", [](const std::string& p) { poke32(p, 12, 39); }, true},
    {"HugeRecordSizeIsRefused", [](const std::string& p) { poke32(p, 68 + 12, -1); }, true},
    // Counters are checked by readers as well: a walk must never leave the ring's window.
    {"NegativeCountersAreRefused",
     [](const std::string& p) {
       // The distance, -5 - -9 = 4, would be a fine window, so only a check of the sign can catch
       // this pair.
       poke32(p, test::lastRecordOffset(1), -5);
       poke32(p, test::expiredOffset(1), -9);
     },
     true},
    {"NegativeExpiredIsRefused",
     [](const std::string& p) {
       // Again the window of 5 + 1000 = 1005 records would fit the ring; it is the negative
       // m_expired that has to be refused.
       poke32(p, test::lastRecordOffset(2), 5);
       poke32(p, test::expiredOffset(2), -1000);
     },
     true},
    {"NegativeLastIsRefused",
     [](const std::string& p) { poke32(p, test::lastRecordOffset(0), -1); }, true},
    // A live writer can show a reader m_expired ahead of m_lastRecord; it reads as no record.
    {"ExpiredAboveLastIsRefusedToWriters",
     [](const std::string& p) { poke32(p, test::expiredOffset(2), 7); }, false},
    {"TooManyValidRecordsAreRefused",
     [](const std::string& p) { poke32(p, test::lastRecordOffset(0), 1024); }, true},
    {"LastAtTheCounterLimitIsRefused",
     [](const std::string& p) { poke32(p, test::lastRecordOffset(2), INT32_MAX); }, true},
    {"WindowFarBeyondTheRingIsRefused",
     [](const std::string& p) {
       poke32(p, test::lastRecordOffset(1), INT32_MAX - 1);
       poke32(p, test::expiredOffset(1), 1);
     },
     true},
};

TEST_F(ORXPerfDataCacheTest, DamagedFilesAreRefusedAndKept) {
  const std::string name = "t";
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.outcome);
    const std::string path = make({8, 12, 20});
    damage.apply(path);
    const auto size = std::filesystem::file_size(path);
    test::LogCapture log;
    ORXPerfDataCacheWriter writer(path);
    EXPECT_EQ(writer.lock(1), 1);
    EXPECT_EQ(writer.getHeader(), nullptr);
    // The reader opens class 2 although some damages hit the counters of class 0 or 1. It is
    // expected to refuse those too, so lock() checks every class and not just its own.
    ORXPerfDataCacheReader reader(kPerfEid, 2, name);
    EXPECT_EQ(reader.lock(), damage.readerRefuses ? 1 : 0);
    reader.unlock();
    const auto records = log.records();
    ASSERT_EQ(records.size(), damage.readerRefuses ? 2u : 1u);
    for (const LogRecord& r : records) EXPECT_EQ(r.level, 1) << r.text;
    // Damage is no reason for removal: only a file left locked is reset, and here the lock word is
    // 0.
    EXPECT_TRUE(fileExists(path));
    EXPECT_EQ(std::filesystem::file_size(path), size);
    if (size >= 4) {
      EXPECT_EQ(peek32(path, 0), 0);
    }
  }
}

// Publishes `rounds` records of every class, each holding its round number (from `first`).
void publishNumbered(const std::string& path, int32_t first, int rounds) {
  ORXPerfDataCacheWriter writer(path);
  ASSERT_EQ(writer.lock(1), 0) << getErrorMessage();
  for (int32_t n = first; n < first + rounds; ++n) {
    ORXPerfClassInfoCached* info;
    ORXPerfClassCached* record;
    for (int rc = writer.firstClass(&info, &record, 0); rc == 0;
         rc = writer.nextClass(&info, &record)) {
      // The payload is the round number and not the counter, so a test can tell which publication
      // a row holds even after the counters have been moved.
      std::memcpy(record, &n, sizeof n);
      writer.nextRecord();
    }
  }
}

// A writer runs for ever: a class whose counters near INT32_MAX (2^31 publications, 25 days at
// 1 000 a second) is driven across the limit. The counters move down by whole rings and stay
// positive, every record keeps its row, and a reader finds the full window, newest first, on
// both sides; a walk begun before the move ends instead of reading reused rows.
TEST_F(ORXPerfDataCacheTest, AClassDrivenAcrossTheCounterLimitStaysReadable) {
  const std::string name = "t";
  // The counters as this release leaves them just below the limit, and as an earlier release's
  // writer could leave them (at INT32_MAX).
  for (const int32_t start : {kPerfCounterRebaseAt - 5, int32_t{INT32_MAX}}) {
    SCOPED_TRACE(start);
    const std::string path = make({8, 12}, name);
    publishNumbered(path, 0, 1100);  // a full ring in both classes
    // Only the first class is moved, and its window of exactly 1022 records is accepted even at
    // INT32_MAX. The same m_lastRecord with m_expired at 0 is refused among the damages above,
    // because that window is far too wide.
    poke32(path, test::lastRecordOffset(0), start);
    poke32(path, test::expiredOffset(0), start - 1022);

    ORXPerfDataCacheReader before(kPerfEid, 0, name);
    ASSERT_EQ(before.lock(), 0) << getErrorMessage();
    ORXPerfClassCached* record = nullptr;
    ASSERT_EQ(before.lastRecord(&record), 0);
    ASSERT_EQ(before.prevRecord(&record), 0);
    const int32_t kept = before.currentRecord();
    EXPECT_TRUE(perfdata::copyStillValid(before.getInfo(), kept));

    // 1100 rounds are more than the 1024 rows, so every row from before is overwritten, including
    // the one the older reader stands on, and the limit is crossed on the way.
    publishNumbered(path, 2000, 1100);
    const int32_t last = peek32(path, test::lastRecordOffset(0));
    // One move down by kPerfCounterRebase plus 1100 publications. The other class stays far from
    // the limit and simply goes from 1100 to 2200.
    EXPECT_EQ(last, start - kPerfCounterRebase + 1100);
    EXPECT_EQ(peek32(path, test::expiredOffset(0)), last - 1022);
    EXPECT_EQ(peek32(path, test::lastRecordOffset(1)), 2200) << "the other class goes on";
    EXPECT_FALSE(perfdata::copyStillValid(before.getInfo(), kept)) << "its row was reused";
    EXPECT_EQ(before.prevRecord(&record), 1) << "the walk from before ends";
    before.unlock();

    ORXPerfDataCacheReader after(kPerfEid, 0, name);
    ASSERT_EQ(after.lock(), 0) << getErrorMessage();
    std::vector<int32_t> numbers;
    for (int rc = after.lastRecord(&record); rc == 0; rc = after.prevRecord(&record)) {
      EXPECT_EQ(after.currentRecord(), last - static_cast<int32_t>(numbers.size()));
      int32_t n;
      std::memcpy(&n, record, sizeof n);
      numbers.push_back(n);
    }
    // The rounds were numbered 2000 to 3099, so the walk runs from 3099 down to 3099 - 1021 = 2078
    // without a gap.
    ASSERT_EQ(numbers.size(), 1022u);
    for (size_t i = 0; i < numbers.size(); ++i)
      EXPECT_EQ(numbers[i], 3099 - static_cast<int32_t>(i)) << i;
    after.unlock();
    // The file stays writable: a writer takes the moved counters as they are.
    publishNumbered(path, 4000, 1);
    EXPECT_EQ(peek32(path, test::lastRecordOffset(0)), last + 1);
  }
}

// The access mode of every descriptor this process has open on the file `st` names, and the
// permissions of its mappings ("r--s"), from /proc/self.
std::vector<std::string> accessTo(const struct stat& st) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat target;
    // stat() follows the link in /proc/self/fd to the open file itself. Inode numbers are unique
    // only within one device, so both have to match.
    if (::stat(entry.path().c_str(), &target) != 0 || target.st_ino != st.st_ino ||
        target.st_dev != st.st_dev)
      continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key, flags;
    // fdinfo starts with pairs of a key and a value; the value of "flags:" is octal, and O_ACCMODE
    // cuts out the access mode from the other open flags.
    while (info >> key >> flags)
      if (key == "flags:")
        found.push_back((std::stoi(flags, nullptr, 8) & O_ACCMODE) == O_RDONLY ? "fd r" : "fd rw");
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    unsigned long long inode = 0;
    fields >> range >> perms >> offset >> device >> inode;
    if (inode == st.st_ino) found.push_back("map " + perms);
  }
  return found;
}

// Readers open and map the file for reading only.
TEST_F(ORXPerfDataCacheTest, ReadersOpenAndMapForReadingOnly) {
  const std::string name = "t";
  const std::string path = make({8}, name);
  publish(path, 5);
  ORXPerfDataCacheReader reader(kPerfEid, 0, name);
  ASSERT_EQ(reader.lock(), 0) << getErrorMessage();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const std::vector<std::string> access = accessTo(st);
  // Without this check an empty list would let the loop below pass without having looked at
  // anything.
  EXPECT_FALSE(access.empty());
  for (const std::string& a : access) EXPECT_TRUE(a == "fd r" || a == "map r--s") << a;
  ORXPerfClassCached* record = nullptr;
  ASSERT_EQ(reader.lastRecord(&record), 0);
  EXPECT_EQ(reader.currentRecord(), 5);
}

// On a read-only mount (a tmpfs of the child's own, remounted read-only): readers read, and a
// writer is refused with 1.
ORX_TEST_CHILD(perf_read_only_mount) {
  const std::string dir = args.at(0);
  // A non-zero result becomes the child's exit code, and the parent turns kSkipChild into a
  // skipped test. The mount is made in a child so that it does not touch the test process.
  if (int rc = mountPrivateTmpfs(dir, "size=1m,mode=0700"); rc != 0) return rc;
  ScopedEnv uploads("ORX_UPLOADS_DIR", dir + "/uploads");
  const std::string name = "t";
  CHILD_CHECK(perfproducer::createFile(kPerfEid, name, {8, 12}) == 0);
  const std::string path = ORXPerfDataLayout::getCacheFile(kPerfEid, name);
  {
    // The writer has to be gone before the remount: the kernel refuses to make a mount read-only
    // while a file on it is still open for writing. Its destructor also clears the lock word,
    // which could not be written afterwards.
    ORXPerfDataCacheWriter writer(path);
    CHILD_CHECK(writer.lock(1) == 0);
    ORXPerfClassInfoCached* info;
    ORXPerfClassCached* record;
    for (int rc = writer.firstClass(&info, &record, 0); rc == 0;
         rc = writer.nextClass(&info, &record)) {
      std::memset(record, 7, info->m_recordSize);
      writer.nextRecord();
    }
  }
  if (int rc = remountReadOnly(dir, "size=1m,mode=0700"); rc != 0) return rc;
  for (int k = 0; k < 2; ++k) {
    ORXPerfDataCacheReader reader(kPerfEid, k, name);
    CHILD_CHECK(reader.lock() == 0);
    ORXPerfClassCached* record = nullptr;
    CHILD_CHECK(reader.lastRecord(&record) == 0 && reader.currentRecord() == 1);
    CHILD_CHECK(reinterpret_cast<const unsigned char*>(record)[0] == 7);
    CHILD_CHECK(reader.prevRecord(&record) == 1);
  }
  // A writer needs write access for the lock word and the counters, so it is refused here, where
  // the readers above got through with read access alone.
  ORXPerfDataCacheWriter writer(path);
  CHILD_CHECK(writer.lock(1) == 1);
  return 0;
}

TEST_F(ORXPerfDataCacheTest, ReadersReadOnAReadOnlyMount) {
  TempDir dir;
  const int code = waitChildFor(spawnChild("perf_read_only_mount", {dir.path()}), 25000);
  if (code == kSkipChild) GTEST_SKIP() << "no private tmpfs here (needs root and mounts)";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace ORX
