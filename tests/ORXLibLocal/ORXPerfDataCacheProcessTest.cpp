// The performance cache across real processes: writers that hold or die holding a file, and
// one writer publishing continuously while several readers walk.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXLibLocal/ORXPerfDataCache.h"
#include "PerfTestFile.h"

namespace ORX {
namespace {

using Clock = std::chrono::steady_clock;
using test::fileExists;
using test::kPerfEid;
using test::kPerfSource;
using test::peek32;

// Record contents of the lapping test: the counter, the class, words mixed from both, and an
// FNV-1a checksum over everything before it. Record sizes are multiples of 4, at least 12.
uint32_t checksum(const unsigned char* bytes, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 16777619u;
  return h;
}

void fillRecord(unsigned char* record, uint32_t size, int32_t counter, uint32_t classIndex) {
  const uint32_t words = size / 4;
  uint32_t word = static_cast<uint32_t>(counter);
  std::memcpy(record, &word, 4);
  std::memcpy(record + 4, &classIndex, 4);
  for (uint32_t i = 2; i + 1 < words; ++i) {
    word = static_cast<uint32_t>(counter) * 2654435761u + i * 40503u + classIndex;
    std::memcpy(record + 4 * i, &word, 4);
  }
  word = checksum(record, size - 4);
  std::memcpy(record + size - 4, &word, 4);
}

// Empty when `record` is whole and carries `counter` of `classIndex`, else what is wrong.
std::string checkRecord(const unsigned char* record, uint32_t size, int32_t counter,
                        uint32_t classIndex) {
  std::vector<unsigned char> expected(size);
  fillRecord(expected.data(), size, counter, classIndex);
  if (std::memcmp(expected.data(), record, size) == 0) return std::string();
  uint32_t got = 0;
  std::memcpy(&got, record, 4);
  return "class " + std::to_string(classIndex) + " counter " + std::to_string(counter) +
         ": record carries counter " + std::to_string(got);
}

// Takes the file for the EID and name args[0] with lock value 1, says so by creating args[1],
// then waits to be killed. With args[2] "fork", it forks a child that outlives it, as a writer
// that starts a helper process does; the child creates args[1] (with its pid) once it runs.
ORX_TEST_CHILD(perf_hold) {
  ORXPerfDataCacheWriter writer(kPerfEid, args[0]);
  if (writer.lock(1) != 0) return 2;
  if (args.size() > 2 && args[2] == "fork") {
    const pid_t helper = ::fork();
    if (helper < 0) return 4;
    if (helper == 0) {
      std::ofstream(args[1]) << ::getpid();
      for (int i = 0; i < 3000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::_exit(0);
    }
  } else {
    std::ofstream(args[1]) << 0;
  }
  for (int i = 0; i < 6000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 3;
}

// Publishes in every class of the file named args[0] until at least args[2] samples per class
// and args[3] milliseconds, then creates args[1]. Gives up (exit 4) after 30 s.
ORX_TEST_CHILD(perf_publisher) {
  const long minSamples = std::stol(args[2]);
  const auto minTime = std::chrono::milliseconds(std::stol(args[3]));
  ORXPerfDataCacheWriter writer(kPerfEid, args[0]);
  if (writer.lock(1) != 0) return 2;
  const auto start = Clock::now();
  long samples = 0;
  while (samples < minSamples || Clock::now() - start < minTime) {
    if (Clock::now() - start > std::chrono::seconds(30)) return 4;
    ORXPerfClassInfoCached* info;
    ORXPerfClassCached* record;
    uint32_t classIndex = 0;
    for (int rc = writer.firstClass(&info, &record, 0); rc == 0;
         rc = writer.nextClass(&info, &record), ++classIndex) {
      fillRecord(reinterpret_cast<unsigned char*>(record), info->m_recordSize,
                 info->m_lastRecord + 1, classIndex);
      writer.nextRecord();
    }
    ++samples;
  }
  writer.unlock();
  std::ofstream(args[1]) << samples;
  return 0;
}

// Walks class args[1] of the file named args[0] again and again until args[2] exists, copying
// out each record and checking the copies that the writer had not reused meanwhile. Prints
// "<walks> <records checked>"; exit 0 when every copy was whole and some were checked.
ORX_TEST_CHILD(perf_walker) {
  const std::string name = args[0];
  const int classIndex = std::stoi(args[1]);
  ORXPerfDataCacheReader reader(kPerfEid, classIndex, name);
  const auto start = Clock::now();
  long walks = 0;
  long checked = 0;
  std::vector<unsigned char> copy;
  while (!fileExists(args[2])) {
    if (Clock::now() - start > std::chrono::seconds(30)) return 4;
    if (reader.lock() != 0) {
      std::fprintf(stderr, "lock: %s\n", getErrorMessage());
      return 2;
    }
    const uint32_t size = reader.getInfo()->m_recordSize;
    copy.resize(size);
    ORXPerfClassCached* record;
    for (int rc = reader.lastRecord(&record); rc == 0; rc = reader.prevRecord(&record)) {
      std::memcpy(copy.data(), record, size);
      if (!perfdata::copyStillValid(reader.getInfo(), reader.currentRecord())) break;
      std::string fault =
          checkRecord(copy.data(), size, reader.currentRecord(), static_cast<uint32_t>(classIndex));
      if (!fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        return 3;
      }
      ++checked;
    }
    reader.unlock();
    ++walks;
  }
  std::printf("%ld %ld\n", walks, checked);
  return checked > 0 ? 0 : 5;
}

class ORXPerfDataCacheProcessTest : public test::PerfFileTest {};

TEST_F(ORXPerfDataCacheProcessTest, LiveWriterKeepsItsFileAndADeadOnesIsReset) {
  // A dead writer's file is reset even when a child it forked still runs: the child inherited
  // the writer's descriptors, but not its lock.
  for (const char* how : {"plain", "fork"}) {
    SCOPED_TRACE(how);
    const std::string path = make({16, 8});
    const std::string ready = m_dir.file(std::string("ready.") + how);
    pid_t holder = test::spawnChild("perf_hold", {"t", ready, how});
    ASSERT_TRUE(test::waitForFile(ready));

    test::LogCapture log;
    ORXPerfDataCacheWriter second(kPerfEid, "t");
    EXPECT_EQ(second.lock(2), 1);
    EXPECT_TRUE(fileExists(path));
    EXPECT_EQ(peek32(path, 0), 1);
    EXPECT_TRUE(log.at(kPerfSource, 132).empty());
    EXPECT_NE(std::string(getErrorMessage()).find("another writer"), std::string::npos);

    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    EXPECT_EQ(test::waitChild(holder), 128 + SIGKILL);
    EXPECT_EQ(peek32(path, 0), 1);  // the dead writer's word stays
    EXPECT_EQ(second.lock(2), 1);
    EXPECT_FALSE(fileExists(path)) << getErrorMessage();
    EXPECT_EQ(log.at(kPerfSource, 132).size(), 1u);

    pid_t helper = 0;
    std::ifstream(ready) >> helper;
    if (helper > 0) ::kill(helper, SIGKILL);  // a grandchild: reaped by init
  }
}

TEST_F(ORXPerfDataCacheProcessTest, ForkedCopyOfALockedWriterLeavesTheLockToItsParent) {
  const std::string path = make({8});
  ORXPerfDataCacheWriter writer(path);
  ASSERT_EQ(writer.lock(7), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    writer.unlock();  // the copy's unlock: the word and the lock are the parent's
    ORXPerfDataCacheWriter own(path);
    ::_exit(own.lock(9) == 1 ? 0 : 1);  // the parent's lock still keeps it out
  }
  EXPECT_EQ(test::waitChild(child), 0);
  EXPECT_EQ(peek32(path, 0), 7);
  ORXPerfDataCacheWriter other(path);
  EXPECT_EQ(other.lock(9), 1);
  EXPECT_TRUE(fileExists(path));
  writer.unlock();
  EXPECT_EQ(peek32(path, 0), 0);
  EXPECT_EQ(other.lock(9), 0);
}

TEST_F(ORXPerfDataCacheProcessTest, OddLengthDescriptionsAreReadWhileWrittenOnAnotherThread) {
  // Counters at every alignment, published on one thread and walked on another. Fewer samples
  // than the ring holds, so no row is reused and every record read must be whole.
  const std::string path = make({12, 16, 20}, "t", {25, 26, 27});
  const int samples = 1000;
  std::atomic<bool> done{false};
  std::thread writerThread([&] {
    struct MarkDone {  // also when an assertion ends the thread early
      std::atomic<bool>& done;
      ~MarkDone() { done = true; }
    } mark{done};
    ORXPerfDataCacheWriter writer(path);
    ASSERT_EQ(writer.lock(1), 0) << getErrorMessage();
    for (int n = 1; n <= samples; ++n) {
      ORXPerfClassInfoCached* info;
      ORXPerfClassCached* record;
      uint32_t classIndex = 0;
      for (int rc = writer.firstClass(&info, &record, 0); rc == 0;
           rc = writer.nextClass(&info, &record), ++classIndex) {
        fillRecord(reinterpret_cast<unsigned char*>(record), info->m_recordSize, n, classIndex);
        writer.nextRecord();
      }
    }
  });
  const std::string name = "t";
  long checked = 0;
  // In a function of its own, so a failed assertion still reaches the join below.
  auto walkUntilDone = [&] {
    for (bool last = false; !last;) {
      last = done.load();
      for (int k = 0; k < 3; ++k) {
        ORXPerfDataCacheReader reader(kPerfEid, k, name);
        ASSERT_EQ(reader.lock(), 0) << getErrorMessage();
        const uint32_t size = reader.getInfo()->m_recordSize;
        ORXPerfClassCached* record;
        for (int rc = reader.lastRecord(&record); rc == 0; rc = reader.prevRecord(&record)) {
          ASSERT_EQ(checkRecord(reinterpret_cast<const unsigned char*>(record), size,
                                reader.currentRecord(), static_cast<uint32_t>(k)),
                    "");
          ++checked;
        }
        if (last) {
          EXPECT_EQ(reader.currentRecord(), 0);
        }
      }
    }
  };
  walkUntilDone();
  writerThread.join();
  EXPECT_GE(checked, 3 * samples);
}

TEST_F(ORXPerfDataCacheProcessTest, WriterOnAnotherThreadLeavesAHeldFileAlone) {
  const std::string path = make({8});
  ORXPerfDataCacheWriter first(path);
  ASSERT_EQ(first.lock(1), 0);
  test::LogCapture log;
  std::thread([&] {
    ORXPerfDataCacheWriter second(path);
    EXPECT_EQ(second.lock(5), 1);
  }).join();
  EXPECT_TRUE(fileExists(path));
  EXPECT_EQ(peek32(path, 0), 1);
  EXPECT_TRUE(log.at(kPerfSource, 132).empty());
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, 1);
  first.unlock();
  std::thread([&] {
    ORXPerfDataCacheWriter second(path);
    EXPECT_EQ(second.lock(5), 0);
  }).join();
}

TEST_F(ORXPerfDataCacheProcessTest, ReadersSeeOnlyWholeRecordsWhileTheWriterLaps) {
  // Three classes of different sizes; at least 40 laps of the ring and a second of running.
  const std::string path = make({64, 12, 100});
  const std::string done = m_dir.file("done");
  const long minSamples = 40 * 1024;
  std::vector<pid_t> walkers;
  std::vector<std::string> outputs;
  for (int k : {0, 1, 2, 0}) {
    outputs.push_back(m_dir.file("walker" + std::to_string(walkers.size())));
    walkers.push_back(
        test::spawnChild("perf_walker", {"t", std::to_string(k), done}, outputs.back()));
  }
  pid_t writer =
      test::spawnChild("perf_publisher", {"t", done, std::to_string(minSamples), "1000"});
  EXPECT_EQ(test::waitChild(writer), 0);
  for (size_t i = 0; i < walkers.size(); ++i) {
    EXPECT_EQ(test::waitChild(walkers[i]), 0) << "walker " << i;
    long walks = 0, checked = 0;
    std::ifstream(outputs[i]) >> walks >> checked;
    EXPECT_GT(checked, 0) << "walker " << i << " walks " << walks;
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_GE(peek32(path, test::lastRecordOffset(k)), minSamples);
    EXPECT_EQ(peek32(path, test::lastRecordOffset(k)) - peek32(path, test::expiredOffset(k)), 1022);
  }
  EXPECT_EQ(peek32(path, 0), 0);
}

TEST_F(ORXPerfDataCacheProcessTest, BarredReaderGetsInOnceTheBitClears) {
  // Up to the largest bound, a bound means "wait that long".
  for (const char* waitMs : {"20000", "9223372036854775807"}) {
    SCOPED_TRACE(waitMs);
    const std::string path = make({8});
    test::poke32(path, 0, 2);
    test::ScopedEnv wait("ORX_PERF_READER_WAIT_MS", waitMs);
    ORXMemoryMappedFile view;
    void* base = view.map(path, 0, tFileMappingOptions{7, 1, 1, 1}, nullptr);
    ASSERT_NE(base, nullptr);
    std::atomic<bool> started{false};
    std::thread unbar([&] {
      while (!started.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      perfdata::wordAt(base, 0).store(1);  // still held, but readers are let in
    });
    const std::string name = "t";
    ORXPerfDataCacheReader reader(kPerfEid, 0, name);
    started.store(true);
    EXPECT_EQ(reader.lock(), 0) << getErrorMessage();
    unbar.join();
  }
}

}  // namespace
}  // namespace ORX
