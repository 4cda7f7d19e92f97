// Writers of the SID cache file killed with SIGKILL at random moments, in the middle of any
// operation, lose at most the operation they were in: the file stays sound, and every acknowledged
// write stays.
//
// Each writer logs every operation before and after it (CacheOpLog.h); the test replays the
// logs into a model and compares it with the file at the path. The file may be replaced by a
// salvaged copy along the way, and writers follow the path, so the file at the path is checked.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "ORXCommon/ORXError.h"
#include "ORXCore/CacheOpLog.h"
#include "ORXLibLocal/SIDCacheTestUtil.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;

volatile sig_atomic_t g_stop = 0;

void onTerm(int) {
  g_stop = 1;
}

// What one writer does: its own keys and the shared ones, how large its records grow.
struct WriterPlan {
  std::string path, log, run;  // run: the prefix of every value this run writes
  uint64_t seed = 0;
  std::string ownPrefix;  // own keys are ownPrefix + 0 .. ownCount - 1
  int ownCount = 0;
  int sharedCount = 0;  // shared keys are "S-1-5-32-" + 550 .. 550 + sharedCount - 1
  int bigTexts = 40;    // texts of a big record, one record in bigOneIn
  int bigOneIn = 20;

  std::vector<std::string> args() const {
    return {path,
            log,
            run,
            std::to_string(seed),
            ownPrefix,
            std::to_string(ownCount),
            std::to_string(sharedCount),
            std::to_string(bigTexts),
            std::to_string(bigOneIn)};
  }
};

std::string sharedKey(int k) {
  return "S-1-5-32-" + std::to_string(550 + k);
}
bool isOwned(const std::string& key) {
  return key.compare(0, 9, "S-1-5-32-") != 0;
}

void appendNewline(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, "\n", 1) != 1) ADD_FAILURE() << "cannot end the log " << path;
  ::close(fd);
}

// Walks a values list: keys ascend, every item is readable, holds its entry's key and a value
// some writer wrote. 0 when all holds.
int walk(Logic& cache) {
  Logic::ValuesListPtr list = cache.getValuesList();
  if (!list) return 1;
  std::string previous;
  for (const Logic::Entry* e = list->begin(); e != list->end(); ++e) {
    const std::string key = e->key.c_str();
    if (!previous.empty() && !(previous < key)) return 2;
    previous = key;
    const Record* item = list->item(*e);
    if (item == nullptr || key != item->m_keySid.c_str()) return 3;
    const std::vector<std::string> texts = textsOf(*item);
    if (key != "S-1-5-32-544" && valueOf(&texts) == "?") return 4;
  }
  return 0;
}

// Random operations until SIGTERM (then it exits 0 between two operations), logging each.
ORX_TEST_CHILD(cache_killed_writer) {
  ::alarm(120);  // a hang ends the child, never the suite
  ::signal(SIGTERM, onTerm);
  WriterPlan plan;
  plan.path = args.at(0);
  plan.log = args.at(1);
  plan.run = args.at(2);
  plan.seed = std::stoull(args.at(3));
  plan.ownPrefix = args.at(4);
  plan.ownCount = std::stoi(args.at(5));
  plan.sharedCount = std::stoi(args.at(6));
  plan.bigTexts = std::stoi(args.at(7));
  plan.bigOneIn = std::stoi(args.at(8));
  OpLog log(plan.log);
  if (!log.isOpen()) return 2;
  log.start(plan.run);
  LogicPtr cache = openCache(plan.path);
  if (!cache) return 3;
  std::mt19937_64 random(plan.seed);
  for (uint64_t seq = 0; !g_stop; ++seq) {
    const bool shared = plan.sharedCount > 0 && random() % 3 == 0;
    const std::string key =
        shared ? sharedKey(static_cast<int>(random() % plan.sharedCount))
               : plan.ownPrefix + std::to_string(random() % static_cast<uint64_t>(plan.ownCount));
    const uint64_t texts =
        random() % static_cast<uint64_t>(plan.bigOneIn) == 0 ? plan.bigTexts : 1 + random() % 3;
    const std::string value = plan.run + "-" + std::to_string(seq) + "x" + std::to_string(texts);
    const uint64_t pick = random() % 20;
    if (pick < 5) {
      log.begin('I', key, value);
      log.ack('I', key, value, insertTexts(*cache, key, valueTexts(value)));
    } else if (pick < 10) {
      log.begin('U', key, value);
      log.ack('U', key, value, updateTexts(*cache, key, valueTexts(value)));
    } else if (pick < 13) {
      log.begin('R', key, kNoValue);
      log.ack('R', key, kNoValue, cache->remove(Key(key)));
    } else if (pick < 17) {
      log.begin('G', key, kNoValue);
      std::shared_ptr<Record> copy = cache->getCopy(Key(key));
      std::vector<std::string> seen;
      if (copy) seen = textsOf(*copy);
      log.ack('G', key, valueOf(copy ? &seen : nullptr), 0);
    } else {
      log.begin('L', kNoValue, kNoValue);
      log.ack('L', kNoValue, kNoValue, walk(*cache));
    }
  }
  return 0;
}

