// A damaged cache file is outside input: the first opening since the machine started (the file
// bears no mark of a check in this boot) fails with -17 (or its validation code) and invalidates
// it, and the recovery replaces it by a file that keeps every record whose index entry and item
// are intact; nothing reads or writes outside the map. Within one boot an opening checks only
// what costs the same for any file (the header, the heap's head and the root block): damage
// further in is found by the tool's check, and by the operations that meet it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCore/internal/ORXCacheFiles.h"
#include "ORXLibLocal/SIDCacheTestUtil.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;

struct Damage {
  const char* name;
  std::function<void(Bytes&)> apply;
  int code;
  size_t kept;  // of the three records, those the replacement keeps
  bool head;    // found by the checks of every opening, not only by the full check
};

// A file with three keys; the item of the middle one holds two texts.
void makeFile(const std::string& path) {
  LogicPtr cache = openCache(path);
  ASSERT_TRUE(cache);
  ASSERT_EQ(insertTexts(*cache, "S-1-5-21-1", {"S-1-1-0"}), 0);
  ASSERT_EQ(insertTexts(*cache, "S-1-5-21-2", {"S-1-1-0", "S-1-5-11"}), 0);
  ASSERT_EQ(insertTexts(*cache, "S-1-5-21-3", {"S-1-5-32-545"}), 0);
  ASSERT_TRUE(checkFile(path).ok());
}

uint32_t entryAt(const Bytes& b, uint32_t i) {
  return entryOffset(rootOffset(b), i);
}
void setLink(Bytes& b, uint32_t at, int64_t target) {
  putU32(b, at, static_cast<uint32_t>(static_cast<int32_t>(target - at)));
}

