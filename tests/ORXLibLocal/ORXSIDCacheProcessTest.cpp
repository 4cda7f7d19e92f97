// One SID cache file shared by processes and threads: what one writes another reads, writers of
// every environment share one lock, writers follow a file replaced at the path, nothing is lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCore/internal/ORXCacheFiles.h"
#include "ORXLibLocal/SIDCacheFixtures.h"
#include "ORXLibLocal/SIDCacheTestUtil.h"
#include "ORXLibLocal/internal/ORXSIDCacheImpl.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;
using test::PrintTo;

// The lines of the file at `path` (each an acknowledged index).
std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Threads racing on the first sidCache() get one instance over one private file.
ORX_TEST_CHILD(sid_race) {
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads};
  std::vector<ORXSIDCachePtr> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      got[i] = sidCache();
    });
  }
  for (std::thread& t : threads) t.join();
  CHILD_CHECK(got[0]);
  for (const ORXSIDCachePtr& c : got) CHILD_CHECK(c == got[0]);
  CHILD_CHECK(privateFiles(args.at(0)).size() == 1);
  CHILD_CHECK(resolved(got[0], "S-1-5-32-544").count(ORXSID("S-1-2-0")) == 1);
  return 0;
}

// PATH: a new path given to initSIDCache, with removal, after the instance exists.
ORX_TEST_CHILD(sid_init_remove) {
  const std::string path = args.at(0);
  initSIDCache(path, false);
  ORXSIDCachePtr cache = sidCache();
  CHILD_CHECK(cache);
  CHILD_CHECK(cache->cacheSID(ORXSID("S-1-5-21-1"), ORXSID("S-1-5-21-2")) == 0);
  CHILD_CHECK(initSIDCache(path, true) == 0);
  CHILD_CHECK(!exists(path));
  CHILD_CHECK(sidCache() == cache);  // the running instance goes on with the file it has
  CHILD_CHECK(resolved(sidCache(), "S-1-5-21-1").count(ORXSID("S-1-5-21-2")) == 1);
  return 0;
}

// PATH ENV GATE PREFIX COUNT ACK: in the environment ENV names, stands at the start gate, then
// records PREFIX-0 .. PREFIX-(COUNT-1) -> S-1-5-21-1 one by one through the service, appending
// each index to ACK once cacheSID returned 0 for it.
ORX_TEST_CHILD(sid_env_writer) {
  ::alarm(120);
  if (const char* account = std::getenv("ORX_TEST_WRITER_UID"); account && ::geteuid() == 0) {
    const auto id = static_cast<uid_t>(std::stoul(account));
    CHILD_CHECK(::setgroups(0, nullptr) == 0 && ::setgid(id) == 0 && ::setuid(id) == 0);
  }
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

// PATH READY GO ACK: opens the service and a values list, says READY, waits for GO, walks the
// list (taken on the file as it was), adds a record and writes its code to ACK.
ORX_TEST_CHILD(sid_follower) {
  ::alarm(60);
  ORXSIDCachePtr cache;
  Logic::ValuesListPtr list;
  CHILD_CHECK(openHoldingAList(args.at(0), args.at(1), cache, list));
  CHILD_CHECK(waitForFileText(args.at(2), "go"));
  std::set<std::string> listed;
  for (const Logic::Entry* e = list->begin(); e != list->end(); ++e) {
    const ORXSIDItem* item = list->item(*e);
    CHILD_CHECK(item != nullptr && std::string(item->m_keySid.c_str()) == e->key.c_str());
    listed.insert(e->key.c_str());
  }
  CHILD_CHECK(listed == (std::set<std::string>{"S-1-5-21-98", kSeedKey}));
  const int code = cache->cacheSID(ORXSID("S-1-5-21-500"), ORXSID("S-1-5-21-1"));
  writeFile(args.at(3), "ack " + std::to_string(code));
  list.reset();
  return code == 0 ? 0 : 1;
}

// PATH: opens the service, forks without exec, and parent and child each add 3000 keys.
ORX_TEST_CHILD(sid_fork_writer) {
  ::alarm(60);
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(args.at(0));
  CHILD_CHECK(cache);
  const pid_t child = ::fork();
  CHILD_CHECK(child >= 0);
  const int who = child == 0 ? 1 : 0;
  int failures = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "S-1-5-21-3-" + std::to_string(who) + "-" + std::to_string(i);
    if (cache->cacheSID(ORXSID(key), ORXSID("S-1-5-21-1")) != 0) ++failures;
  }
  if (child == 0) ::_exit(failures == 0 ? 0 : 1);
  const int code = waitChild(child);
  CHILD_CHECK(code == 0);
  CHILD_CHECK(failures == 0);
  return 0;
}