// Opens the file at args[0] afresh and prints its contents, "KEY TEXT TEXT ..." a line.
ORX_TEST_CHILD(cache_contents) {
  ::alarm(60);
  LogicPtr cache = openCache(args.at(0));
  if (!cache) return 2;
  for (const auto& [key, texts] : contentsOf(*cache)) {
    std::string line = key;
    for (const std::string& t : texts) line += " " + t;
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

std::map<std::string, std::vector<std::string>> parseContents(const std::string& path) {
  std::map<std::string, std::vector<std::string>> contents;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, text;
    fields >> key;
    std::vector<std::string>& texts = contents[key];
    while (fields >> text) texts.push_back(text);
  }
  return contents;
}

uint64_t chooseSeed() {
  const long fixed = envNumber("ORX_TEST_SEED", -1);
  return fixed >= 0 ? static_cast<uint64_t>(fixed) : std::random_device()();
}

// Appends the model's errors to the test's failures, the first few in full.
void reportErrors(const CacheModel& model, const std::string& where) {
  const std::vector<std::string>& errors = model.errors();
  std::string text;
  for (size_t i = 0; i < errors.size() && i < 12; ++i) text += errors[i] + "\n";
  EXPECT_TRUE(errors.empty()) << where << ": " << errors.size() << " disagreements with the logs:\n"
                              << text;
}

// The file at `path` now: sound without repair (nobody was killed since the last opening),
// then as a new process that opens it sees it. Both agree with the model.
void checkFileAgainst(CacheModel& model, const std::string& path, const std::string& scratch) {
  ORXCacheCheckReport report = checkFile(path, false, {}, false);
  EXPECT_TRUE(report.ok()) << "the file at the path after the writers stopped:\n"
                           << joined(report.problems);
  if (report.ok()) model.observe(rawContents(readBytes(path)), "after the writers stopped");
  const int code = waitChildFor(spawnChild("cache_contents", {path}, scratch), 60000);
  EXPECT_EQ(code, 0) << "a fresh process could not open the file";
  if (code == 0) model.observe(parseContents(scratch), "opened afresh");
  report = checkFile(path, false, {}, false);
  EXPECT_TRUE(report.ok()) << "after a fresh opening:\n" << joined(report.problems);
  model.checkShared();
}

// A seeded run over one cache file; the seed is logged, and ORX_TEST_SEED repeats it.
class ORXSIDCacheTortureTest : public ::testing::Test {
 protected:
  ORXSIDCacheTortureTest()
      : seed(chooseSeed()), random(seed), path(dir.file("tekagent.sid.cache")) {
    std::cout << "seed " << seed << " (ORX_TEST_SEED repeats it)\n";
    RecordProperty("seed", std::to_string(seed));
  }

  const uint64_t seed;
  std::mt19937_64 random;
  TempDir dir;
  const std::string path;
};

TEST_F(ORXSIDCacheTortureTest, KilledWritersLoseAtMostTheirOwnOperation) {
  constexpr int kWriters = 6;
  const long seconds = envNumber("ORX_TORTURE_SECONDS", kSanitized ? 5 : 20);
  std::cout << seconds << " s\n";
  ASSERT_TRUE(openCache(path));

  struct Writer {
    pid_t pid = -1;
    int run = 0;
    std::set<std::string> cutShort;  // runs that were killed or died
  };
  std::vector<Writer> writers(kWriters);
  auto runName = [&](int w) { return std::to_string(w) + "-" + std::to_string(writers[w].run); };
  auto start = [&](int w) {
    WriterPlan plan;
    plan.path = path;
    plan.log = dir.file("log" + std::to_string(w));
    plan.run = runName(w);
    plan.seed = seed * 1000003 + static_cast<uint64_t>(w * 7919 + writers[w].run);
    plan.ownPrefix = "S-1-5-21-" + std::to_string(w) + "-";
    plan.ownCount = 16;
    plan.sharedCount = 6;
    writers[w].pid = spawnChild("cache_killed_writer", plan.args());
  };
  for (int w = 0; w < kWriters; ++w) start(w);

  int kills = 0, deaths = 0;
  std::vector<std::string> deathNotes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 131));
    // A writer that ended by itself (a fatal check, a failed opening) is restarted too.
    for (int w = 0; w < kWriters; ++w) {
      int status = 0;
      if (::waitpid(writers[w].pid, &status, WNOHANG) == writers[w].pid) {
        ++deaths;
        if (deathNotes.size() < 5)
          deathNotes.push_back("writer " + std::to_string(w) + " run " +
                               std::to_string(writers[w].run) + " ended by itself, status " +
                               std::to_string(status));
        writers[w].cutShort.insert(runName(w));
        ++writers[w].run;
        start(w);
      }
    }
    const int w = static_cast<int>(random() % kWriters);
    ::kill(writers[w].pid, SIGKILL);
    waitChildFor(writers[w].pid, 10000);
    // A kill inside write(2) can leave half a line; end it, so the next run's lines stand alone
    // (the replay skips what does not parse).
    appendNewline(dir.file("log" + std::to_string(w)));
    ++kills;
    writers[w].cutShort.insert(runName(w));
    ++writers[w].run;
    start(w);
  }
  // Let the last restarted writers open (and so repair) the file, then stop them between two
  // operations.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (Writer& writer : writers) ::kill(writer.pid, SIGTERM);
  for (int w = 0; w < kWriters; ++w) {
    const int code = waitChildFor(writers[w].pid, 20000);
    if (code != 0) {
      writers[w].cutShort.insert(runName(w));
      ADD_FAILURE() << "writer " << w << " did not stop cleanly: " << code;
    }
  }
  EXPECT_EQ(deaths, 0) << "writers must only end when killed:\n" << joined(deathNotes);

  CacheModel model(isOwned);
  for (int w = 0; w < kWriters; ++w) {
    for (const LoggedRun& run : readRuns(dir.file("log" + std::to_string(w))))
      model.replayRun(run.ops, writers[w].cutShort.count(run.run) != 0, "run " + run.run);
  }
  checkFileAgainst(model, path, dir.file("contents"));
  reportErrors(model, "seed " + std::to_string(seed));
  EXPECT_TRUE(filesNamed(dir.path(), "tekagent.sid.cache.damaged-").empty())
      << "a kill left a file that had to be salvaged";
  std::cout << kills << " kills, " << model.acked() << " operations acknowledged, "
            << model.inFlight() << " in flight when killed\n";
  RecordProperty("kills", kills);
  RecordProperty("acked", static_cast<int>(model.acked()));
  EXPECT_GT(model.acked(), 1000u);
}