const Damage kDamages[] = {
    {"DamagedRootIsRecreated", [](Bytes& b) { setLink(b, 20, 1 << 20); }, -17, 0, true},
    {"NullRootIsRecreated", [](Bytes& b) { putU32(b, 20, 1); }, -17, 0, true},
    {"RootIntoFreeBlockIsRecreated", [](Bytes& b) { setLink(b, 20, 64); }, -17, 0, true},
    {"RootIntoHeaderIsRecreated", [](Bytes& b) { setLink(b, 20, 0); }, -17, 0, true},
    {"HugeEntryCountIsSalvaged", [](Bytes& b) { putU32(b, rootOffset(b) + 4, 0xFFFFFFF0u); }, -17,
     3, true},
    {"ZeroRootUsesIsSalvaged", [](Bytes& b) { putU32(b, rootOffset(b), 0); }, -17, 3, true},
    // A use count at its limit: one more hold (every opening takes one) would overflow.
    {"RootUsesAtLimitIsSalvaged", [](Bytes& b) { putU32(b, rootOffset(b), 0x7FFFFFFFu); }, -17, 3,
     true},
    {"NegativeRootUsesIsSalvaged", [](Bytes& b) { putU32(b, rootOffset(b), 0xFFFFFFFFu); }, -17, 3,
     true},
    {"LowestRootUsesIsSalvaged", [](Bytes& b) { putU32(b, rootOffset(b), 0x80000000u); }, -17, 3,
     true},
    {"EntryOutsideFileIsPartlySalvaged",
     [](Bytes& b) { putU32(b, entryAt(b, 1) + 128, 0x7FFFFFF0u); }, -17, 2, false},
    {"EntryIntoRootIsPartlySalvaged",
     [](Bytes& b) { setLink(b, entryAt(b, 0) + 128, rootOffset(b)); }, -17, 2, false},
    {"EntryMidBlockIsPartlySalvaged",
     [](Bytes& b) { setLink(b, entryAt(b, 0) + 128, itemOffset(b, rootOffset(b), 0) + 8); }, -17, 2,
     false},
    {"HugeTextCountIsPartlySalvaged",
     [](Bytes& b) { putU32(b, itemOffset(b, rootOffset(b), 1) + 132, 0x02000001u); }, -17, 2,
     false},
    {"ZeroTextCountIsPartlySalvaged",
     [](Bytes& b) { putU32(b, itemOffset(b, rootOffset(b), 1) + 132, 0); }, -17, 2, false},
    {"UnsortedKeysAreSalvaged",
     [](Bytes& b) {
       b[entryAt(b, 0) + 9] = '9';  // "S-1-5-21-9" before "S-1-5-21-2"
       b[itemOffset(b, rootOffset(b), 0) + 4 + 9] = '9';
     },
     -17, 3, false},
    {"RepeatedKeyIsPartlySalvaged",
     [](Bytes& b) {
       b[entryAt(b, 1) + 9] = '1';  // "S-1-5-21-1" twice; the first entry wins
       b[itemOffset(b, rootOffset(b), 1) + 4 + 9] = '1';
     },
     -17, 2, false},
    {"UnterminatedKeyIsPartlySalvaged",
     [](Bytes& b) { std::memset(b.data() + entryAt(b, 2), 'S', 128); }, -17, 2, false},
    {"ItemOfAnotherKeyIsPartlySalvaged",
     [](Bytes& b) { b[itemOffset(b, rootOffset(b), 2) + 4] = 'T'; }, -17, 2, false},
    {"TwoKeysOneItemIsPartlySalvaged",
     [](Bytes& b) {
       const uint32_t shared = itemOffset(b, rootOffset(b), 0);
       setLink(b, entryAt(b, 1) + 128, shared);
       putU32(b, shared, 2);
     },
     -17, 2, false},
    {"ZeroRefsIsPartlySalvaged", [](Bytes& b) { putU32(b, itemOffset(b, rootOffset(b), 0), 0); },
     -17, 2, false},
    {"RefsAtLimitIsSalvaged",
     [](Bytes& b) { putU32(b, itemOffset(b, rootOffset(b), 0), 0x7FFFFFFFu); }, -17, 3, false},
    {"NegativeRefsIsPartlySalvaged",
     [](Bytes& b) { putU32(b, itemOffset(b, rootOffset(b), 0), 0xFFFFFFFFu); }, -17, 2, false},
    {"LowestRefsIsPartlySalvaged",
     [](Bytes& b) { putU32(b, itemOffset(b, rootOffset(b), 0), 0x80000000u); }, -17, 2, false},
    {"FreeListCycleIsSalvaged",
     [](Bytes& b) {
       putU32(b, 56, 0); /* the free block links to itself */
     },
     -17, 3, true},
    {"FreeListOutsideIsSalvaged", [](Bytes& b) { putU32(b, 0, 0x40000000u); }, -17, 3, true},
    {"ZeroUnitsIsSalvaged", [](Bytes& b) { putU32(b, 60, 0); }, -17, 3, true},
    {"OverlongBlockIsSalvaged", [](Bytes& b) { putU32(b, 60, 0x10000000u); }, -17, 3, true},
    {"WrongUsedCountIsSalvaged", [](Bytes& b) { putU32(b, 8, u32(b, 8) + 8); }, -17, 3, false},
    {"TotalAboveMaximumIsSalvaged", [](Bytes& b) { putU32(b, 12, 0x7FFFF000u); }, -17, 3, true},
    {"TotalBeyondTheFileIsSalvaged", [](Bytes& b) { putU32(b, 12, 65536); }, -17, 3, true},
    {"UnalignedTotalIsSalvaged", [](Bytes& b) { putU32(b, 12, 8190); }, -17, 3, true},
    {"OtherBeginIsSalvaged", [](Bytes& b) { putU32(b, 16, 64); }, -17, 3, true},
    {"InvalidatedFileIsSalvaged", [](Bytes& b) { putU32(b, 49, 0); }, -14, 3, true},
    {"TruncatedFileIsRecreated", [](Bytes& b) { b.resize(100); }, -17, 0, true},
};

