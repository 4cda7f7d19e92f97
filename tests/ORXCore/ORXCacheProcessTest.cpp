// The cache file shared by real processes and by the threads of one process.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "CacheTestUtil.h"
#include "ORXCommon/ORXError.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;

constexpr int kWorkers = 8;
constexpr int kOwnKeys = 10;
constexpr int kSharedKeys = 5;

std::string ownKey(int worker, int k) {
  return "S-1-5-21-" + std::to_string(worker) + "-" + std::to_string(k);
}
std::string sharedKey(int k) {
  return "S-1-5-32-" + std::to_string(550 + k);
}

// Random operations on args[0] for at most args[2] milliseconds. Worker args[1] owns its own
// keys, so its log of successful writes there gives their exact final state, and it checks
// every look-up of them against its own model; all workers contend for the shared keys. The
// log (stdout) has one line per successful write: "I|U|R key [text]".
ORX_TEST_CHILD(cache_worker) {
  ::alarm(60);  // a hang ends the child, never the suite
  const int worker = std::stoi(args[1]);
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(args[2]));
  LogicPtr cache = openCache(args[0]);
  if (!cache) return 2;
  std::mt19937 random(static_cast<unsigned>(worker * 7919 + 1));
  std::map<std::string, std::vector<std::string>> model;
  std::ostringstream log;
  for (int op = 0; op < 20000 && std::chrono::steady_clock::now() < until; ++op) {
    const bool shared = random() % 3 == 0;
    const std::string key =
        shared ? sharedKey(random() % kSharedKeys) : ownKey(worker, random() % kOwnKeys);
    const std::string text = "S-1-22-" + std::to_string(worker) + "-" + std::to_string(op);
    std::vector<std::string> texts(1 + random() % 3, text);
    switch (random() % 5) {
      case 0:
        if (insertTexts(*cache, key, texts) == 0) {
          log << "I " << key << " " << text << " " << texts.size() << "\n";
          if (!shared) model[key] = texts;
        } else if (!shared && model.count(key) == 0) {
          return 10;
        }
        break;
      case 1:
        if (updateTexts(*cache, key, texts) == 0) {
          log << "U " << key << " " << text << " " << texts.size() << "\n";
          if (!shared) model[key] = texts;
        } else if (!shared && model.count(key) != 0) {
          return 11;
        }
        break;
      case 2:
        if (cache->remove(Key(key)) == 0) {
          log << "R " << key << "\n";
          if (!shared) model.erase(key);
        } else if (!shared && model.count(key) != 0) {
          return 12;
        }
        break;
      case 3: {
        std::shared_ptr<TestRecord> copy = cache->getCopy(Key(key));
        if (!shared &&
            (copy ? model.count(key) == 0 || textsOf(*copy) != model[key] : model.count(key) != 0))
          return 13;
        break;
      }
      default: {
        Logic::ValuesListPtr list = cache->getValuesList();
        if (!list) return 14;
        std::string previous;
        for (const Logic::Entry* e = list->begin(); e != list->end(); ++e) {
          if (!previous.empty() && !(previous < e->key.c_str())) return 15;
          previous = e->key.c_str();
          if (e->value.get()->m_keySid.c_str() != previous) return 16;
        }
        break;
      }
    }
  }
  std::cout << log.str();
  return 0;
}

// Holds values lists and looks records up until it is killed; it never gives a list back.
ORX_TEST_CHILD(cache_list_holder) {
  ::alarm(60);
  LogicPtr cache = openCache(args[0]);
  if (!cache) return 2;
  std::vector<Logic::ValuesListPtr> lists;
  for (int i = 0;; ++i) {
    if (lists.size() < 4) lists.push_back(cache->getValuesList());
    cache->getCopy(Key(sharedKey(i % kSharedKeys)));
    if (i == 50) std::ofstream(args[1]) << "ready";
  }
}

struct Write {
  char op;
  std::string key, text;
  size_t count = 0;
};

std::vector<Write> readLog(const std::string& path) {
  std::vector<Write> writes;
  std::ifstream in(path);
  Write w;
  while (in >> w.op >> w.key) {
    if (w.op != 'R') in >> w.text >> w.count;
    writes.push_back(w);
  }
  return writes;
}

