// Copies of failed cache files kept aside: complete or absent under their names, never more
// than the bound, whatever the keeper is killed in.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CacheTestUtil.h"
#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXMappedRegion.h"
#include "ORXCommon/ORXUniqueFd.h"
#include "ORXCore/internal/ORXCacheFiles.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;

// Passed as the bound on every keep call in these tests and checked again by copyProblems, so both
// sides agree on one number.
constexpr int kKeep = 3;

// How a keeper makes its copy.
enum class Way { kDescriptor, kDescriptorNamedPart, kBytes };

// Returns 0 or an error number and hands back the new copy's path in `aside`. The descriptor ways
// ignore `bytes`, and kBytes ignores `fd`, so callers can pass both whatever the way.
int keepOnce(Way way, const std::string& path, int fd, const Bytes& bytes, std::string& aside) {
  switch (way) {
    case Way::kDescriptor:
      return keepDamagedCopyOf(path, fd, kKeep, aside);
    case Way::kDescriptorNamedPart:
      // The trailing false asks for a partial file with a name in the folder, the path a keeper
      // takes when it does not use an unnamed one.
      return detail::keepDamagedCopyOf(path, fd, kKeep, aside, false);
    case Way::kBytes:
      return keepDamagedCopy(path, bytes.data(), bytes.size(), kKeep, aside);
  }
  // Reached only by a value outside the enum, which keep_copies could make because it casts an
  // integer argument to Way.
  return EINVAL;
}

// PATH WAY: keeps copies of the file at PATH aside, one after the other, until it is killed.
ORX_TEST_CHILD(keep_copies) {
  ::alarm(60);
  const Way way = static_cast<Way>(std::stoi(args.at(1)));
  const UniqueFd fd(::open(args.at(0).c_str(), O_RDONLY | O_CLOEXEC));
  CHILD_CHECK(fd.get() >= 0);
  // Read once before the loop, so that kills land in the copying rather than in reading the source
  // again.
  const Bytes bytes = way == Way::kBytes ? readBytes(args.at(0)) : Bytes();
  for (;;) {
    std::string aside;
    CHILD_CHECK(keepOnce(way, args.at(0), fd.get(), bytes, aside) == 0);
  }
}

// PATH READY: holds the file at PATH open with an exclusive open-file-description lock, as a
// keeper does while it writes, says so by making READY, and waits to be killed.
ORX_TEST_CHILD(hold_write_lock) {
  ::alarm(60);
  // Opened for writing too, because a write lock needs a writable descriptor.
  const UniqueFd fd(::open(args.at(0).c_str(), O_RDWR | O_CLOEXEC));
  CHILD_CHECK(fd.get() >= 0 && lockWholeFile(fd.get(), F_WRLCK, false) == 0);
  // Made only once the lock is held: a parent that has seen READY knows the partial file is
  // already locked.
  writeFile(args.at(1), "ready");
  for (;;) ::pause();
}