class ORXSIDCacheDamageTest : public ::testing::TestWithParam<Damage> {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("tekagent.sid.cache");
};

// Damage written into the file in place (the same inode, its mark of a check kept).
void damageInPlace(const std::string& path, const Damage& d) {
  Bytes b = readBytes(path);
  d.apply(b);
  writeBytes(path, b);
}

// The machine restarted since the file was last checked: its mark names another boot. (Where
// the file system keeps no extended attributes there is no mark, and every opening checks.)
void restart(const std::string& path) {
  const std::string otherBoot = "00000000-0000-0000-0000-000000000000 0 0";
  if (::setxattr(path.c_str(), kCheckedAttribute, otherBoot.data(), otherBoot.size(), 0) != 0) {
    ASSERT_EQ(errno, ENOTSUP) << std::strerror(errno);
  }
}

// Whether the file at `path` bears a mark of its check.
bool marked(const std::string& path) {
  char mark[128];
  return ::getxattr(path.c_str(), kCheckedAttribute, mark, sizeof mark) > 0;
}

TEST_P(ORXSIDCacheDamageTest, FirstOpeningAfterARestartRefusesAndRecoverySalvages) {
  const Damage& d = GetParam();
  makeFile(path_);
  damageInPlace(path_, d);
  EXPECT_FALSE(checkFile(path_).ok()) << "the check sees the damage";
  restart(path_);

  boost::intrusive_ptr<Logic> probe(new Logic(path_, kMaxItem, kMaxLists, 1 << 20));
  EXPECT_EQ(probe->initialize(true), d.code) << getErrorMessage();
  EXPECT_FALSE(probe->isInitialized());
  EXPECT_EQ(u32(readBytes(path_), 49), 0u) << "invalidated";
  probe.reset();

  LogCapture log;
  LogicPtr cache = openCache(path_, 1 << 20);
  ASSERT_TRUE(cache) << getErrorMessage();
  EXPECT_EQ(contentsOf(*cache).size(), d.kept);
  for (const auto& [key, texts] : contentsOf(*cache))
    EXPECT_NE(key.find("S-1-5-21-"), std::string::npos) << key;
  EXPECT_EQ(filesNamed(dir_.path(), "tekagent.sid.cache.damaged-").size(), 1u) << "kept aside";
  const std::vector<LogRecord> told = log.at(cachelogic::kSource, 600);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, 1);
  EXPECT_NE(told[0].text.find(std::to_string(d.kept) + " records kept"), std::string::npos)
      << told[0].text;
  EXPECT_EQ(insertTexts(*cache, "S-1-5-21-4", {"S-1-1-0"}), 0);
  ORXCacheCheckReport report = checkFile(path_);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
}

// Within one boot: the damage the head's checks find refuses the opening as above; any other
// (which the tool's check reports) lets the file open, and then neither a look-up of any key nor
// a write reads or writes outside the map: one that meets the damage leaves the file to the next
// holder, which salvages it. A later opening after a restart finds a sound file either way.
TEST_P(ORXSIDCacheDamageTest, WithinOneBootOpeningFindsTheHeadsDamage) {
  const Damage& d = GetParam();
  makeFile(path_);
  damageInPlace(path_, d);
  boost::intrusive_ptr<Logic> probe(new Logic(path_, kMaxItem, kMaxLists, 1 << 20));
  if (d.head || !marked(path_)) {
    EXPECT_EQ(probe->initialize(true), d.code) << getErrorMessage();
    return;
  }
  EXPECT_FALSE(checkFile(path_).ok()) << "the tool's check sees the damage";
  ASSERT_EQ(probe->initialize(true), 0) << getErrorMessage();
  for (const char* key : {"S-1-5-21-1", "S-1-5-21-2", "S-1-5-21-3", "S-1-5-21-4"})
    probe->getCopy(Key(key));  // whatever it finds, from inside the map
  probe->insert(Key("S-1-5-21-0"), *makeItem("S-1-5-21-0", {"S-1-1-0"}));
  probe.reset();
  restart(path_);
  LogicPtr cache = openCache(path_, 1 << 20);
  ASSERT_TRUE(cache) << getErrorMessage();
  ORXCacheCheckReport report = checkFile(path_);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
}