// One writer on a file of 340 records, killed after 0-3 ms, over and over: after each kill a
// fresh opening leaves a sound file that holds every write the writer acknowledged. Growth is
// forced by big records and by inserts of new keys. A few thousand trials were run by hand
// (ORX_KILL_TRIALS=5000); the default keeps the test short.
TEST_F(ORXSIDCacheTortureTest, EveryKillPointLeavesAcknowledgedWrites) {
  constexpr int kRecords = 340, kKeys = 740;
  const long trials = envNumber("ORX_KILL_TRIALS", kSanitized ? 60 : 300);
  std::cout << trials << " trials\n";
  const std::string prefix = "S-1-5-21-9-";
  CacheModel model(isOwned);
  {
    LogicPtr cache = openCache(path);
    ASSERT_TRUE(cache);
    for (int k = 0; k < kRecords; ++k) {
      const std::string value = "0-" + std::to_string(k) + "x1";
      ASSERT_EQ(insertTexts(*cache, prefix + std::to_string(k), valueTexts(value)), 0);
      model.setKnown(prefix + std::to_string(k), value);
    }
  }
  for (long trial = 1; trial <= trials; ++trial) {
    const std::string name = "trial " + std::to_string(trial);
    const std::string log = dir.file("log");
    ::unlink(log.c_str());
    WriterPlan plan;
    plan.path = path;
    plan.log = log;
    plan.run = std::to_string(trial);
    plan.seed = seed * 1000003 + static_cast<uint64_t>(trial);
    plan.ownPrefix = prefix;
    plan.ownCount = kKeys;
    plan.bigTexts = 120;
    plan.bigOneIn = 15;
    const pid_t pid = spawnChild("cache_killed_writer", plan.args());
    // The delay counts from the writer's first operation, after its opening.
    ASSERT_TRUE(waitForFileText(log, "\nB ", 20000)) << name << ": the writer did not start";
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3001));
    ::kill(pid, SIGKILL);
    const int code = waitChildFor(pid, 10000);
    EXPECT_EQ(code, 128 + SIGKILL) << name << ": the writer ended by itself";
    for (const LoggedRun& run : readRuns(log)) model.replayRun(run.ops, true, name);

    LogCapture told;
    LogicPtr fresh = openCache(path);
    ASSERT_TRUE(fresh) << name << ": the file could not be opened after the kill";
    fresh.reset();
    ASSERT_TRUE(told.at(cachelogic::kSource, 600).empty()) << name << ": the file was salvaged";
    ORXCacheCheckReport report = checkFile(path, false, {}, false);
    ASSERT_TRUE(report.ok()) << name << ": the file after a fresh opening:\n"
                             << joined(report.problems);
    model.observe(rawContents(readBytes(path)), name);
    if (!model.errors().empty()) {
      reportErrors(model, name + ", seed " + std::to_string(seed));
      break;
    }
  }
  std::cout << model.acked() << " operations acknowledged, " << model.inFlight()
            << " in flight when killed\n";
}