// The same size and seed give the same bytes on each run. Each byte is the low 8 bits of one
// generator step, so a shorter result is a prefix of a longer one with the same seed.
Bytes patterned(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

// The problems of the damaged copies of `path` in `folder`: more than the bound, or one that is
// not exactly `original`.
std::vector<std::string> copyProblems(const TempDir& dir, const std::string& name,
                                      const Bytes& original) {
  std::vector<std::string> problems;
  // The dash matters: this prefix matches finished copies but not ".damaged.part-" files, which a
  // killed keeper may leave behind.
  const std::vector<std::string> copies = filesNamed(dir.path(), name + ".damaged-");
  if (copies.size() > static_cast<size_t>(kKeep))
    problems.push_back(std::to_string(copies.size()) + " copies");
  for (const std::string& copy : copies)
    if (readBytes(dir.file(copy)) != original) problems.push_back(copy + " is not a whole copy");
  return problems;
}

class ORXCacheFilesKillTest : public ::testing::TestWithParam<Way> {};

TEST_P(ORXCacheFilesKillTest, KeepersKilledAnywhereLeaveAtMostThreeWholeCopies) {
  TempDir dir;
  const std::string name = "tekagent.sid.cache";
  const std::string path = dir.file(name);
  // One seed drives both the file's bytes and the kill delays, and the trace prints it so that a
  // failing run's choices can be repeated.
  const uint32_t seed = static_cast<uint32_t>(std::random_device()());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // 4 MiB, large enough that a kill can fall in the middle of a copy.
  const Bytes original = patterned(4 << 20, seed);
  writeBytes(path, original);

  const int rounds = kSanitized ? 12 : 40;
  for (int round = 0; round < rounds; ++round) {
    const pid_t keeper =
        spawnChild("keep_copies", {path, std::to_string(static_cast<int>(GetParam()))});
    // A delay from 0 to 39999 microseconds, so the kill may come before the child's first copy,
    // during one or between two.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    ::kill(keeper, SIGKILL);
    // Waits until the keeper is gone before the folder is read. SIGKILL gives 128 + 9 = 137; a
    // child that ended by itself, through a failed copy or its alarm, gives another status and
    // fails the round.
    ASSERT_EQ(waitChild(keeper), 128 + SIGKILL) << "round " << round;
    const std::vector<std::string> problems = copyProblems(dir, name, original);
    ASSERT_TRUE(problems.empty()) << "round " << round << ":\n" << joined(problems);
  }

  // One more, not killed: it adds a whole copy and takes away what dead keepers left.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string aside;
  ASSERT_EQ(keepOnce(GetParam(), path, fd.get(), original, aside), 0) << getErrorMessage();
  EXPECT_TRUE(readBytes(aside) == original);
  EXPECT_TRUE(copyProblems(dir, name, original).empty());
  // Needed beside the check above, which also passes when there are no copies at all.
  EXPECT_FALSE(filesNamed(dir.path(), name + ".damaged-").empty());
  EXPECT_TRUE(filesNamed(dir.path(), name + ".damaged.part-").empty())
      << "a partial copy outlived the next keeper";
  // The prefix ends in a dot, so it leaves out the cache file itself but catches whatever else was
  // made next to it; the two lists are equal only if all of that is finished copies.
  EXPECT_EQ(filesNamed(dir.path(), name + "."), filesNamed(dir.path(), name + ".damaged-"))
      << "nothing beside the file but its copies";
}

INSTANTIATE_TEST_SUITE_P(Ways, ORXCacheFilesKillTest,
                         ::testing::Values(Way::kDescriptor, Way::kDescriptorNamedPart,
                                           Way::kBytes),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           switch (info.param) {
                             case Way::kDescriptor:
                               return "FromDescriptor";
                             case Way::kDescriptorNamedPart:
                               return "FromDescriptorThroughANamedPart";
                             case Way::kBytes:
                               return "FromBytes";
                           }
                           return "Unknown";
                         });

struct SizeCase {
  const char* name;
  size_t size;    // the file's bytes when it is copied
  size_t mapped;  // bytes mapped before it was cut to `size` (0: not mapped)
};

class ORXCacheFilesCopyTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ORXCacheFilesCopyTest, TheCopyHoldsTheFilesBytesAndNothingMore) {
  const SizeCase& c = GetParam();
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named part");
    TempDir dir;
    const std::string path = dir.file("tekagent.sid.cache");
    // Written at the larger of the two sizes, then cut below: CutShortUnderItsMapping starts with
    // 3145728 bytes and is cut to 8195, and the copy must equal the first 8195.
    const Bytes whole = patterned(std::max(c.size, c.mapped), 7);
    writeBytes(path, whole);
    const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    ORXMappedRegion mapping;
    if (c.mapped > 0) {
      // Mapped before the cut and kept mapped during the copy. Touching a mapped page wholly past
      // the new end raises SIGBUS, so the copy has to go by the file's present size, not the
      // mapped one.
      ASSERT_EQ(mapping.mapShared(fd.get(), c.mapped, PROT_READ), 0);
      ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(c.size)), 0);
    }
    std::string aside;
    ASSERT_EQ(detail::keepDamagedCopyOf(path, fd.get(), kKeep, aside, unnamed), 0)
        << getErrorMessage();
    mapping.reset();
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(aside.rfind(path + ".damaged-", 0), 0u) << aside;
    EXPECT_TRUE(readBytes(aside) == Bytes(whole.begin(), whole.begin() + c.size))
        << readBytes(aside).size() << " bytes";
    struct stat st;
    ASSERT_EQ(::stat(aside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(filesNamed(dir.path(), "tekagent.sid.cache.").size(), 1u) << "nothing else made";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ORXCacheFilesCopyTest,
                         ::testing::Values(SizeCase{"Empty", 0, 0}, SizeCase{"SixBytes", 6, 0},
                                           SizeCase{"SixBytesLeftOfAMappedPage", 6, 8192},
                                           SizeCase{"CutShortUnderItsMapping", 8192 + 3, 3 << 20},
                                           SizeCase{"SeveralChunks", (3 << 20) + 5, 0}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           return info.param.name;
                         });

TEST(ORXCacheFilesTest, OldCopiesGoBeforeTheNewOneIsNamed) {
  TempDir dir;
  const std::string path = dir.file("tekagent.sid.cache");
  writeBytes(path, patterned(100, 1));
  // Listed in sorted order, oldest first; the "-1" name follows its base name because a string
  // sorts after its own prefix. With a bound of 3 and one new copy, only two of these four may
  // stay, so old[0] and old[1] go.
  const std::vector<std::string> old = {
      "tekagent.sid.cache.damaged-20250101T000000.000001Z",
      "tekagent.sid.cache.damaged-20250101T000000.000002Z",
      "tekagent.sid.cache.damaged-20250101T000000.000002Z-1",
      "tekagent.sid.cache.damaged-20250102T000000.000000Z",
  };
  for (const std::string& name : old) writeFile(dir.file(name), name);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string aside;
  ASSERT_EQ(keepDamagedCopyOf(path, fd.get(), kKeep, aside), 0) << getErrorMessage();
  // Strips the folder and its slash from `aside`. The new name stands last because filesNamed
  // sorts, so it must sort after the old ones.
  const std::vector<std::string> expected = {old[2], old[3], aside.substr(dir.path().size() + 1)};
  EXPECT_EQ(filesNamed(dir.path(), "tekagent.sid.cache.damaged-"), expected);
}

TEST(ORXCacheFilesTest, PartialCopiesOfDeadKeepersGoAndALiveKeepersStays) {
  TempDir dir;
  const std::string path = dir.file("tekagent.sid.cache");
  const Bytes original = patterned(5000, 2);
  writeBytes(path, original);
  // Both partial files get the same contents; what sets them apart is the lock the child holds on
  // the live one.
  const std::string dead = path + ".damaged.part-Dead01", live = path + ".damaged.part-Live01";
  writeFile(dead, "partial");
  writeFile(live, "partial");
  const pid_t holder = spawnChild("hold_write_lock", {live, dir.file("ready")});
  ASSERT_TRUE(waitForFile(dir.file("ready")));

  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string aside;
  ASSERT_EQ(detail::keepDamagedCopyOf(path, fd.get(), kKeep, aside, false), 0) << getErrorMessage();
  EXPECT_TRUE(readBytes(aside) == original);
  // The exact list shows three things: the unlocked file was removed, the locked one was left, and
  // this keeper's own named part is gone.
  EXPECT_EQ(filesNamed(dir.path(), "tekagent.sid.cache.damaged.part-"),
            std::vector<std::string>{"tekagent.sid.cache.damaged.part-Live01"});
  ::kill(holder, SIGKILL);
  // Reaps the child before the temporary folder goes out of scope.
  waitChild(holder);
}

TEST(ORXCacheFilesTest, AFileThatCannotBeReadAddsNoCopy) {
  TempDir dir;
  const std::string path = dir.file("tekagent.sid.cache");
  writeBytes(path, patterned(100, 3));
  // A write-only descriptor makes reads fail with EBADF for root as well, which taking away file
  // permissions would not do.
  const UniqueFd writeOnly(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  for (const bool unnamed : {true, false}) {
    // Starts non-empty to show that a failure clears it, so a caller cannot take an old path for a
    // new copy.
    std::string aside = "stale";
    EXPECT_EQ(detail::keepDamagedCopyOf(path, writeOnly.get(), kKeep, aside, unnamed), EBADF);
    EXPECT_TRUE(aside.empty());
    EXPECT_NE(std::string(getErrorMessage()).find(path), std::string::npos) << getErrorMessage();
  }
  // Covers partial files as well as copies, since both begin with this prefix.
  EXPECT_EQ(filesNamed(dir.path(), "tekagent.sid.cache.").size(), 0u);
}

}  // namespace
}  // namespace ORX