// The mark names the file it was made on: a copy that kept it (cp -a, rsync -X), or a backup
// moved into place, is another inode and is checked in full at its first opening.
TEST(ORXSIDCacheCheckedMarkTest, ACopyThatKeptTheMarkIsCheckedInFull) {
  TempDir dir;
  const std::string original = dir.file("tekagent.sid.cache"), copy = dir.file("copy.sid.cache");
  makeFile(original);
  char mark[128];
  const ssize_t n = ::getxattr(original.c_str(), kCheckedAttribute, mark, sizeof mark);
  if (n < 0 && errno == ENOTSUP) GTEST_SKIP() << "the file system keeps no extended attributes";
  ASSERT_GT(n, 0) << "an opened file bears the mark of its check";
  Bytes b = readBytes(original);
  b[entryAt(b, 0) + 9] = '9';  // keys out of order: only the full check sees it
  writeBytes(copy, b);
  ASSERT_EQ(::setxattr(copy.c_str(), kCheckedAttribute, mark, static_cast<size_t>(n), 0), 0);
  boost::intrusive_ptr<Logic> probe(new Logic(copy, kMaxItem, kMaxLists, 1 << 20));
  EXPECT_EQ(probe->initialize(false), cachelogic::kDamaged) << getErrorMessage();
}

// The mark of the file that was checked, or empty (with the reason for a skip in `why`).
std::string markOf(const std::string& path, std::string& why) {
  char mark[256];
  const ssize_t n = ::getxattr(path.c_str(), kCheckedAttribute, mark, sizeof mark);
  if (n < 0)
    why = errno == ENOTSUP ? "the file system keeps no extended attributes"
                           : "the file system tells no inode generation or birth time";
  return n > 0 ? std::string(mark, static_cast<size_t>(n)) : std::string();
}

// rm, then cp -a of a damaged backup, which gets the freed inode number at once (ext4 hands it
// out again) and the original's attribute: the mark names the inode's generation or birth time
// too, which the copy does not have, so the copy is checked in full.
TEST(ORXSIDCacheCheckedMarkTest, ACopyInTheFreedInodeOfTheOriginalIsCheckedInFull) {
  TempDir dir;
  const std::string path = dir.file("tekagent.sid.cache");
  makeFile(path);
  std::string why;
  const std::string mark = markOf(path, why);
  if (mark.empty()) GTEST_SKIP() << why;
  Bytes b = readBytes(path);
  b[entryAt(b, 0) + 9] = '9';  // keys out of order: only the full check sees it
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::vector<std::string> others;
  bool reused = false;
  for (int attempt = 0; attempt < 64 && !reused; ++attempt) {
    writeBytes(path, b);
    struct stat now;
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    reused = now.st_ino == st.st_ino && now.st_dev == st.st_dev;
    if (!reused) {  // keep that inode taken, and try the next
      others.push_back(dir.file("other." + std::to_string(attempt)));
      ASSERT_EQ(::rename(path.c_str(), others.back().c_str()), 0);
    }
  }
  if (!reused) GTEST_SKIP() << "the file system did not hand out the freed inode again";
  ASSERT_EQ(::setxattr(path.c_str(), kCheckedAttribute, mark.data(), mark.size(), 0), 0);
  boost::intrusive_ptr<Logic> probe(new Logic(path, kMaxItem, kMaxLists, 1 << 20));
  EXPECT_EQ(probe->initialize(false), cachelogic::kDamaged) << getErrorMessage();
}

