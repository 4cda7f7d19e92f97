// Look-ups without the lock against a writer that changes and moves records as fast as it can:
// every copy a reader gets is one record exactly as some write stored it, never a mix of two.
//
// Each record says what it must be: for key K written for the v-th time with n texts, text i
// is "K/v/n/i". The writer inserts, updates (to another size, so items move in the heap),
// removes (so freed blocks are reused by other keys) and makes the file grow (so readers in
// other processes meet a file larger than their view). Readers check every copy.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CacheTestUtil.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using namespace ORX::test;

// About three in four keys have a record at any time: enough for the readers to search the
// index through their hints (ORXIndexHints), which the writer keeps moving under them.
constexpr int kKeys = 1000;

std::string keyOf(int k) {
  return "S-1-5-21-3623811015-3361044348-30300820-" + std::to_string(10000 + k);
}

std::vector<std::string> textsFor(const std::string& key, uint64_t version, int n) {
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i)
    texts.push_back(key + "/" + std::to_string(version) + "/" + std::to_string(n) + "/" +
                    std::to_string(i));
  return texts;
}

// Empty when `copy` is a whole record of `key`, else what is wrong with it.
std::string problemOf(const std::string& key, const TestRecord& copy) {
  if (key != copy.m_keySid.c_str())
    return "the copy holds key " + std::string(copy.m_keySid.c_str());
  const std::vector<std::string> texts = textsOf(copy);
  if (texts.empty()) return "a record without texts";
  const std::string& first = texts[0];
  const size_t a = first.find('/', key.size() + 1), b = first.find('/', a + 1);
  if (first.compare(0, key.size() + 1, key + "/") != 0 || a == std::string::npos ||
      b == std::string::npos)
    return "a first text of another record: " + first;
  const uint64_t version = std::stoull(first.substr(key.size() + 1, a - key.size() - 1));
  const int n = std::stoi(first.substr(a + 1, b - a - 1));
  if (texts != textsFor(key, version, n)) return "texts of two writes mixed, first " + first;
  return {};
}

// Writes until `until`: random inserts, updates of another size and removes over kKeys keys;
// one record in 16 is large, so the heap and the file keep growing and blocks get reused.
void writeFor(Logic& cache, std::chrono::steady_clock::time_point until, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> versions(kKeys, 0);
  while (std::chrono::steady_clock::now() < until) {
    const int k = static_cast<int>(random() % kKeys);
    const std::string key = keyOf(k);
    const int n = random() % 16 == 0 ? 60 + static_cast<int>(random() % 60)
                                     : 1 + static_cast<int>(random() % 6);
    const std::vector<std::string> texts = textsFor(key, ++versions[k], n);
    switch (random() % 4) {
      case 0:
        cache.remove(Key(key));
        break;
      default:
        if (insertTexts(cache, key, texts) == cachelogic::kExists) updateTexts(cache, key, texts);
    }
  }
}

// Three keys in four with a first record (version 0), as the writer keeps them, so that readers
// find records from the start.
void prefill(Logic& cache) {
  for (int k = 0; k < kKeys; ++k)
    if (k % 4 != 0) {
      ASSERT_EQ(insertTexts(cache, keyOf(k), textsFor(keyOf(k), 0, 1 + k % 6)), 0);
    }
}

// Reads random keys until `until`; the number of whole copies, or -1 after the first bad one.
long readFor(Logic& cache, std::chrono::steady_clock::time_point until, uint64_t seed,
             std::string* problem) {
  std::mt19937_64 random(seed);
  long copies = 0;
  while (std::chrono::steady_clock::now() < until) {
    const std::string key = keyOf(static_cast<int>(random() % kKeys));
    std::shared_ptr<TestRecord> copy = cache.getCopy(Key(key));
    if (!copy) continue;
    *problem = problemOf(key, *copy);
    if (!problem->empty()) return -1;
    ++copies;
  }
  return copies;
}

std::chrono::steady_clock::time_point secondsFromNow(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

ORX_TEST_CHILD(unlocked_writer) {
  ::alarm(60);
  LogicPtr cache = openCache(args.at(0));
  CHILD_CHECK(cache);
  CHILD_CHECK(waitAtGate(args.at(2), args.at(3)));
  writeFor(*cache, secondsFromNow(std::stod(args.at(1))), 1);
  return 0;
}

ORX_TEST_CHILD(unlocked_reader) {
  ::alarm(60);
  LogicPtr cache = openCache(args.at(0));
  CHILD_CHECK(cache);
  CHILD_CHECK(waitAtGate(args.at(2), args.at(3)));
  std::string problem;
  const long copies =
      readFor(*cache, secondsFromNow(std::stod(args.at(1))), std::stoull(args.at(4)), &problem);
  if (copies < 0) {
    std::fprintf(stderr, "bad copy: %s\n", problem.c_str());
    return 1;
  }
  std::printf("%ld\n", copies);
  return 0;
}

TEST(ORXCacheUnlockedReadTest, ReadersInOtherProcessesOnlyGetWholeRecords) {
  TempDir dir;
  const std::string path = dir.file("sid.cache");
  {
    LogicPtr cache = openCache(path);
    ASSERT_TRUE(cache);
    prefill(*cache);
  }
  const std::string seconds = kSanitized ? "1" : "2";
  StartGate gate(dir.file("gate"));
  std::vector<pid_t> readers;
  for (int r = 0; r < 3; ++r)
    readers.push_back(spawnChild("unlocked_reader",
                                 {path, seconds, gate.path(), dir.file("ready" + std::to_string(r)),
                                  std::to_string(100 + r)},
                                 dir.file("copies" + std::to_string(r))));
  const pid_t writer =
      spawnChild("unlocked_writer", {path, seconds, gate.path(), dir.file("ready-writer")});
  for (const std::string name : {"ready0", "ready1", "ready2", "ready-writer"})
    ASSERT_TRUE(waitForFileText(dir.file(name), "ready")) << name;
  gate.release();
  EXPECT_EQ(waitChildFor(writer, 60000), 0);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(waitChildFor(readers[r], 60000), 0) << "reader " << r;
    std::ifstream in(dir.file("copies" + std::to_string(r)));
    long copies = 0;
    in >> copies;
    EXPECT_GT(copies, 1000) << "reader " << r << " checked too few copies to mean anything";
  }
}

// The same with threads of one process sharing one cache logic (and its views): run under
// ThreadSanitizer, this also shows that nothing but the validated reads races.
TEST(ORXCacheUnlockedReadTest, ReaderThreadsOnlyGetWholeRecords) {
  TempDir dir;
  LogicPtr cache = openCache(dir.file("sid.cache"));
  ASSERT_TRUE(cache);
  prefill(*cache);
  const auto until = secondsFromNow(kSanitized ? 1 : 2);
  std::vector<std::string> problems(3);
  std::vector<long> copies(3);
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] { copies[r] = readFor(*cache, until, 200 + r, &problems[r]); });
  writeFor(*cache, until, 2);
  for (std::thread& t : readers) t.join();
  for (int r = 0; r < 3; ++r) {
    EXPECT_GE(copies[r], 0) << "reader " << r << ": " << problems[r];
    EXPECT_GT(copies[r], 100) << "reader " << r;
  }
}

}  // namespace
}  // namespace ORX