void runWorkers(const std::string& path, bool killHolder) {
  TempDir logs;
  ASSERT_TRUE(openCache(path));
  pid_t holder = -1;
  if (killHolder) holder = spawnChild("cache_list_holder", {path, logs.file("ready")});
  std::vector<pid_t> pids;
  for (int w = 0; w < kWorkers; ++w)
    pids.push_back(spawnChild("cache_worker", {path, std::to_string(w), "1500"},
                              logs.file("log" + std::to_string(w))));
  if (killHolder) {
    ASSERT_TRUE(waitForFile(logs.file("ready")));
    ::kill(holder, SIGKILL);
    EXPECT_EQ(waitChild(holder), 128 + SIGKILL);
  }
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(waitChild(pids[w]), 0) << "worker " << w;

  // Replay: each worker's own keys in its order; the shared keys by what must hold in any order.
  std::map<std::string, std::vector<std::string>> expected;
  std::map<std::string, int> presence;
  std::map<std::string, std::set<std::vector<std::string>>> written;
  size_t writes = 0;
  for (int w = 0; w < kWorkers; ++w) {
    for (const Write& op : readLog(logs.file("log" + std::to_string(w)))) {
      ++writes;
      const bool shared = op.key.compare(0, 9, "S-1-5-32-") == 0;
      std::vector<std::string> texts(op.count, op.text);
      if (shared) {
        if (op.op == 'I') ++presence[op.key];
        if (op.op == 'R') --presence[op.key];
        if (op.op != 'R') written[op.key].insert(texts);
      } else if (op.op == 'R') {
        expected.erase(op.key);
      } else {
        expected[op.key] = texts;
      }
    }
  }
  EXPECT_GT(writes, 100u);

  LogicPtr cache = openCache(path);
  ASSERT_TRUE(cache);
  auto contents = contentsOf(*cache);
  for (const auto& [key, texts] : contents) {
    if (key.compare(0, 9, "S-1-5-32-") == 0) {
      EXPECT_EQ(presence[key], 1) << key;
      EXPECT_EQ(written[key].count(texts), 1u) << key;
    } else {
      EXPECT_EQ(expected.count(key), 1u) << key;
      EXPECT_EQ(expected[key], texts) << key;
    }
  }
  for (const auto& [key, texts] : expected) EXPECT_EQ(contents.count(key), 1u) << key;
  for (const auto& [key, n] : presence) EXPECT_EQ(n, contents.count(key) ? 1 : 0) << key;
  cache.reset();
  // A killed holder's lists stay in the file; nobody else holds one now.
  ORXCacheCheckReport report = checkFile(path, !killHolder);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
}

TEST(ORXCacheProcessTest, EightProcessesAgreeWithTheModel) {
  TempDir dir;
  runWorkers(dir.file("tekagent.sid.cache"), false);
}

TEST(ORXCacheProcessTest, AKilledHolderDoesNotStopTheOthers) {
  TempDir dir;
  runWorkers(dir.file("tekagent.sid.cache"), true);
}

// Threads of one process, on one cache logic and on two over the same file, are kept apart
// by the file lock.
TEST(ORXCacheProcessTest, TheFileLockKeepsThreadsApart) {
  TempDir dir;
  const std::string path = dir.file("tekagent.sid.cache");
  LogicPtr first = openCache(path);
  LogicPtr second = openCache(path);
  ASSERT_TRUE(first && second);
  constexpr int kThreads = 4, kKeys = 60;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Logic& cache = t % 2 ? *first : *second;
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = ownKey(t, k);
        if (insertTexts(cache, key, {"S-1-1-0"}) != 0) ++failures;
        if (updateTexts(cache, key, {"S-1-1-0", key}) != 0) ++failures;
        if (k % 3 == 0 && cache.remove(Key(key)) != 0) ++failures;
        if (k % 5 == 0 && !cache.getValuesList()) ++failures;
        // One contended key: exactly one insert wins each round.
        insertTexts(cache, sharedKey(0), {key});
        cache.remove(Key(sharedKey(0)));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto contents = contentsOf(*first);
  EXPECT_EQ(contents.size(),
            static_cast<size_t>(kThreads * (kKeys - kKeys / 3)) + contents.count(sharedKey(0)));
  for (int t = 0; t < kThreads; ++t)
    for (int k = 1; k < kKeys; k += 3)
      EXPECT_EQ(contents[ownKey(t, k)], (std::vector<std::string>{"S-1-1-0", ownKey(t, k)}));
  first.reset();
  second.reset();
  ORXCacheCheckReport report = checkFile(path);
  EXPECT_TRUE(report.ok()) << joined(report.problems);
}

// A second process with a smaller view follows the growth before it reads.
ORX_TEST_CHILD(cache_grow) {
  LogicPtr cache = openCache(args[0]);
  if (!cache) return 2;
  return insertTexts(*cache, "S-1-5-21-grown", std::vector<std::string>(80, "S-1-5-32-545")) == 0
             ? 0
             : 3;
}

TEST(ORXCacheProcessTest, ASmallerViewRemapsBeforeItReads) {
  TempDir dir;
  const std::string path = dir.file("tekagent.sid.cache");
  LogicPtr cache = openCache(path);
  ASSERT_TRUE(cache);
  const size_t initial = cache->currentStorage()->getSize();
  ASSERT_EQ(waitChild(spawnChild("cache_grow", {path})), 0);
  EXPECT_EQ(cache->currentStorage()->getSize(), initial) << "nothing followed yet";
  std::shared_ptr<TestRecord> copy = cache->getCopy(Key("S-1-5-21-grown"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->m_sidCount, 80u);
  EXPECT_STREQ(copy->m_sids[79].c_str(), "S-1-5-32-545");
  EXPECT_EQ(cache->currentStorage()->getSize(), readBytes(path).size());
  EXPECT_GT(cache->currentStorage()->getSize(), initial);
}

}  // namespace
}  // namespace ORX