// A mark of the earlier form (boot, device and inode only) no longer counts: a file bearing one
// is checked in full at its next opening, and marked anew.
TEST(ORXSIDCacheCheckedMarkTest, AMarkOfTheEarlierFormIsCheckedInFullOnce) {
  TempDir dir;
  const std::string path = dir.file("tekagent.sid.cache");
  makeFile(path);
  std::string why;
  const std::string mark = markOf(path, why);
  if (mark.empty()) GTEST_SKIP() << why;
  // "2 <boot> <device> <inode> ...": the earlier form is the three fields after the version.
  std::istringstream fields(mark.substr(2));
  std::string boot, device, inode;
  fields >> boot >> device >> inode;
  const std::string earlier = boot + " " + device + " " + inode;
  ASSERT_EQ(::setxattr(path.c_str(), kCheckedAttribute, earlier.data(), earlier.size(), 0), 0);
  Bytes b = readBytes(path);
  b[entryAt(b, 0) + 9] = '9';
  writeBytes(path, b);
  boost::intrusive_ptr<Logic> probe(new Logic(path, kMaxItem, kMaxLists, 1 << 20));
  EXPECT_EQ(probe->initialize(false), cachelogic::kDamaged) << getErrorMessage();
  probe.reset();

  const std::string sound = dir.file("sound.sid.cache");
  makeFile(sound);
  ASSERT_EQ(::setxattr(sound.c_str(), kCheckedAttribute, earlier.data(), earlier.size(), 0), 0);
  LogicPtr cache = openCache(sound);
  ASSERT_TRUE(cache) << getErrorMessage();
  EXPECT_EQ(markOf(sound, why).rfind("2 ", 0), 0u) << "marked anew";
}

INSTANTIATE_TEST_SUITE_P(Bytes, ORXSIDCacheDamageTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           return std::string(info.param.name);
                         });

// Another process may damage the file after this one opened it. A text count whose size does not
// fit 32 bits (here 136 + 128 * 0x02000001, which wraps to 264) must not yield a short copy that
// claims millions of texts.
TEST(ORXCacheDamageAfterOpeningTest, HugeTextCountGivesNoCopy) {
  TempDir dir;
  std::string path = dir.file("c");
  makeFile(path);
  LogicPtr cache = openCache(path);
  ASSERT_TRUE(cache);
  Logic::ValuesListPtr list = cache->getValuesList();
  ASSERT_TRUE(list);
  const uint32_t countAt = itemOffset(readBytes(path), rootOffset(readBytes(path)), 1) + 132;
  const uint32_t huge = 0x02000001u;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &huge, sizeof huge, countAt), static_cast<ssize_t>(sizeof huge));
  ::close(fd);
  EXPECT_FALSE(cache->getCopy(Key("S-1-5-21-2")));
  EXPECT_TRUE(cache->getCopy(Key("S-1-5-21-1"))) << "the other records are still read";
  // The walk of a values list, which reads without the lock, skips the damaged item.
  std::vector<bool> readable;
  for (const auto* e = list->begin(); e != list->end(); ++e) readable.push_back(list->item(*e));
  EXPECT_EQ(readable, (std::vector<bool>{true, false, true}));
}

// What a writer killed inside a change leaves, with the dirty mark it set: the next opening
// mends the file where it stands (no salvage), keeps every record and leaves it exact. The same
// bytes without the mark are damage from outside, which the table above salvages.
struct Leftover {
  const char* name;
  std::function<void(Bytes&)> apply;
  uint8_t mark;
};

const Leftover kLeftovers[] = {
    // The new root's own hold was not yet counted.
    {"RootWithoutItsHoldIsMended", [](Bytes& b) { putU32(b, rootOffset(b), 0); }, 1},
    // Between two stores of an allocation or a release.
    {"UsedCountOffIsMended", [](Bytes& b) { putU32(b, 8, u32(b, 8) + 8); }, 1},
    // A block taken off the free list but never handed out.
    {"UnlinkedFreeBlockIsMended", [](Bytes& b) { putU32(b, 0, 0); }, 1},
    // A copy of the index had raised the count.
    {"RaisedRefsAreMended", [](Bytes& b) { putU32(b, itemOffset(b, rootOffset(b), 1), 2); }, 1},
    // A mend cut short while it relinked the free space: the list is not followed.
    {"MendCutShortIsMendedAgain", [](Bytes& b) { putU32(b, 0, 0x40000000u); }, 2},
};

