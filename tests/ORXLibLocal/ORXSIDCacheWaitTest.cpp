// No process can stop the others: a holder of the lock stopped at rest does not delay look-ups,
// one stopped inside a change delays them at most their bound, and writers and openings give up
// within theirs naming the holder. The holder is a real process, stopped by SIGSTOP.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXLog.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "ORXCore/internal/ORXCacheWaits.h"
#include "ORXLibLocal/SIDCacheStoppedHolder.h"
#include "ORXLibLocal/SIDCacheTestUtil.h"
#include "ORXLibLocal/internal/ORXSIDCacheImpl.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;
using Clock = std::chrono::steady_clock;

constexpr auto kGenerous = std::chrono::seconds(5);  // far above every bound used here
constexpr int64_t kShortLockWait = 300'000'000;
constexpr int kLookupWaitLine = 630;

const char* const kKey = "S-1-5-21-7-100";
const char* const kImplied = "S-1-5-21-7-200";

class ORXSIDCacheWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("wait.sid.cache");
    service = ORXSIDCachePrototype::createInstance(path);
    ASSERT_TRUE(service);
    ASSERT_EQ(service->cacheSID(ORXSID(kKey), ORXSID(kImplied)), 0);
    cache = static_cast<ORXSIDCacheImpl*>(service.get())->getCache();
  }
  void TearDown() override { cachewait::setLockWaitNanos(cachewait::kDefaultLockWaitNanos); }

  // The texts the cache holds for kKey, by a look-up of this process; empty when none.
  std::vector<std::string> lookUp() {
    std::shared_ptr<ORXSIDItem> copy = cache->getCopy(ORXSIDItem::text_type(kKey));
    return copy ? textsOf(*copy) : std::vector<std::string>{};
  }
  std::set<ORXSID> resolve() {
    ORXSIDHolder holder{ORXSID(kKey), {}};
    EXPECT_EQ(service->resolveSIDs(holder), 0);
    return holder.m_groups;
  }

  TempDir dir;
  std::string path;
  ORXSIDCachePtr service;
  boost::intrusive_ptr<ORXSIDCacheLogic> cache;
};

// A holder stopped at rest holds no look-up back: a process that opened before the stop gets
// every answer from the file, also once its path check is due (it needs no lock).
TEST_F(ORXSIDCacheWaitTest, LookUpsAnswerBesideAHolderStoppedAtRest) {
  StoppedCacheHolder holder(path, HolderState::kAtRest);
  ASSERT_TRUE(holder.holding());
  LogCapture told;
  for (int round = 0; round < 3; ++round) {
    // Past the interval of the path check, which used to take the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto start = Clock::now();
    EXPECT_EQ(lookUp(), std::vector<std::string>{kImplied}) << "round " << round;
    EXPECT_EQ(resolve(), (std::set<ORXSID>{ORXSID(kKey), ORXSID(kImplied)})) << "round " << round;
    EXPECT_FALSE(cache->getCopy(ORXSIDItem::text_type("S-1-5-21-7-999")));
    EXPECT_LT(Clock::now() - start, kGenerous);
  }
  EXPECT_TRUE(told.at(cachelogic::kSource, kLookupWaitLine).empty());
}

// PATH COUNT: adds COUNT keys "S-1-5-21-8-<i>", each implying "S-1-5-21-8-0", and ends.
ORX_TEST_CHILD(sid_cache_grower) {
  LogicPtr cache = openCache(args.at(0));
  CHILD_CHECK(cache);
  for (int i = 1; i <= std::stoi(args.at(1)); ++i)
    CHILD_CHECK(insertTexts(*cache, "S-1-5-21-8-" + std::to_string(i), {"S-1-5-21-8-0"}) == 0);
  return 0;
}

