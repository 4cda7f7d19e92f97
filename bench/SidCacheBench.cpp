// The SID cache beside LMDB, tdb and a Boost.Interprocess map, on the same keys and values.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>

#include "BenchSupport.h"
#include "PeerStores.h"
#include "SidDataset.h"

namespace ORX::bench {
namespace {

void removePlain(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(path + "-lock", ec);
}

const std::vector<StoreKind>& storeKinds() {
  static const std::vector<StoreKind> kinds = [] {
    std::vector<StoreKind> v;
    for (const StoreKind& ours : ourStoreKinds()) v.push_back(ours);
    v.push_back({"lmdb",
                 [](const std::string& p, size_t n) {
                   return openLmdb(p, std::max<size_t>(n * 4096, 64 << 20));
                 },
                 removePlain});
    v.push_back({"tdb", [](const std::string& p, size_t) { return openTdb(p); }, removePlain});
    v.push_back({"boost_interprocess",
                 [](const std::string& p, size_t n) {
                   return openInterprocess(p, std::max<size_t>(n * 2048, 32 << 20));
                 },
                 [](const std::string& p) {
                   removeInterprocess(p);
                   removePlain(p);
                 }});
    return v;
  }();
  return kinds;
}

std::string storePath(const StoreKind& kind, size_t keys) {
  return scratchDir() + "/" + kind.name + "." + std::to_string(keys) + "." +
         std::to_string(::getpid());
}

// A store filled with the dataset, shared by the benchmarks of one kind and size.
struct Filled {
  std::string path;
  std::unique_ptr<KeyValueStore> store;
};

Filled& filled(const StoreKind& kind, size_t keys) {
  static std::map<std::pair<std::string, size_t>, Filled> cache;
  auto& slot = cache[{kind.name, keys}];
  if (!slot.store) {
    slot.path = storePath(kind, keys);
    kind.remove(slot.path);
    slot.store = kind.open(slot.path, keys);
    const SidDataset& d = dataset(keys);
    for (size_t i = 0; i < keys; ++i) slot.store->insert(d.keys[i], encodeImplied(d.implied[i]));
  }
  return slot;
}

// Breadth-first closure by point look-ups: what a peer must do to resolve a principal.
size_t closureByLookups(KeyValueStore& store, const std::string& principal) {
  std::unordered_set<std::string> seen{principal};
  std::deque<std::string> todo{principal};
  std::string bytes;
  while (!todo.empty()) {
    std::string key = std::move(todo.front());
    todo.pop_front();
    if (!store.lookup(key, &bytes)) continue;
    for (std::string& sid : decodeImplied(bytes))
      if (seen.insert(sid).second) todo.push_back(std::move(sid));
  }
  return seen.size();
}

void lookup(benchmark::State& state, const StoreKind* kind) {
  const size_t keys = 10000;
  Filled& f = filled(*kind, keys);
  const SidDataset& d = dataset(keys);
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.store->lookup(d.keys[i], &out));
    i = (i * 7919 + 1) % keys;
  }
}

void update(benchmark::State& state, const StoreKind* kind) {
  const size_t keys = 10000;
  Filled& f = filled(*kind, keys);
  const SidDataset& d = dataset(keys);
  std::vector<std::string> values{encodeImplied({"S-1-5-32-544", "S-1-1-0"}),
                                  encodeImplied({"S-1-5-32-545"})};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.store->update(d.keys[500], values[i++ & 1]));
  }
}