// A kill between two stores of an index shift, placed exactly: the child's shift hook ends it
// with _exit after `g_stopAfter` moved entries, with the lock held and the dirty mark set.
constexpr int kCutShort = 42;
uint32_t g_stopAfter = 0;
void stopMidShift(uint32_t moved) {
  if (moved >= g_stopAfter) ::_exit(kCutShort);
}

// PATH OP KEY STOP: opens the file and inserts KEY (OP "insert") or removes it ("remove"),
// ending itself after STOP moved entries. With OP "open" the hook is set before the opening, so
// the mend of what an earlier child left is what is cut short. Exits 0 when it got through.
ORX_TEST_CHILD(cache_shift_cut) {
  ::alarm(60);
  const std::string& op = args.at(1);
  g_stopAfter = static_cast<uint32_t>(std::stoul(args.at(3)));
  if (op == "open") detail::g_orxShiftHook = stopMidShift;
  LogicPtr cache = openCache(args.at(0));
  if (!cache) return 3;
  detail::g_orxShiftHook = stopMidShift;
  int code = 0;
  if (op == "insert") code = insertTexts(*cache, args.at(2), {"S-1-1-0"});
  if (op == "remove") code = cache->remove(Key(args.at(2)));
  return code == 0 ? 0 : 4;
}