class ORXCacheLeftoverTest : public ::testing::TestWithParam<Leftover> {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("tekagent.sid.cache");
};

TEST_P(ORXCacheLeftoverTest, TheNextOpeningMendsInPlace) {
  const Leftover& d = GetParam();
  makeFile(path_);
  Bytes b = readBytes(path_);
  d.apply(b);
  b[24] = d.mark;
  writeBytes(path_, b);
  LogCapture log;
  LogicPtr cache = openCache(path_, 1 << 20);
  ASSERT_TRUE(cache) << getErrorMessage();
  EXPECT_EQ(contentsOf(*cache).size(), 3u);
  EXPECT_TRUE(log.at(cachelogic::kSource, 600).empty()) << "salvaged";
  EXPECT_EQ(log.at(cachelogic::kSource, 610).size(), 1u) << "mended";
  EXPECT_TRUE(filesNamed(dir_.path(), "tekagent.sid.cache.damaged-").empty());
  EXPECT_EQ(insertTexts(*cache, "S-1-5-21-4", {"S-1-1-0"}), 0);
  cache.reset();
  const ORXCacheCheckReport report = checkFile(path_);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
  EXPECT_FALSE(report.dirty);
}

INSTANTIATE_TEST_SUITE_P(Bytes, ORXCacheLeftoverTest, ::testing::ValuesIn(kLeftovers),
                         [](const ::testing::TestParamInfo<Leftover>& info) {
                           return std::string(info.param.name);
                         });

// Damage another process makes while this one has the file open: the writer that meets it fails
// with -17 instead of ending the process, look-ups give nothing, and the next lock salvages the
// file (or mends it, for damage that loses nothing), keeping every intact record.
struct DamageWhileOpen {
  const char* name;
  // The word written into the file, from the bytes as they are: its offset and value.
  std::function<std::pair<uint32_t, uint32_t>(const Bytes&)> word;
  // The write that meets it: insert a new key, update or remove key S-1-5-21-<n>.
  char op;
  int n;
  size_t kept;  // of the three records, those the next lock keeps
  bool salvaged;
};

const DamageWhileOpen kDamagesWhileOpen[] = {
    {"FreeListOutsideFailsTheInsert",
     [](const Bytes&) {
       return std::pair{0u, 0x40000000u};
     },
     'I', 4, 3, true},
    {"FreeListOutsideFailsTheUpdate",
     [](const Bytes&) {
       return std::pair{0u, 0x40000000u};
     },
     'U', 2, 3, true},
    // The entry is gone before the release meets the damage.
    {"FreeListOutsideFailsTheRemove",
     [](const Bytes&) {
       return std::pair{0u, 0x40000000u};
     },
     'R', 2, 2, true},
    // The first free block, at 56, claims 0 units.
    {"ZeroUnitsFailTheInsert",
     [](const Bytes&) {
       return std::pair{60u, 0u};
     },
     'I', 4, 3, true},
    {"EntryOutsideFailsTheUpdate",
     [](const Bytes& b) {
       return std::pair{entryAt(b, 1) + 128, 0x7FFFFFF0u};
     },
     'U', 2, 2, true},
    {"EntryOutsideFailsTheRemove",
     [](const Bytes& b) {
       return std::pair{entryAt(b, 1) + 128, 0x7FFFFFF0u};
     },
     'R', 2, 2, true},
    {"RootOutsideFailsTheInsert",
     [](const Bytes&) {
       return std::pair{20u, 0x7FFFFFF0u};
     },
     'I', 4, 0, true},
    // An item's count below 0 (which ends the process at decRef when the count is the
    // process's own). The remove met it releasing the item it had just taken out of the index,
    // so the mend gives the block back and nothing else is lost.
    {"NegativeRefsFailTheRemove",
     [](const Bytes& b) {
       return std::pair{itemOffset(b, rootOffset(b), 1), static_cast<uint32_t>(-5)};
     },
     'R', 2, 2, false},
    // m_used above m_total: the heap says it has no room, yet nothing is lost. The mend
    // recounts it from the blocks, so the file stays.
    {"UsedAboveTotalFailsTheInsert",
     [](const Bytes& b) {
       return std::pair{8u, u32(b, 12) + 8};
     },
     'I', 4, 3, false},
};