using ORXSIDCacheProcessTest = SIDCacheFolderTest;

TEST_F(ORXSIDCacheProcessTest, WhatOneProcessCachesAnotherResolves) {
  const std::string path = m_dir.file("shared.sid.cache");
  const std::string ready = m_dir.file("ready"), go = m_dir.file("go"), out = m_dir.file("out");
  // The reader maps the file before the writer grows it, so it must follow the growth.
  pid_t reader = spawnChild("sid_resolve_later", {path, ready, go, "S-1-5-21-7-0"}, out);
  ASSERT_TRUE(waitForFile(ready));
  constexpr int kChain = 300;
  EXPECT_EQ(waitChild(spawnChild("sid_cache_chain", {path, "S-1-5-21-7", std::to_string(kChain)})),
            0);
  touch(go);
  ASSERT_EQ(waitChild(reader), 0);
  std::set<ORXSID> expected;
  for (int i = 0; i <= kChain; ++i) expected.insert(ORXSID("S-1-5-21-7-" + std::to_string(i)));
  std::string lines;
  for (const ORXSID& s : expected) lines += s.toString() + "\n";
  EXPECT_EQ(readWhole(out), lines);
  EXPECT_TRUE(privateFiles(m_dir.path()).empty());
}

TEST_F(ORXSIDCacheProcessTest, ThreadsRacingOnTheFirstCallShareOneInstance) {
  EXPECT_EQ(waitChild(spawnChild("sid_race", {m_agentDir})), 0);
  EXPECT_TRUE(privateFiles(m_dir.path()).empty()) << "the instance's file outlived the process";
}

TEST_F(ORXSIDCacheProcessTest, InitWithRemovalLeavesTheRunningInstanceAlone) {
  EXPECT_EQ(waitChild(spawnChild("sid_init_remove", {m_dir.file("p.sid.cache")})), 0);
}

// Threads of one process adding to one record concurrently: none of the additions is lost.
TEST_F(ORXSIDCacheProcessTest, ConcurrentAdditionsToOneRecordAreAllKept) {
  ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(m_dir.file("t.sid.cache"));
  ASSERT_TRUE(cache);
  constexpr int kThreads = 6, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string implied = "S-1-5-21-2-" + std::to_string(t * kEach + i);
        EXPECT_EQ(cache->cacheSID(ORXSID("S-1-5-21-1"), ORXSID(implied)), 0);
        resolved(cache, "S-1-5-21-1");
        if (i % 4 == 3) {
          EXPECT_EQ(cache->uncacheSID(ORXSID(implied)), 0);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<ORXSID> expected{ORXSID("S-1-5-21-1")};
  for (int n = 0; n < kThreads * kEach; ++n)
    if (n % kEach % 4 != 3) expected.insert(ORXSID("S-1-5-21-2-" + std::to_string(n)));
  EXPECT_EQ(resolved(cache, "S-1-5-21-1"), expected);
}

struct ReadModifyWrite {
  const char* name;
  int processes, textsEach, rounds;
};

using ORXSIDCacheReadModifyWriteTest = SIDCacheCaseTest<ReadModifyWrite>;

// Processes adding texts to one key at once, from its first insert on: every cacheSID returns 0
// and every text is in the record.
TEST_P(ORXSIDCacheReadModifyWriteTest, ReadModifyWriteAcrossProcessesLosesNothing) {
  const ReadModifyWrite& c = GetParam();
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string path = m_dir.file("m" + std::to_string(round) + ".sid.cache");
    ASSERT_TRUE(ORXSIDCachePrototype::createInstance(path));
    std::vector<std::vector<std::string>> ops(c.processes);
    std::set<std::string> texts;
    for (int w = 0; w < c.processes; ++w) {
      for (int i = 0; i < c.textsEach; ++i) {
        const std::string text = "S-1-5-21-2-" + std::to_string(w * c.textsEach + i);
        ops[w].push_back("add:S-1-5-21-7:" + text);
        texts.insert(text);
      }
    }
    for (int code : runTogether(path, m_dir.path(), ops)) EXPECT_EQ(code, 0);
    const std::vector<std::string> stored = contentsAt(path)["S-1-5-21-7"];
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), texts);
    EXPECT_EQ(stored.size(), texts.size()) << "a text is there twice";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ORXSIDCacheReadModifyWriteTest,
                         ::testing::Values(ReadModifyWrite{"FortyTextsEach", 8, 40, 1},
                                           ReadModifyWrite{"FirstInsertsOfOneKey", 8, 1, 10}),
                         caseName);