// Kills land inside index shifts (and inside the mend of one): the next opening mends the file
// where it stands. No salvage (no copy kept aside, no level 1 record), every record is there,
// the cut operation is done or undone, and the file checks clean to the last block and count.
TEST_F(ORXSIDCacheTortureTest, AShiftCutShortIsMendedInPlace) {
  constexpr int kKeys = 600;
  const long trials = envNumber("ORX_SHIFT_TRIALS", kSanitized ? 16 : 60);
  const std::string prefix = "S-1-5-21-7-";
  auto keyOf = [&](uint64_t k) { return prefix + std::to_string(1000 + k); };
  std::set<std::string> present;
  {
    LogicPtr cache = openCache(path);
    ASSERT_TRUE(cache);
    for (int k = 0; k < kKeys; k += 2) {
      ASSERT_EQ(insertTexts(*cache, keyOf(k), {"S-1-1-0"}), 0);
      present.insert(keyOf(k));
    }
  }
  int cut = 0, mendsCut = 0;
  for (long trial = 1; trial <= trials; ++trial) {
    const std::string name = "trial " + std::to_string(trial);
    const std::string key = keyOf(random() % kKeys);
    const std::string op = present.count(key) != 0 ? "remove" : "insert";
    const std::string stop = std::to_string(1 + random() % (present.size() / 2 + 1));
    const int code = waitChildFor(spawnChild("cache_shift_cut", {path, op, key, stop}), 60000);
    ASSERT_TRUE(code == 0 || code == kCutShort) << name << ": the child ended with " << code;
    bool leftDirty = code == kCutShort;
    if (code == 0) {
      if (op == "insert") present.insert(key);
      if (op == "remove") present.erase(key);
    } else {
      ++cut;
      // Every other cut: the next opening is cut short too, inside its mend.
      if (trial % 2 == 0) {
        const std::string again = std::to_string(1 + random() % 64);
        const int mend =
            waitChildFor(spawnChild("cache_shift_cut", {path, "open", "-", again}), 60000);
        ASSERT_TRUE(mend == 0 || mend == kCutShort)
            << name << ": the mending child ended with " << mend;
        mendsCut += mend == kCutShort;
        leftDirty = mend == kCutShort;
      }
    }
    LogCapture log;
    LogicPtr cache = openCache(path);
    ASSERT_TRUE(cache) << name << ": " << getErrorMessage();
    const auto contents = contentsOf(*cache);
    cache.reset();
    std::set<std::string> seen;
    for (const auto& [k, texts] : contents) seen.insert(k);
    // The cut operation either happened or not; nothing else changed.
    if (code == kCutShort) {
      if (seen.count(key) != 0) {
        present.insert(key);
      } else {
        present.erase(key);
      }
    }
    std::vector<std::string> lost, extra;
    std::set_difference(present.begin(), present.end(), seen.begin(), seen.end(),
                        std::back_inserter(lost));
    std::set_difference(seen.begin(), seen.end(), present.begin(), present.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(lost.empty() && extra.empty())
        << name << ": " << op << " " << key << " cut after " << stop << "; lost " << joined(lost)
        << "; more " << joined(extra);
    EXPECT_TRUE(log.at(cachelogic::kSource, 600).empty()) << name << ": the file was salvaged";
    EXPECT_TRUE(filesNamed(dir.path(), "tekagent.sid.cache.damaged-").empty()) << name;
    EXPECT_EQ(log.at(cachelogic::kSource, 610).size(), leftDirty ? 1u : 0u) << name;
    const ORXCacheCheckReport report = checkFile(path);
    ASSERT_TRUE(report.ok()) << name << ": " << joined(report.problems);
    ASSERT_FALSE(report.dirty) << name;
    if (HasFailure()) break;
  }
  std::cout << cut << " operations cut inside a shift, " << mendsCut << " mends cut short\n";
  EXPECT_GT(cut, 0);
}

}  // namespace
}  // namespace ORX