class ORXCacheDamageWhileOpenTest : public ::testing::TestWithParam<DamageWhileOpen> {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("tekagent.sid.cache");
};

TEST_P(ORXCacheDamageWhileOpenTest, TheWriterFailsAndTheNextLockSalvages) {
  const DamageWhileOpen& d = GetParam();
  makeFile(path_);
  LogicPtr cache = openCache(path_, 1 << 20);
  ASSERT_TRUE(cache);
  const auto [at, value] = d.word(readBytes(path_));
  ASSERT_TRUE(pokeU32(path_, at, value));
  const std::string key = "S-1-5-21-" + std::to_string(d.n);
  cache->getCopy(Key(key));  // no crash, whatever it finds
  int code = 0;
  if (d.op == 'I') code = insertTexts(*cache, key, {"S-1-1-0"});
  if (d.op == 'U') code = updateTexts(*cache, key, {"S-1-1-0"});
  if (d.op == 'R') code = cache->remove(Key(key));
  EXPECT_EQ(code, cachelogic::kDamaged) << getErrorMessage();
  EXPECT_NE(std::string(getErrorMessage()).find("damaged"), std::string::npos) << getErrorMessage();
  EXPECT_EQ(readBytes(path_)[24], 1) << "the dirty mark is left for the next holder";

  LogCapture log;
  EXPECT_EQ(insertTexts(*cache, "S-1-5-21-5", {"S-1-1-0"}), 0) << getErrorMessage();
  const auto contents = contentsOf(*cache);
  EXPECT_EQ(contents.size(), d.kept + 1);
  EXPECT_EQ(contents.count("S-1-5-21-5"), 1u);
  EXPECT_EQ(log.at(cachelogic::kSource, 600).size(), d.salvaged ? 1u : 0u);
  EXPECT_EQ(filesNamed(dir_.path(), "tekagent.sid.cache.damaged-").size(), d.salvaged ? 1u : 0u);
  cache.reset();
  const ORXCacheCheckReport report = checkFile(path_);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
  EXPECT_FALSE(report.dirty);
}

INSTANTIATE_TEST_SUITE_P(Bytes, ORXCacheDamageWhileOpenTest, ::testing::ValuesIn(kDamagesWhileOpen),
                         [](const ::testing::TestParamInfo<DamageWhileOpen>& info) {
                           return std::string(info.param.name);
                         });

// A file opened by this process, which another process then damages in place.
class ORXCacheOpenedDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeFile(path);
    cache = openCache(path, 1 << 20);
    ASSERT_TRUE(cache);
  }
  // Once this process lets go, the file checks sound: what the damage left was salvaged.
  void expectSoundOnceLetGo() {
    cache.reset();
    const ORXCacheCheckReport report = checkFile(path);
    EXPECT_TRUE(report.ok()) << joined(report.problems);
  }

  TempDir dir;
  const std::string path = dir.file("tekagent.sid.cache");
  LogicPtr cache;
};