// A login shell, a cron job, a process with the old lock folder setting and one as the tests
// run write one file at the same moment: every key each of them acknowledged is there. When the
// tests run as root, the same again for a service account ("nobody") on a file of its own, since
// a cache file is shared by the processes of one user.
TEST_F(ORXSIDCacheProcessTest, WritersOfEveryEnvironmentShareOneLock) {
  constexpr uid_t kServiceAccount = 65534;
  const int count = kSanitized ? 300 : 1500;
  const std::vector<std::string> variants = {"login", "cron", "lockdir", "plain"};
  std::vector<std::string> accounts = {"own"};
  if (::geteuid() == 0) accounts.push_back("service");
  for (const std::string& account : accounts) {
    SCOPED_TRACE(account);
    const std::string folder = m_dir.file(account);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    if (account == "service") {
      ASSERT_EQ(::chmod(m_dir.path().c_str(), 0711), 0);
      ASSERT_EQ(::chown(folder.c_str(), kServiceAccount, kServiceAccount), 0);
      ::setenv("ORX_TEST_WRITER_UID", std::to_string(kServiceAccount).c_str(), 1);
    }
    // Each account's writers have an agent folder of their own.
    const std::string agentDir = std::getenv("ORX_AGENT_DIR") ? std::getenv("ORX_AGENT_DIR") : "";
    ::setenv("ORX_AGENT_DIR", folder.c_str(), 1);
    const std::string path = folder + "/env.sid.cache";
    std::vector<std::unique_ptr<StartGate>> gates;
    std::vector<pid_t> writers;
    for (size_t v = 0; v < variants.size(); ++v) {
      gates.push_back(std::make_unique<StartGate>(folder + "/gate" + std::to_string(v)));
      if (account == "service")
        ASSERT_EQ(::chown(gates.back()->path().c_str(), kServiceAccount, kServiceAccount), 0);
      writers.push_back(
          spawnChild("sid_env_writer",
                     {path, variants[v], gates.back()->path(), "S-1-5-21-7" + std::to_string(v),
                      std::to_string(count), folder + "/ack" + std::to_string(v)}));
    }
    ::unsetenv("ORX_TEST_WRITER_UID");
    if (agentDir.empty())
      ::unsetenv("ORX_AGENT_DIR");
    else
      ::setenv("ORX_AGENT_DIR", agentDir.c_str(), 1);
    for (const auto& gate : gates) ASSERT_TRUE(waitForFileText(gate->path() + ".ready", "ready"));
    for (const auto& gate : gates) gate->release();
    for (pid_t pid : writers) EXPECT_EQ(waitChildFor(pid, kWait * 2), 0);

    // This process reads only files of its own user.
    if (account == "service") ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);
    const auto contents = contentsAt(path);
    for (size_t v = 0; v < variants.size(); ++v) {
      const std::vector<std::string> acked = linesOf(folder + "/ack" + std::to_string(v));
      EXPECT_EQ(acked.size(), static_cast<size_t>(count)) << variants[v];
      size_t missing = 0;
      for (const std::string& i : acked)
        missing += contents.count(keyOf("S-1-5-21-7" + std::to_string(v), std::stoi(i))) == 0;
      EXPECT_EQ(missing, 0u) << variants[v] << ": acknowledged keys lost";
    }
    EXPECT_TRUE(checkFile(path).ok());
  }
}

