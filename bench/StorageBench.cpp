// The SID cache's storage pieces on their own: the region heap and the sorted index.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "ORXCore/ORXMemoryMappedFile.h"
#include "ORXCore/internal/ORXFlatSortedArray.h"
#include "ORXCore/internal/ORXSharedMemoryManager.h"
#include "ORXLibLocal/ORXSIDCache.h"
#include "ORXLibLocal/internal/ORXSIDCacheLogic.h"
#include "SidDataset.h"

namespace ORX::bench {
namespace {

// An 8-aligned region of ordinary memory holding a heap.
struct Region {
  explicit Region(uint32_t bytes)
      : memory(static_cast<char*>(::operator new(bytes, std::align_val_t(8)))), size(bytes) {
    heap = new (memory) ORXSharedMemoryManager(bytes, 53);
  }
  ~Region() { ::operator delete(memory, std::align_val_t(8)); }
  char* memory;
  uint32_t size;
  ORXSharedMemoryManager* heap;
};

// allocate + deallocate of item-sized blocks (264 to 1160 bytes) in a heap that holds 10 000
// live blocks; every freed block is replaced at once, so the heap stays at 10 000. Without
// `mixed` the replacement has the freed block's size (an update that keeps its texts); with it,
// another size, which fragments the free list over time. The allocator
// walks its address-ordered free list, so its cost follows the number of free fragments.
void heapAllocateFree(benchmark::State& state, bool mixed) {
  Region region(64u << 20);
  std::mt19937 rng(7);
  std::vector<void*> live;
  std::vector<uint32_t> sizes;
  for (int i = 0; i < 10000; ++i) {
    sizes.push_back(264 + 128 * (rng() % 8));
    live.push_back(region.heap->allocate(sizes.back()));
  }
  size_t i = 0;
  for (auto _ : state) {
    size_t victim = (i * 7919) % live.size();
    region.heap->deallocate(live[victim]);
    if (mixed) sizes[victim] = 264 + 128 * (i % 8);
    live[victim] = region.heap->allocate(sizes[victim]);
    benchmark::DoNotOptimize(live[victim]);
    ++i;
  }
  state.SetItemsProcessed(state.iterations() * 2);  // one allocate and one deallocate each
}
BENCHMARK_CAPTURE(heapAllocateFree, same, false)->Name("heap.alloc_free_pair_same_size/orx");
BENCHMARK_CAPTURE(heapAllocateFree, mixed, true)->Name("heap.alloc_free_pair_mixed_sizes/orx");

void arrayFindIndex(benchmark::State& state) {
  const size_t keys = 10000;
  const SidDataset d = makeSidDataset(keys);
  Region region(8u << 20);
  auto* block = static_cast<ORXSIDArrayBlock*>(
      region.heap->allocate(ORXSIDArrayBlock::bytesFor(static_cast<uint32_t>(keys))));
  ORXSIDArrayBlock::initialize(block);
  block->setCapacity(ORXSIDArrayBlock::bytesFor(static_cast<uint32_t>(keys)));
  auto* item = region.heap->allocate<ORXSIDItem>(264);
  std::vector<limited_length_string<128, char>> probes;
  for (const std::string& k : d.keys) {
    block->m_array.insert(limited_length_string<128, char>(k), item);
    probes.emplace_back(k);
  }
  uint32_t index = 0;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(block->m_array.findIndex(probes[i], index));
    i = (i * 7919 + 1) % keys;
  }
}
BENCHMARK(arrayFindIndex)->Name("index.find_10k/orx");

// The cache file's lock taken and let go by one thread when nobody else holds it, with the
// checks every holder makes before it touches the file (the path still names it, and it is as
// long as its view): the cost every change pays, and what a look-up pays when it falls back to
// the lock. The lock is the file's own flock plus an in-process mutex.
void cacheLockUncontended(benchmark::State& state) {
  char path[] = "/dev/shm/orxbench-lock-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return state.SkipWithError("no scratch file");
  ::close(fd);
  ORXMemoryMappedFile file;
  if (file.map(path, 8192, tFileMappingOptions{7, kMapOpenOrCreate, 1, 1, true}, nullptr) ==
      nullptr)
    return state.SkipWithError("no mapping");
  ORXMemoryMappedFile::FileState fileState;
  for (auto _ : state) {
    if (file.lock(false) != 0) return state.SkipWithError("lock failed");
    if (file.state(fileState) != 0 || !fileState.atPath) return state.SkipWithError("state");
    file.unlock();
  }
  file.unmap();
  ::unlink(path);
}
BENCHMARK(cacheLockUncontended)->Name("lock.lock_unlock/orx");

}  // namespace
}  // namespace ORX::bench
