// The SID cache beside LMDB, tdb and a Boost.Interprocess map, on the same keys and values.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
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
                 removePlain,
                 {}});
    v.push_back({"tdb", [](const std::string& p, size_t) { return openTdb(p); }, removePlain, {}});
    v.push_back({"boost_interprocess",
                 [](const std::string& p, size_t n) {
                   return openInterprocess(p, std::max<size_t>(n * 2048, 32 << 20));
                 },
                 [](const std::string& p) {
                   removeInterprocess(p);
                   removePlain(p);
                 },
                 {}});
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

// The bytes the file at `path` takes on its file system.
double allocatedBytes(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<double>(st.st_blocks) * 512;
}

// The dataset's records as the peers store them, in dataset order or sorted by key.
const std::vector<std::pair<std::string, std::string>>& records(size_t keys, bool sorted) {
  static std::map<std::pair<size_t, bool>, std::vector<std::pair<std::string, std::string>>> cache;
  auto& slot = cache[{keys, sorted}];
  if (slot.empty()) {
    const SidDataset& d = dataset(keys);
    for (size_t i = 0; i < keys; ++i) slot.emplace_back(d.keys[i], encodeImplied(d.implied[i]));
    if (sorted) std::sort(slot.begin(), slot.end());
  }
  return slot;
}

// The cost of making a cache of N keys in a new file by `fill`, and the file it leaves.
void timeFill(benchmark::State& state, const StoreKind& kind, const char* suffix,
              const std::function<bool(KeyValueStore&, size_t keys)>& fill) {
  const size_t keys = static_cast<size_t>(state.range(0));
  std::string path = storePath(kind, keys) + suffix;
  double fileBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kind.remove(path);
    state.ResumeTiming();
    auto store = kind.open(path, keys);
    if (!fill(*store, keys)) {
      state.SkipWithError("the store refused a record");
      break;
    }
    store.reset();
    state.PauseTiming();
    fileBytes = allocatedBytes(path);
    state.ResumeTiming();
  }
  kind.remove(path);
  state.counters["file_bytes"] = fileBytes;
  state.counters["per_key_ns"] =
      benchmark::Counter(static_cast<double>(keys), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// One insert per key.
void build(benchmark::State& state, const StoreKind* kind) {
  timeFill(state, *kind, ".build", [](KeyValueStore& store, size_t keys) {
    const SidDataset& d = dataset(keys);
    for (size_t i = 0; i < keys; ++i)
      if (!store.insert(d.keys[i], encodeImplied(d.implied[i]))) return false;
    return true;
  });
}

// One bulk load of the sorted records.
void load(benchmark::State& state, const StoreKind* kind) {
  timeFill(state, *kind, ".load",
           [](KeyValueStore& store, size_t keys) { return store.load(records(keys, true)); });
}

// A store at `path`, made afresh with the first `keys` of `from`; null when an insert fails.
std::unique_ptr<KeyValueStore> freshStore(
    const StoreKind& kind, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& from, size_t keys) {
  kind.remove(path);
  auto store = kind.open(path, from.size());
  for (size_t i = 0; i < keys; ++i)
    if (!store->insert(from[i].first, from[i].second)) return nullptr;
  return store;
}

// Inserts of new keys into a 1 000-key store. Every kBatch inserts the new keys are removed
// again, outside the timing, so the store holds 1 000 to 1 000 + kBatch keys; the batches
// take their keys in turn from 1 000 keys that are never in the store otherwise.
void insertSmall(benchmark::State& state, const StoreKind* kind) {
  const size_t keys = 1000, kBatch = 100;
  const auto& all = records(2 * keys, false);
  std::string path = storePath(*kind, keys) + ".insert";
  auto store = freshStore(*kind, path, all, keys);
  if (!store) return state.SkipWithError("the store refused a record");
  size_t first = keys, done = 0;
  for (auto _ : state) {
    if (done == kBatch) {
      state.PauseTiming();
      for (size_t i = first; i < first + kBatch; ++i) store->remove(all[i].first);
      first = first + kBatch == 2 * keys ? keys : first + kBatch;
      done = 0;
      state.ResumeTiming();
    }
    const auto& [key, value] = all[first + done++];
    if (!store->insert(key, value)) {
      state.SkipWithError("an insert of a new key failed");
      break;
    }
  }
  store.reset();
  kind->remove(path);
}

// What the SID cache sees in service: at a random key, either a text added to its record
// (cacheSID's read-modify-write) or its record removed and added back as the dataset has it
// (the record a later cacheSID makes again after uncacheSID), half and half.
struct SteadyStep {
  uint32_t key;
  uint32_t text;  // a key of the dataset whose text is added; kRemove: remove and re-add
  static constexpr uint32_t kRemove = UINT32_MAX;
};

constexpr size_t kSteadyKeys = 10000, kSteadySteps = 100000;

const std::vector<SteadyStep>& steadySteps() {
  static const std::vector<SteadyStep> steps = [] {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<uint32_t> pick(0, kSteadyKeys - 1);
    std::vector<SteadyStep> v(kSteadySteps);
    for (SteadyStep& s : v) {
      s.key = pick(rng);
      s.text = rng() % 2 ? pick(rng) : SteadyStep::kRemove;
    }
    return v;
  }();
  return steps;
}

// kSteadyKeys keys, then kSteadySteps steps: time per step, and the file's size after the
// fill and at the end.
void steady(benchmark::State& state, const StoreKind* kind) {
  const auto& all = records(kSteadyKeys, false);
  const std::vector<SteadyStep>& steps = steadySteps();
  std::string path = storePath(*kind, kSteadyKeys) + ".steady";
  auto store = freshStore(*kind, path, all, kSteadyKeys);
  if (!store) return state.SkipWithError("the store refused a record");
  const double startBytes = allocatedBytes(path);
  size_t n = 0;
  for (auto _ : state) {
    const SteadyStep& step = steps[n++ % steps.size()];
    const auto& [key, value] = all[step.key];
    bool ok = step.text == SteadyStep::kRemove ? store->remove(key) && store->insert(key, value)
                                               : store->addText(key, all[step.text].first);
    if (!ok) {
      state.SkipWithError("a step failed");
      break;
    }
  }
  store.reset();
  state.counters["file_bytes_start"] = startBytes;
  state.counters["file_bytes"] = allocatedBytes(path);
  kind->remove(path);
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
    // The clock runs from the moment every child has opened the store (each says so on
    // `ready`) and is told to go (`go` closes) until the last one is done: look-ups only.
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return state.SkipWithError("pipe failed");
    std::vector<pid_t> pids;
    for (int c = 0; c < 4; ++c) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        auto store = kind->open(f.path, keys);
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 0) ::_exit(2);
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
    ::close(ready[1]);
    ::close(go[0]);
    char byte;
    for (size_t c = 0; c < pids.size(); ++c)
      if (::read(ready[0], &byte, 1) != 1) break;
    auto start = std::chrono::steady_clock::now();
    ::close(go[1]);
    ::close(ready[0]);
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
    benchmark::RegisterBenchmark(("sid.insert_1k/" + n).c_str(), insertSmall, k);
    benchmark::RegisterBenchmark(("sid.load/" + n).c_str(), load, k)
        ->Arg(100000)
        ->Iterations(1)
        ->Repetitions(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("sid.steady/" + n).c_str(), steady, k)
        ->Iterations(kSteadySteps)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
}  // namespace ORX::bench