// Another process grew the file since this one last held the lock, and then a holder stopped at
// rest: look-ups read the grown file through a view of their own, without the lock.
TEST_F(ORXSIDCacheWaitTest, LookUpsFollowAGrowthBesideAHolderStoppedAtRest) {
  const size_t before = cache->currentStorage()->getSize();
  ASSERT_EQ(waitChildFor(spawnChild("sid_cache_grower", {path, "300"}), 60000), 0);
  StoppedCacheHolder holder(path, HolderState::kAtRest);
  ASSERT_TRUE(holder.holding());
  LogCapture told;
  for (const char* key : {"S-1-5-21-8-1", "S-1-5-21-8-150", "S-1-5-21-8-300"}) {
    std::shared_ptr<ORXSIDItem> copy = cache->getCopy(ORXSIDItem::text_type(key));
    ASSERT_TRUE(copy) << key;
    EXPECT_EQ(textsOf(*copy), std::vector<std::string>{"S-1-5-21-8-0"}) << key;
  }
  EXPECT_EQ(cache->currentStorage()->getSize(), before) << "no hold of this process followed";
  EXPECT_TRUE(told.at(cachelogic::kSource, kLookupWaitLine).empty());
}

// Inside a change the holder keeps look-ups out for their bound at most: they answer as when the
// record is absent (a resolve reaches fewer SIDs, never others), one level 1 record names the
// holder for the whole episode, and once the holder is gone the record is there again.
TEST_F(ORXSIDCacheWaitTest, LookUpsGiveUpOnAWriterStoppedInsideAChange) {
  LogCapture told;
  StoppedCacheHolder holder(path, HolderState::kInsideChange);
  ASSERT_TRUE(holder.holding());
  const auto start = Clock::now();
  EXPECT_TRUE(lookUp().empty());
  EXPECT_LT(Clock::now() - start, kGenerous);
  EXPECT_TRUE(lookUp().empty());
  EXPECT_EQ(resolve(), std::set<ORXSID>{ORXSID(kKey)}) << "only what the resolve started with";
  EXPECT_LT(Clock::now() - start, kGenerous);

  const std::vector<LogRecord> records = told.at(cachelogic::kSource, kLookupWaitLine);
  ASSERT_EQ(records.size(), 1u) << "one record per episode";
  EXPECT_EQ(records[0].level, 1);
  EXPECT_NE(records[0].text.find("process " + std::to_string(holder.pid())), std::string::npos)
      << records[0].text;
  EXPECT_NE(records[0].text.find("stopped"), std::string::npos) << records[0].text;

  holder.release();
  EXPECT_EQ(lookUp(), std::vector<std::string>{kImplied});
  EXPECT_EQ(resolve(), (std::set<ORXSID>{ORXSID(kKey), ORXSID(kImplied)}));
  EXPECT_EQ(told.at(cachelogic::kSource, kLookupWaitLine).size(), 1u);
}

// Writers, openings and copies under the lock wait their bound, then fail with -9 (ETIMEDOUT
// for the copy) and a message that names the stopped holder, at rest or inside a change.
TEST_F(ORXSIDCacheWaitTest, WritersAndOpeningsGiveUpWithinTheirBoundNamingTheHolder) {
  cachewait::setLockWaitNanos(kShortLockWait);
  for (const HolderState state : {HolderState::kAtRest, HolderState::kInsideChange}) {
    const std::string name = state == HolderState::kAtRest ? "at rest" : "inside a change";
    StoppedCacheHolder holder(path, state);
    ASSERT_TRUE(holder.holding()) << name;
    const std::string named = "process " + std::to_string(holder.pid());
    const auto expectNamed = [&](const char* what) {
      const std::string message = getErrorMessage();
      EXPECT_NE(message.find(named), std::string::npos) << name << ", " << what << ": " << message;
      EXPECT_NE(message.find("stopped"), std::string::npos)
          << name << ", " << what << ": " << message;
    };
    auto start = Clock::now();
    EXPECT_EQ(service->cacheSID(ORXSID(kKey), ORXSID("S-1-5-21-7-300")), cachelogic::kLockFailed)
        << name;
    EXPECT_LT(Clock::now() - start, kGenerous) << name;
    expectNamed("cacheSID");

    start = Clock::now();
    EXPECT_FALSE(ORXSIDCachePrototype::createInstance(path)) << name;
    EXPECT_LT(Clock::now() - start, kGenerous) << name;
    expectNamed("an opening");

    start = Clock::now();
    std::string bytes;
    EXPECT_EQ(readLockedFile(path, true, bytes, kShortLockWait), ETIMEDOUT) << name;
    EXPECT_LT(Clock::now() - start, kGenerous) << name;
    expectNamed("a copy under the lock");
  }
  // Nothing was lost or half done: the next writer gets in and the file is sound.
  EXPECT_EQ(service->cacheSID(ORXSID(kKey), ORXSID("S-1-5-21-7-300")), 0);
  EXPECT_EQ(lookUp(), (std::vector<std::string>{kImplied, "S-1-5-21-7-300"}));
  ORXCacheCheckReport report = checkFile(path, false, {}, false);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
}

