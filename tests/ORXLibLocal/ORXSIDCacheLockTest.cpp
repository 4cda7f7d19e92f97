// One lock per SID cache file, found from the file alone: writers of every environment exclude
// each other and any process that holds the file's own flock; a file replaced at the path under a
// running writer is followed before its next write; readers killed in the middle of a walk pin
// nothing in the file. Every process here is a real one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCore/ORXCacheFiles.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "ORXLibLocal/ORXSIDCacheImpl.h"
#include "ORXLibLocal/SIDCacheTestUtil.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;

constexpr int kWait = 60000;  // bound of every wait for a child, in ms

std::string keyOf(const std::string& prefix, int i) {
  return prefix + "-" + std::to_string(i);
}

// The lines of the file at `path` (each an acknowledged index).
std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// PATH ENV GATE PREFIX COUNT ACK: in the environment ENV names, stands at the start gate, then
// records PREFIX-0 .. PREFIX-(COUNT-1) -> S-1-5-21-1 one by one through the service, appending
// each index to ACK once cacheSID returned 0 for it.
ORX_TEST_CHILD(sid_env_writer) {
  ::alarm(120);
  const std::string& variant = args.at(1);
  const std::string scratch = args.at(0) + "." + variant;
  if (variant == "login") {
    ::mkdir(scratch.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
  } else if (variant == "cron") {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("HOME", "/nonexistent", 1);
  } else if (variant == "lockdir") {
    // A setting the earlier lock honoured: it has no say over the lock any more.
    ::setenv("ORX_LOCK_DIR", scratch.c_str(), 1);
  }
  if (args.at(2) != "-") CHILD_CHECK(waitAtGate(args[2], args[2] + ".ready"));
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(args.at(0));
  CHILD_CHECK(cache);
  std::FILE* ack = std::fopen(args.at(5).c_str(), "a");
  CHILD_CHECK(ack != nullptr);
  const int count = std::stoi(args.at(4));
  for (int i = 0; i < count; ++i) {
    const int code = cache->cacheSID(ORXSID(keyOf(args.at(3), i)), ORXSID("S-1-5-21-1"));
    if (code != 0) {
      std::fprintf(stderr, "key %d gave %d: %s\n", i, code, getErrorMessage());
      return 1;
    }
    std::fprintf(ack, "%d\n", i);
    std::fflush(ack);
  }
  std::fclose(ack);
  return 0;
}

// PATH READY: holds the exclusive flock of PATH, as a process of the release before the lock
// object or any process that locks the file itself does, says so by making READY, and waits to
// be killed.
ORX_TEST_CHILD(flock_holder) {
  const int fd = ::open(args.at(0).c_str(), O_RDWR | O_CLOEXEC);
  CHILD_CHECK(fd >= 0);
  CHILD_CHECK(::flock(fd, LOCK_EX) == 0);
  writeFile(args.at(1), "ready");
  for (;;) ::pause();
}

// PATH PRINCIPAL: resolves PRINCIPAL through the service over and over until killed.
ORX_TEST_CHILD(sid_resolver) {
  ::alarm(120);
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(args.at(0));
  CHILD_CHECK(cache);
  for (;;) {
    ORXSIDHolder holder{ORXSID(args.at(1)), {}};
    cache->resolveSIDs(holder);
  }
}

class ORXSIDCacheLockTest : public ::testing::Test {
 protected:
  ORXSIDCacheLockTest() : m_env("ORX_AGENT_DIR", m_dir.path() + "/") {}

  // The records of the file at `path`, read without recovery.
  static std::map<std::string, std::vector<std::string>> contentsAt(const std::string& path) {
    LogicPtr cache = createStore<Logic>(path, true, kMaxItem, kMaxLists, kMaxFile);
    return cache ? contentsOf(*cache) : std::map<std::string, std::vector<std::string>>();
  }

  TempDir m_dir;
  ScopedEnv m_env;
};

// A login shell, a cron job, a process with the old lock folder setting and one as the tests
// run write one file at the same moment: every key each of them acknowledged is there.
TEST_F(ORXSIDCacheLockTest, WritersOfEveryEnvironmentShareOneLock) {
  const std::string path = m_dir.file("env.sid.cache");
  const int count = kSanitized ? 300 : 1500;
  const std::vector<std::string> variants = {"login", "cron", "lockdir", "plain"};
  std::vector<std::unique_ptr<StartGate>> gates;
  std::vector<pid_t> writers;
  for (size_t v = 0; v < variants.size(); ++v) {
    gates.push_back(std::make_unique<StartGate>(m_dir.file("gate" + std::to_string(v))));
    writers.push_back(
        spawnChild("sid_env_writer",
                   {path, variants[v], gates.back()->path(), "S-1-5-21-7" + std::to_string(v),
                    std::to_string(count), m_dir.file("ack" + std::to_string(v))}));
  }
  for (const auto& gate : gates) ASSERT_TRUE(waitForFileText(gate->path() + ".ready", "ready"));
  for (const auto& gate : gates) gate->release();
  for (pid_t pid : writers) EXPECT_EQ(waitChildFor(pid, kWait * 2), 0);

  const auto contents = contentsAt(path);
  for (size_t v = 0; v < variants.size(); ++v) {
    const std::vector<std::string> acked = linesOf(m_dir.file("ack" + std::to_string(v)));
    EXPECT_EQ(acked.size(), static_cast<size_t>(count)) << variants[v];
    size_t missing = 0;
    for (const std::string& i : acked)
      missing += contents.count(keyOf("S-1-5-21-7" + std::to_string(v), std::stoi(i))) == 0;
    EXPECT_EQ(missing, 0u) << variants[v] << ": acknowledged keys lost";
  }
  EXPECT_TRUE(checkFile(path).ok());
}

// A process that holds the file's own exclusive flock keeps writers out until it lets go (here:
// until it is killed); then the write lands.
TEST_F(ORXSIDCacheLockTest, AHolderOfTheFilesFlockKeepsWritersOut) {
  const std::string path = m_dir.file("flock.sid.cache");
  ASSERT_TRUE(ORXSIDCachePrototype::createInstance(path));
  const pid_t holder = spawnChild("flock_holder", {path, m_dir.file("ready")});
  ASSERT_TRUE(waitForFileText(m_dir.file("ready"), "ready"));
  const pid_t writer =
      spawnChild("sid_env_writer", {path, "plain", "-", "S-1-5-21-8", "1", m_dir.file("ack")});
  // The writer is blocked, not done: it cannot have finished while the holder holds the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(processEnded(writer)) << "the write went through another process's lock";
  EXPECT_TRUE(linesOf(m_dir.file("ack")).empty());
  ::kill(holder, SIGKILL);
  EXPECT_EQ(waitChild(holder), 128 + SIGKILL);
  EXPECT_EQ(waitChildFor(writer, kWait), 0);
  EXPECT_EQ(contentsAt(path).count("S-1-5-21-8-0"), 1u);
}

struct Replacement {
  const char* name;
  // Replaces the file at `path` while a writer uses it; `scratch` is a folder of the test's.
  void (*replace)(const std::string& path, const std::string& scratch);
};

class ORXSIDCacheReplacedTest : public ORXSIDCacheLockTest,
                                public ::testing::WithParamInterface<Replacement> {};

// Whoever replaces the file at the path (an operator's mv of a backup over it, rm and a new
// file, a process that asks for the file's removal), a writer moves to the file now at the path
// before its next write: every key it acknowledged after the replacement is in that file.
TEST_P(ORXSIDCacheReplacedTest, AWriterFollowsTheFileAtThePath) {
  const std::string path = m_dir.file("moved.sid.cache");
  ASSERT_TRUE(ORXSIDCachePrototype::createInstance(path));
  const std::string ack = m_dir.file("ack");
  const int count = kSanitized ? 800 : 3000;
  const pid_t writer =
      spawnChild("sid_env_writer", {path, "plain", "-", "S-1-5-21-9", std::to_string(count), ack});
  ASSERT_TRUE(waitForFileText(ack, "200\n"));
  GetParam().replace(path, m_dir.path());
  // Acknowledged before this point may have gone to the old file; one more may have been in
  // flight at the moment of the replacement.
  const size_t before = linesOf(ack).size();
  EXPECT_EQ(waitChildFor(writer, kWait * 2), 0);
  const auto contents = contentsAt(path);
  const std::vector<std::string> acked = linesOf(ack);
  ASSERT_EQ(acked.size(), static_cast<size_t>(count));
  size_t lost = 0;
  for (size_t i = before + 1; i < acked.size(); ++i)
    lost += contents.count(keyOf("S-1-5-21-9", std::stoi(acked[i]))) == 0;
  EXPECT_EQ(lost, 0u) << "writes acknowledged after the replacement went to the old file";
  EXPECT_LT(before + 1, acked.size()) << "the writer ended before the replacement";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ORXSIDCacheReplacedTest,
    ::testing::Values(Replacement{"BackupMovedOver",
                                  [](const std::string& path, const std::string& scratch) {
                                    std::string bytes;
                                    ASSERT_EQ(readLockedFile(path, true, bytes), 0);
                                    const std::string copy = scratch + "/backup";
                                    ASSERT_EQ(replaceFileWith(copy, bytes.data(), bytes.size()), 0);
                                    ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
                                  }},
                      Replacement{"RemovedAndMadeAnew",
                                  [](const std::string& path, const std::string&) {
                                    ASSERT_EQ(::unlink(path.c_str()), 0);
                                    ASSERT_TRUE(ORXSIDCachePrototype::createInstance(path));
                                  }},
                      Replacement{"RemovedThroughInitSIDCache",
                                  [](const std::string& path, const std::string&) {
                                    initSIDCache(path, true);
                                  }}),
    [](const ::testing::TestParamInfo<Replacement>& info) { return info.param.name; });

// Readers killed in the middle of resolveSIDs, again and again, leave nothing held in the file:
// no older index block is pinned and the bytes in use stay as they were.
TEST_F(ORXSIDCacheLockTest, ReadersKilledInsideAWalkPinNothing) {
  const std::string path = m_dir.file("walk.sid.cache");
  {
    ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(path);
    ASSERT_TRUE(cache);
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(cache->cacheSID(ORXSID(keyOf("S-1-5-21-6", i)), ORXSID(keyOf("S-1-5-21-6", i + 1))),
                0);
  }
  const ORXCacheCheckReport before = checkFile(path);
  ASSERT_TRUE(before.ok());
  std::mt19937 random(12345);
  const int kills = kSanitized ? 10 : 30;
  for (int k = 0; k < kills; ++k) {
    const pid_t reader = spawnChild("sid_resolver", {path, "S-1-5-21-6-0"});
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 70));
    ::kill(reader, SIGKILL);
    EXPECT_EQ(waitChild(reader), 128 + SIGKILL);
  }
  const ORXCacheCheckReport after = checkFile(path);
  EXPECT_TRUE(after.ok()) << joined(after.problems);
  EXPECT_EQ(after.olderArrays, 0u) << "index blocks held by dead readers";
  EXPECT_EQ(after.used, before.used);
  EXPECT_EQ(after.keys, before.keys);
}

}  // namespace
}  // namespace ORX