// Inserts of new keys into a fresh 10 000-key store; the store is rebuilt when the batch runs
// out, outside the timing.
void insert(benchmark::State& state, const StoreKind* kind) {
  const size_t keys = 10000;
  const SidDataset& d = dataset(keys);
  const SidDataset& fresh = dataset(keys + 20000);
  std::string path = storePath(*kind, 1);
  std::unique_ptr<KeyValueStore> store;
  size_t next = 0;
  for (auto _ : state) {
    if (!store || next == 20000) {
      state.PauseTiming();
      store.reset();
      kind->remove(path);
      store = kind->open(path, keys + 20000);
      for (size_t i = 0; i < keys; ++i) store->insert(d.keys[i], encodeImplied(d.implied[i]));
      next = 0;
      state.ResumeTiming();
    }
    std::string key = fresh.keys[keys + next] + "-n";
    benchmark::DoNotOptimize(store->insert(key, encodeImplied(fresh.implied[keys + next])));
    ++next;
  }
  store.reset();
  kind->remove(path);
}

void resolve(benchmark::State& state, const StoreKind* kind) {
  const size_t keys = 10000;
  Filled& f = filled(*kind, keys);
  const SidDataset& d = dataset(keys);
  size_t found = 0;
  for (auto _ : state) {
    found = kind->resolve ? kind->resolve(*f.store, d.principal)
                          : closureByLookups(*f.store, d.principal);
  }
  state.counters["closure"] = static_cast<double>(found);
}

// The cost of building a cache of N keys, and the file it leaves.
void build(benchmark::State& state, const StoreKind* kind) {
  const size_t keys = static_cast<size_t>(state.range(0));
  const SidDataset& d = dataset(keys);
  std::string path = storePath(*kind, keys) + ".build";
  double fileBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kind->remove(path);
    state.ResumeTiming();
    auto store = kind->open(path, keys);
    for (size_t i = 0; i < keys; ++i) store->insert(d.keys[i], encodeImplied(d.implied[i]));
    store.reset();
    state.PauseTiming();
    struct stat st {};
    ::stat(path.c_str(), &st);
    fileBytes = static_cast<double>(st.st_blocks) * 512;
    state.ResumeTiming();
  }
  kind->remove(path);
  state.counters["file_bytes"] = fileBytes;
  state.counters["per_key_ns"] =
      benchmark::Counter(static_cast<double>(keys), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// Four processes looking up at once in one shared store: aggregate look-ups per second.
void lookupFourProcesses(benchmark::State& state, const StoreKind* kind) {
  const size_t keys = 10000;
  const int kPerChild = 50000;
  Filled& f = filled(*kind, keys);
  const SidDataset& d = dataset(keys);
  // Stores may not be used across fork (tdb refuses a file its parent holds): the children
  // open the file themselves, and this process lets go of it meanwhile.
  f.store.reset();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> pids;
    for (int c = 0; c < 4; ++c) {
      pid_t pid = ::fork();
      if (pid == 0) {
        auto store = kind->open(f.path, keys);
        std::string out;
        size_t i = static_cast<size_t>(c) * 997;
        for (int n = 0; n < kPerChild; ++n) {
          if (!store->lookup(d.keys[i], &out)) ::_exit(1);
          i = (i * 7919 + 1) % keys;
        }
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    bool allOk = true;
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      allOk = allOk && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!allOk) state.SkipWithError("a child process failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * 4 * kPerChild);
  f.store = kind->open(f.path, keys);
}

const bool registered = [] {
  for (const StoreKind& kind : storeKinds()) {
    const StoreKind* k = &kind;
    std::string n = kind.name;
    benchmark::RegisterBenchmark(("sid.lookup/" + n).c_str(), lookup, k);
    benchmark::RegisterBenchmark(("sid.insert/" + n).c_str(), insert, k);
    benchmark::RegisterBenchmark(("sid.update/" + n).c_str(), update, k);
    benchmark::RegisterBenchmark(("sid.resolve100/" + n).c_str(), resolve, k);
    benchmark::RegisterBenchmark(("sid.lookup_4proc/" + n).c_str(), lookupFourProcesses, k)
        ->UseManualTime()
        ->Iterations(3)
        ->Repetitions(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("sid.build/" + n).c_str(), build, k)
        ->Arg(1000)
        ->Arg(10000)
        ->Arg(100000)
        ->Iterations(1)
        ->Repetitions(3)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace ORX::bench