// VARIABLE VALUE: the bound that VARIABLE=VALUE gives, on stdout, and whether a record refused it.
ORX_TEST_CHILD(sid_wait_setting) {
  ::setenv(args.at(0).c_str(), args.at(1).c_str(), 1);
  LogCapture told;
  const int64_t nanos = args.at(0) == cachewait::kLockWaitVariable ? cachewait::lockWaitNanos()
                                                                   : cachewait::lookupWaitNanos();
  const bool refused = !told.at(cachewait::kSource, cachewait::kLineBadSetting).empty();
  std::printf("%lld %s\n", static_cast<long long>(nanos), refused ? "refused" : "taken");
  return 0;
}

// A setting that is not a number above 0 within its limit is refused with a record, and the
// default holds: never a wait without a bound, never one of no time at all.
TEST(ORXSIDCacheWaitSettingsTest, BadValuesAreRefusedAndTheDefaultHolds) {
  struct Case {
    const char* variable;
    const char* value;
    long long nanos;
    bool refused;
  };
  const long long lockDefault = cachewait::kDefaultLockWaitNanos;
  const long long lookupDefault = cachewait::kDefaultLookupWaitNanos;
  const Case cases[] = {
      {cachewait::kLockWaitVariable, "3", 3'000'000'000, false},
      {cachewait::kLockWaitVariable, "0.25", 250'000'000, false},
      {cachewait::kLockWaitVariable, "86400", 86'400'000'000'000, false},
      {cachewait::kLockWaitVariable, "0", lockDefault, true},
      {cachewait::kLockWaitVariable, "0.0", lockDefault, true},
      {cachewait::kLockWaitVariable, "-2", lockDefault, true},
      {cachewait::kLockWaitVariable, "ten", lockDefault, true},
      {cachewait::kLockWaitVariable, "", lockDefault, true},
      {cachewait::kLockWaitVariable, "1e3", lockDefault, true},
      {cachewait::kLockWaitVariable, "5.", lockDefault, true},
      {cachewait::kLockWaitVariable, "86401", lockDefault, true},
      {cachewait::kLookupWaitVariable, "40", 40'000'000, false},
      {cachewait::kLookupWaitVariable, "0", lookupDefault, true},
      {cachewait::kLookupWaitVariable, "-1", lookupDefault, true},
      {cachewait::kLookupWaitVariable, "1.5", lookupDefault, true},
      {cachewait::kLookupWaitVariable, "60001", lookupDefault, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string out = dir.file("out");
    ASSERT_EQ(waitChildFor(spawnChild("sid_wait_setting", {c.variable, c.value}, out), 20000), 0);
    std::string expected = std::to_string(c.nanos) + (c.refused ? " refused" : " taken") + "\n";
    std::string got;
    ASSERT_EQ(runProgram({"/bin/cat", out}, &got), 0);
    EXPECT_EQ(got, expected) << c.variable << "='" << c.value << "'";
  }
}

}  // namespace
}  // namespace ORX
