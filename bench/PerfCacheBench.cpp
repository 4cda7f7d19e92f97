// The performance cache: one writer publishing, a reader walking, and plain memcpy of the same
// bytes as the limit.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "BenchSupport.h"
#include "ORXCore/ORXGUID.h"
#include "ORXLibLocal/ORXPerfDataCache.h"
#include "ORXLibLocal/ORXPerfDataProducer.h"

namespace ORX::bench {
namespace {

constexpr int kClasses = 16;
constexpr uint32_t kRecordBytes = 64;

// A fresh file of 16 classes of 64-byte records in the scratch uploads folder.
ORXEID makeCacheFile() {
  ::setenv("ORX_UPLOADS_DIR", scratchDir().c_str(), 1);
  ORXEID eid(ORXGUID{});
  if (perfproducer::createFile(eid, "", std::vector<uint32_t>(kClasses, kRecordBytes)) != 0)
    std::abort();
  return eid;
}

// One sample in each of the 16 classes: fill the slot, publish, move on.
void publish(benchmark::State& state) {
  ORXEID eid = makeCacheFile();
  ORXPerfDataCacheWriter writer(eid, "");
  if (writer.lock(1) != 0) std::abort();
  unsigned char sample[kRecordBytes];
  uint32_t counter = 0;
  for (auto _ : state) {
    ORXPerfClassInfoCached* info;
    ORXPerfClassCached* record;
    writer.firstClass(&info, &record, 0);
    do {
      std::memset(sample, static_cast<int>(++counter), sizeof sample);
      std::memcpy(record, sample, sizeof sample);
      writer.nextRecord();
    } while (writer.nextClass(&info, &record) == 0);
  }
  writer.unlock();
  state.SetItemsProcessed(state.iterations() * kClasses);
}
BENCHMARK(publish)->Name("perf.publish_16x64/orx");

void publishMemcpy(benchmark::State& state) {
  std::vector<unsigned char> ring(1024 * kClasses * kRecordBytes);
  unsigned char sample[kRecordBytes];
  uint32_t counter = 0;
  size_t row = 0;
  for (auto _ : state) {
    for (int c = 0; c < kClasses; ++c) {
      std::memset(sample, static_cast<int>(++counter), sizeof sample);
      std::memcpy(&ring[(row * kClasses + c) * kRecordBytes], sample, sizeof sample);
    }
    row = (row + 1) % 1024;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kClasses);
}
BENCHMARK(publishMemcpy)->Name("perf.publish_16x64/memcpy");

// A reader's walk over 1022 valid records of one class, newest first, copying each out.
void readerWalk(benchmark::State& state) {
  ORXEID eid = makeCacheFile();
  {
    ORXPerfDataCacheWriter writer(eid, "");
    if (writer.lock(1) != 0) std::abort();
    for (int n = 0; n < 2000; ++n) {
      ORXPerfClassInfoCached* info;
      ORXPerfClassCached* record;
      writer.firstClass(&info, &record, 0);
      std::memset(record, n, kRecordBytes);
      writer.nextRecord();
    }
  }
  const std::string name;
  ORXPerfDataCacheReader reader(eid, 0, name);
  if (reader.lock() != 0) std::abort();
  unsigned char out[kRecordBytes];
  size_t walked = 0;
  for (auto _ : state) {
    ORXPerfClassCached* record;
    walked = 0;
    for (int rc = reader.lastRecord(&record); rc == 0; rc = reader.prevRecord(&record)) {
      std::memcpy(out, record, sizeof out);
      benchmark::DoNotOptimize(out);
      ++walked;
    }
  }
  reader.unlock();
  state.counters["records"] = static_cast<double>(walked);
}
BENCHMARK(readerWalk)->Name("perf.reader_walk_1022/orx");

// A reader's lock() on a file whose writer keeps readers out, until the 20 ms bound: the share
// of that wait the reader's thread spends on a processor (near 1 for a busy wait).
void readerBarredWait(benchmark::State& state) {
  ORXEID eid = makeCacheFile();
  ORXPerfDataCacheWriter writer(eid, "");
  if (writer.lock(2) != 0) std::abort();  // bit 1: readers wait
  ::setenv("ORX_PERF_READER_WAIT_MS", "20", 1);
  const std::string name;
  ORXPerfDataCacheReader reader(eid, 0, name);
  auto cpuNow = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpuNow();
    if (reader.lock() != 1) std::abort();
    cpu += cpuNow() - before;
  }
  ::unsetenv("ORX_PERF_READER_WAIT_MS");
  writer.unlock();
  state.counters["cpu_share"] = cpu / (0.020 * static_cast<double>(state.iterations()));
}
BENCHMARK(readerBarredWait)
    ->Name("perf.reader_barred_wait_20ms/orx")
    ->UseRealTime()
    ->Iterations(10);

void readerWalkMemcpy(benchmark::State& state) {
  std::vector<unsigned char> ring(1024 * kClasses * kRecordBytes, 1);
  unsigned char out[kRecordBytes];
  for (auto _ : state) {
    for (size_t n = 0; n < 1022; ++n) {
      std::memcpy(out, &ring[(n * kClasses) * kRecordBytes], sizeof out);
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(readerWalkMemcpy)->Name("perf.reader_walk_1022/memcpy");

}  // namespace
}  // namespace ORX::bench