// A process that holds the file's own exclusive flock keeps writers out until it lets go (here:
// until it is killed); then the write lands.
TEST_F(ORXSIDCacheProcessTest, AHolderOfTheFilesFlockKeepsWritersOut) {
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

// A child that inherits an open cache through fork takes the lock as a process of its own.
TEST_F(ORXSIDCacheProcessTest, ForkedChildDoesNotShareTheLock) {
  const std::string path = m_dir.file("k.sid.cache");
  EXPECT_EQ(waitChildFor(spawnChild("sid_fork_writer", {path}), kWait), 0);
  ORXCacheCheckReport report = checkFile(path);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
  const Contents contents = contentsAt(path);
  size_t found = 0;
  for (int who = 0; who < 2; ++who)
    for (int i = 0; i < 3000; ++i)
      found += contents.count("S-1-5-21-3-" + std::to_string(who) + "-" + std::to_string(i));
  EXPECT_EQ(found, 6000u);
}

struct Replacement {
  const char* name;
  // Replaces the file at `path` while a writer uses it; `scratch` is a folder of the test's.
  void (*replace)(const std::string& path, const std::string& scratch);
};

using ORXSIDCacheReplacedTest = SIDCacheCaseTest<Replacement>;

// Whoever replaces the file at the path (an operator's mv of a backup over it, an mv of the file
// aside and a new one, rm and a new file, a process that asks for the file's removal), a writer
// moves to the file now at the path before its next write: every key it acknowledged after the
// replacement is in that file.
TEST_P(ORXSIDCacheReplacedTest, AWriterFollowsTheFileAtThePath) {
  const std::string path = m_dir.file("moved.sid.cache");
  ASSERT_TRUE(ORXSIDCachePrototype::createInstance(path));
  const std::string ack = m_dir.file("ack");
  // Enough writes that the writer is still going when the replacement (a read, a synced copy
  // and a rename) is done, also where a sanitizer slows the copy more than the writes.
  const int count = 3000;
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
                      // The old file keeps a link: its renamed status tells the writer to look
                      // at the path again.
                      Replacement{"RenamedAwayAndMadeAnew",
                                  [](const std::string& path, const std::string& scratch) {
                                    ASSERT_EQ(::rename(path.c_str(), (scratch + "/old").c_str()),
                                              0);
                                    ASSERT_TRUE(ORXSIDCachePrototype::createInstance(path));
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
    caseName);

// A process that opened the file before it was replaced follows the path: its next write lands
// in the new file, and its values list, taken on the old file, stays readable.
TEST_F(ORXSIDCacheProcessTest, ProcessFollowsReplacedFile) {
  const std::string path = m_dir.file("f.sid.cache");
  {
    ORXSIDCachePtr cache = ORXSIDCachePrototype::createInstance(path);
    ASSERT_TRUE(cache);
    ASSERT_EQ(cache->cacheSID(ORXSID("S-1-5-21-98"), ORXSID("S-1-5-21-1")), 0);
  }
  const std::string ready = m_dir.file("ready"), go = m_dir.file("go"), ack = m_dir.file("ack");
  const pid_t follower = spawnChild("sid_follower", {path, ready, go, ack});
  ASSERT_TRUE(waitForFileText(ready, "ready"));
  const ino_t before = inodeOf(path);
  ASSERT_TRUE(pokeU32(path, 49, 0));
  EXPECT_EQ(waitChildFor(spawnChild("sid_ops", {path, "-", "add:S-1-5-21-501:S-1-5-21-1"}), kWait),
            0);
  ASSERT_NE(inodeOf(path), before) << "the invalidated file was not replaced";
  writeFile(go, "go");
  EXPECT_EQ(waitChildFor(follower, kWait), 0);
  EXPECT_TRUE(waitForFileText(ack, "ack 0", 1000));
  const Contents contents = contentsAt(path);
  EXPECT_EQ(contents.count("S-1-5-21-500"), 1u) << "the follower's write went to the old file";
  EXPECT_EQ(contents.count("S-1-5-21-501"), 1u);
  EXPECT_EQ(contents.count("S-1-5-21-98"), 1u) << "the record of the replaced file was lost";
}

}  // namespace
}  // namespace ORX