// Counts at their limit while the file is open: the hold or the reference that would overflow
// them is not taken, the operation that needed it fails, and the next lock salvages the file.
TEST_F(ORXCacheOpenedDamageTest, AUseCountAtItsLimitGivesNoValuesList) {
  ASSERT_TRUE(pokeU32(path, rootOffset(readBytes(path)), 0x7FFFFFFFu));
  Logic::ValuesListPtr list = cache->getValuesList();
  EXPECT_TRUE(!list || !list->isUsable());
  list.reset();
  EXPECT_EQ(readBytes(path)[24], 1) << "the dirty mark is left for the next holder";
  EXPECT_EQ(insertTexts(*cache, "S-1-5-21-5", {"S-1-1-0"}), 0) << getErrorMessage();
  EXPECT_EQ(contentsOf(*cache).size(), 4u);
  expectSoundOnceLetGo();
}

TEST_F(ORXCacheOpenedDamageTest, AReferenceCountAtItsLimitFailsTheCopyOfAHeldIndex) {
  Logic::ValuesListPtr list = cache->getValuesList();
  ASSERT_TRUE(list && list->isUsable());
  // The index is held: an insert copies it, and every item gains the copy's reference.
  ASSERT_TRUE(
      pokeU32(path, itemOffset(readBytes(path), rootOffset(readBytes(path)), 1), 0x7FFFFFFFu));
  EXPECT_EQ(insertTexts(*cache, "S-1-5-21-4", {"S-1-1-0"}), cachelogic::kDamaged)
      << getErrorMessage();
  list.reset();
  EXPECT_EQ(insertTexts(*cache, "S-1-5-21-5", {"S-1-1-0"}), 0) << getErrorMessage();
  EXPECT_EQ(contentsOf(*cache).count("S-1-5-21-2"), 1u) << "the record itself is intact";
  expectSoundOnceLetGo();
}

// A shift that moves an entry whose link another process damaged beyond reach (the moved link
// would not fit 32 bits) ends nothing: the entry is moved as one that leads outside, and the
// write that then meets it fails and leaves the file for the next lock to salvage.
TEST_F(ORXCacheOpenedDamageTest, AnEntryOutOfReachIsShiftedAsDamage) {
  ASSERT_TRUE(pokeU32(path, entryAt(readBytes(path), 1) + 128, 0x7FFFFFF0u));
  EXPECT_EQ(cache->remove(Key("S-1-5-21-1")), 0) << "the shift moves the damaged entry down";
  EXPECT_FALSE(cache->getCopy(Key("S-1-5-21-2")));
  EXPECT_EQ(updateTexts(*cache, "S-1-5-21-2", {"S-1-1-0"}), cachelogic::kDamaged);
  EXPECT_EQ(insertTexts(*cache, "S-1-5-21-5", {"S-1-1-0"}), 0) << getErrorMessage();
  const auto contents = contentsOf(*cache);
  EXPECT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents.count("S-1-5-21-3"), 1u);
  EXPECT_EQ(filesNamed(dir.path(), "tekagent.sid.cache.damaged-").size(), 1u);
}

// What only wastes room is no reason to throw a file away: a hold left by a process that died
// with a values list keeps its block and the items only it names, and the file still opens.
TEST(ORXCacheLeftoversTest, AHoldOfADeadProcessStaysAndTheFileOpens) {
  TempDir dir;
  std::string path = dir.file("c");
  makeFile(path);
  uint32_t held;
  Bytes withHold;
  {
    LogicPtr cache = openCache(path);
    Logic::ValuesListPtr list = cache->getValuesList();
    held = list->blockOffset();
    ASSERT_EQ(cache->remove(Key("S-1-5-21-2")), 0);
    withHold = readBytes(path);
  }
  // As if the list's process had died: its hold is still in the file.
  writeBytes(path, withHold);
  ORXCacheCheckReport report = checkFile(path, false);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
  EXPECT_EQ(report.olderArrays, 1u);
  EXPECT_FALSE(checkFile(path, true).ok()) << "no process counts that hold";
  LogicPtr cache = openCache(path);
  ASSERT_TRUE(cache);
  EXPECT_EQ(contentsOf(*cache).size(), 2u);
  EXPECT_EQ(i32(readBytes(path), held), 1);
}

}  // namespace
}  // namespace ORX
