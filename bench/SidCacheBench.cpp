// The SID cache beside LMDB, tdb and a Boost.Interprocess map, on the same keys and values.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <unordered_set>

#include "BenchSupport.h"
#include "ORXLibLocal/ORXSIDCache.h"
#include "ORXLibLocal/internal/ORXSIDCacheImpl.h"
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

// The insert workload: kInsertKeys keys of the dataset, then up to kInsertBatch new keys.
constexpr size_t kInsertKeys = 10000, kInsertBatch = 20000;

// The new key of the insert workload's step `next` (below kInsertBatch), and its dataset.
const SidDataset& insertSource() {
  return dataset(kInsertKeys + kInsertBatch);
}
std::string insertKey(size_t next) {
  return insertSource().keys[kInsertKeys + next] + "-n";
}

// Inserts of new keys into a fresh 10 000-key store; the store is rebuilt when the batch runs
// out, outside the timing.
void insert(benchmark::State& state, const StoreKind* kind) {
  const size_t keys = kInsertKeys;
  const SidDataset& d = dataset(keys);
  const SidDataset& fresh = insertSource();
  std::string path = storePath(*kind, 1);
  std::unique_ptr<KeyValueStore> store;
  size_t next = 0;
  for (auto _ : state) {
    if (!store || next == kInsertBatch) {
      state.PauseTiming();
      store.reset();
      kind->remove(path);
      store = kind->open(path, keys + kInsertBatch);
      for (size_t i = 0; i < keys; ++i) store->insert(d.keys[i], encodeImplied(d.implied[i]));
      next = 0;
      state.ResumeTiming();
    }
    std::string key = insertKey(next);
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

// Opening an existing store of N keys (made and filled once per process, inserted in dataset
// order) and closing it again; with `firstUse`, each opening also makes the store's first use,
// one look-up and one read-modify-write that keeps the record, which pays the pages the store
// reads for the first time (and whatever a store defers from its opening to its first use).
void openStore(benchmark::State& state, const StoreKind* kind, bool firstUse) {
  const size_t keys = static_cast<size_t>(state.range(0));
  // The dataset needs 200 keys at least; a smaller store takes the first of 1 000.
  const auto& all = records(std::max<size_t>(keys, 1000), false);
  // The files made so far, removed when the process ends.
  static struct Made {
    std::map<std::pair<const StoreKind*, size_t>, std::string> paths;
    ~Made() {
      for (const auto& [at, path] : paths) at.first->remove(path);
    }
  } made;
  std::string& path = made.paths[{kind, keys}];
  if (path.empty()) {
    const std::string at = storePath(*kind, keys) + ".open";
    if (!freshStore(*kind, at, all, keys)) {
      kind->remove(at);
      made.paths.erase({kind, keys});
      return state.SkipWithError("the store refused a record");
    }
    path = at;
  }
  const std::string& key = all.front().first;
  const std::string held = decodeImplied(all.front().second).front();
  std::string value;
  for (auto _ : state) {
    auto store = kind->open(path, all.size());
    if (firstUse && (!store->lookup(key, &value) || !store->addText(key, held))) {
      state.SkipWithError("the opened store lost its first record");
      break;
    }
  }
}

// The format's floor. Our index is one sorted array of fixed entries, a 128-byte key and a
// 4-byte link each, in the keys' order: an insert moves every entry after the new key's place
// one slot up, a removal every entry after the old one one slot down, and an update or a
// change that keeps the key moves none. The floor rows time only those moves, as memmoves
// over a buffer of such entries, for the workload's own keys in its own order at the places
// they take; the places are found before the timing.
constexpr size_t kEntryBytes = sizeof(ORXSIDItem::text_type) + sizeof(uint32_t);
static_assert(kEntryBytes == 132);

// A memmove of `entries` entries from slot `from` to slot `to`.
struct Shift {
  uint32_t to, from, entries;
};

// The shifts of a workload, step by step.
struct FloorPlan {
  size_t slots = 0;                // the most entries the index holds
  std::vector<Shift> shifts;       // of every step, in order
  std::vector<uint32_t> stepEnds;  // step i's shifts end before stepEnds[i]

  size_t steps() const { return stepEnds.size(); }
  void endStep() { stepEnds.push_back(static_cast<uint32_t>(shifts.size())); }
  uint32_t firstShift(size_t step) const { return step == 0 ? 0 : stepEnds[step - 1]; }
  // The bytes the shifts of step `step` move.
  uint64_t bytesOf(size_t step) const {
    uint64_t entries = 0;
    for (uint32_t s = firstShift(step); s < stepEnds[step]; ++s) entries += shifts[s].entries;
    return entries * kEntryBytes;
  }
};

// The rank of each of `keys` (distinct) in the index's order.
std::vector<uint32_t> indexRanks(const std::vector<std::string>& keys) {
  const std::vector<ORXSIDItem::text_type> texts(keys.begin(), keys.end());
  std::vector<uint32_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::less<ORXSIDItem::text_type>()(texts[a], texts[b]);
  });
  std::vector<uint32_t> rank(keys.size());
  for (uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
  return rank;
}

// The keys in the index, by rank: a key's place is the number of keys present below its rank.
class IndexPlaces {
 public:
  explicit IndexPlaces(size_t ranks) : m_tree(ranks + 1, 0) {}
  void add(uint32_t rank) {
    for (size_t i = size_t{rank} + 1; i < m_tree.size(); i += i & (~i + 1)) ++m_tree[i];
  }
  uint32_t below(uint32_t rank) const {
    uint32_t n = 0;
    for (size_t i = rank; i > 0; i -= i & (~i + 1)) n += m_tree[i];
    return n;
  }

 private:
  std::vector<uint32_t> m_tree;  // a Fenwick tree of presence counts
};

// The shifts of inserting keys[first], keys[first + 1], ... one per step into an index that
// holds keys[0, first).
FloorPlan insertionPlan(const std::vector<std::string>& keys, size_t first) {
  const std::vector<uint32_t> rank = indexRanks(keys);
  IndexPlaces present(keys.size());
  for (size_t i = 0; i < first; ++i) present.add(rank[i]);
  FloorPlan plan;
  plan.slots = keys.size();
  for (size_t i = first; i < keys.size(); ++i) {
    const uint32_t at = present.below(rank[i]);
    plan.shifts.push_back({at + 1, at, static_cast<uint32_t>(i) - at});  // i entries present
    plan.endStep();
    present.add(rank[i]);
  }
  return plan;
}

// The index the shifts move, every page touched before the timing.
std::vector<char> floorIndex(const FloorPlan& plan) {
  return std::vector<char>(plan.slots * kEntryBytes, 1);
}

void shiftStep(std::vector<char>& index, const FloorPlan& plan, size_t step) {
  char* base = index.data();
  for (uint32_t s = plan.firstShift(step); s < plan.stepEnds[step]; ++s) {
    const Shift& m = plan.shifts[s];
    std::memmove(base + size_t{m.to} * kEntryBytes, base + size_t{m.from} * kEntryBytes,
                 size_t{m.entries} * kEntryBytes);
  }
  benchmark::ClobberMemory();
}

// Reports the bytes an iteration moved on average, iteration i having made step i % steps.
void countShiftedBytes(benchmark::State& state, const FloorPlan& plan) {
  uint64_t bytes = 0;
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i)
    bytes += plan.bytesOf(static_cast<size_t>(i) % plan.steps());
  state.counters["shifted_bytes"] =
      state.iterations() == 0 ? 0 : static_cast<double>(bytes) / state.iterations();
}

// The insert workload's: one shift per new key; the batch starts again where the real row
// rebuilds its store (outside its timing).
void insertFloor(benchmark::State& state) {
  static const FloorPlan plan = [] {
    const SidDataset& d = dataset(kInsertKeys);
    std::vector<std::string> keys(d.keys.begin(), d.keys.begin() + kInsertKeys);
    for (size_t next = 0; next < kInsertBatch; ++next) keys.push_back(insertKey(next));
    return insertionPlan(keys, kInsertKeys);
  }();
  std::vector<char> index = floorIndex(plan);
  benchmark::DoNotOptimize(index.data());
  size_t next = 0;
  for (auto _ : state) {
    if (next == plan.steps()) next = 0;
    shiftStep(index, plan, next++);
  }
  countShiftedBytes(state, plan);
}

// The build workload's: the dataset's keys inserted one by one into an empty index.
void buildFloor(benchmark::State& state) {
  const size_t keys = static_cast<size_t>(state.range(0));
  static std::map<size_t, FloorPlan> plans;
  FloorPlan& plan = plans[keys];
  if (plan.steps() == 0) {
    const SidDataset& d = dataset(keys);
    plan = insertionPlan(std::vector<std::string>(d.keys.begin(), d.keys.begin() + keys), 0);
  }
  std::vector<char> index = floorIndex(plan);
  benchmark::DoNotOptimize(index.data());
  uint64_t bytes = 0;
  for (size_t step = 0; step < plan.steps(); ++step) bytes += plan.bytesOf(step);
  for (auto _ : state)
    for (size_t step = 0; step < plan.steps(); ++step) shiftStep(index, plan, step);
  state.counters["shifted_bytes"] = static_cast<double>(bytes);
  state.counters["per_key_ns"] =
      benchmark::Counter(static_cast<double>(keys), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// The steady workload's: a removal and an insert at the key's place for a step that removes
// and adds back, nothing for one that adds a text (the key stays where it is).
void steadyFloor(benchmark::State& state) {
  static const FloorPlan plan = [] {
    const auto& all = records(kSteadyKeys, false);
    std::vector<std::string> keys;
    for (const auto& record : all) keys.push_back(record.first);
    const std::vector<uint32_t> rank = indexRanks(keys);
    const uint32_t count = static_cast<uint32_t>(keys.size());
    FloorPlan p;
    p.slots = keys.size();
    for (const SteadyStep& step : steadySteps()) {
      if (step.text == SteadyStep::kRemove) {
        const uint32_t at = rank[step.key];
        p.shifts.push_back({at, at + 1, count - 1 - at});
        p.shifts.push_back({at + 1, at, count - 1 - at});
      }
      p.endStep();
    }
    return p;
  }();
  std::vector<char> index = floorIndex(plan);
  benchmark::DoNotOptimize(index.data());
  size_t n = 0;
  for (auto _ : state) shiftStep(index, plan, n++ % plan.steps());
  countShiftedBytes(state, plan);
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

// Look-ups of this process while a child process removes every other record of a file of
// state.range(0) keys in one bulk change (modifyEach, as sid remove does it). Counters: the
// longest single look-up (max_wait_ms), which the bulk work's batches bound, the look-ups that
// took over 10 ms (over_10ms), and how long the removal took (removal_ms). The time of an
// iteration is the removal's.
void lookupBesideBulkRemoval(benchmark::State& state) {
  using Cache = ORXSIDCacheLogic;
  using Text = ORXSIDItem::text_type;
  const size_t keys = static_cast<size_t>(state.range(0));
  const SidDataset& d = dataset(keys);
  const std::string path = scratchDir() + "/bulk-removal." + std::to_string(keys);
  double longestMs = 0, removalMs = 0;
  size_t lookups = 0, over10ms = 0;
  for (auto _ : state) {
    ::unlink(path.c_str());
    {
      // The file, in one load: the dataset's keys in index order, each with one text.
      std::vector<std::string> sorted(d.keys.begin(), d.keys.end());
      std::sort(sorted.begin(), sorted.end(),
                [](const std::string& a, const std::string& b) { return Text(a) < Text(b); });
      std::vector<std::unique_ptr<char[]>> buffers;
      std::vector<std::pair<Text, const ORXSIDItem*>> records;
      for (const std::string& key : sorted) {
        buffers.emplace_back(new char[ORXSIDItem::sizeFor(1)]());
        auto* item = reinterpret_cast<ORXSIDItem*>(buffers.back().get());
        item->m_keySid = key;
        item->m_sidCount = 1;
        item->m_sids[0] = "S-1-5-11";
        records.emplace_back(item->m_keySid, item);
      }
      boost::intrusive_ptr<Cache> cache =
          createStore<Cache>(path, false, ORXSIDCacheImpl::kMaxRecordSize,
                             ORXSIDCacheImpl::kMaxValuesLists, ORXSIDCacheImpl::kMaxFileSize);
      if (!cache || cache->bulkLoad(records) != 0) return state.SkipWithError("no file");
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      boost::intrusive_ptr<Cache> cache =
          createStore<Cache>(path, false, ORXSIDCacheImpl::kMaxRecordSize,
                             ORXSIDCacheImpl::kMaxValuesLists, ORXSIDCacheImpl::kMaxFileSize);
      if (!cache) ::_exit(2);
      bool odd = false;
      const int code = cache->modifyEach(
          [&](const ORXSIDItem&) { return odd = !odd; },
          [](const ORXSIDItem*, std::shared_ptr<ORXSIDItem>&) { return ORXCacheChange::kRemove; });
      ::_exit(code == 0 ? 0 : 1);
    }
    ORXSIDCachePtr service = ORXSIDCachePrototype::createInstance(path);
    if (!service) return state.SkipWithError("cannot open the file");
    int status = 0;
    for (size_t i = 0; ::waitpid(pid, &status, WNOHANG) == 0; i = (i * 7919 + 1) % keys) {
      ORXSIDHolder holder;
      holder.m_sid = ORXSID(d.keys[i]);
      const auto before = std::chrono::steady_clock::now();
      service->resolveSIDs(holder);
      const double waited =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
              .count();
      longestMs = std::max(longestMs, waited);
      over10ms += waited > 10 ? 1 : 0;
      ++lookups;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    removalMs = std::max(removalMs, ms);
    state.SetIterationTime(ms / 1000);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the removal failed");
  }
  ::unlink(path.c_str());
  state.counters["max_wait_ms"] = longestMs;
  state.counters["removal_ms"] = removalMs;
  state.counters["lookups"] = static_cast<double>(lookups);
  state.counters["over_10ms"] = static_cast<double>(over10ms);
}

// The settings of the rows of each workload, which its floor row shares.
void asBuild(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Repetitions(3)->Unit(
      benchmark::kMillisecond);
}
// Inserts of new keys into a store of a million keys loaded in bulk: the file near 720 MB, where
// a growth must stop at the maximum (1 GiB) instead of asking for five times the request. The
// keys are removed again outside the timing every 1 000 inserts.
void insertIntoMillion(benchmark::State& state, const StoreKind* kind) {
  constexpr size_t kKeys = 1000000;
  constexpr size_t kBatch = 1000;
  const std::string path = storePath(*kind, 1);
  kind->remove(path);
  std::unique_ptr<KeyValueStore> store = kind->open(path, kKeys + kBatch);
  if (!store || !store->load(records(kKeys, true))) {
    state.SkipWithError("the bulk load of a million keys failed");
    return;
  }
  const std::string value = encodeImplied({"S-1-5-32-545", "S-1-1-0"});
  size_t next = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (size_t i = 0; i < kBatch; ++i) store->remove("S-1-5-21-9-" + std::to_string(i));
      next = 0;
      state.ResumeTiming();
    }
    if (!store->insert("S-1-5-21-9-" + std::to_string(next++), value)) {
      state.SkipWithError("an insert into the million-key store failed");
      break;
    }
  }
  store.reset();
  kind->remove(path);
}

void asSteady(benchmark::internal::Benchmark* b) {
  b->Iterations(kSteadySteps)->Unit(benchmark::kMicrosecond);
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
    asBuild(benchmark::RegisterBenchmark(("sid.build/" + n).c_str(), build, k));
    benchmark::RegisterBenchmark(("sid.insert_1k/" + n).c_str(), insertSmall, k);
    benchmark::RegisterBenchmark(("sid.load/" + n).c_str(), load, k)
        ->Arg(100000)
        ->Iterations(1)
        ->Repetitions(3)
        ->Unit(benchmark::kMillisecond);
    asSteady(benchmark::RegisterBenchmark(("sid.steady/" + n).c_str(), steady, k));
    for (const bool firstUse : {false, true})
      benchmark::RegisterBenchmark((std::string(firstUse ? "sid.open_use/" : "sid.open/") + n).c_str(),
                                   openStore, k, firstUse)
          ->Arg(1)
          ->Arg(100000)
          ->MinTime(1.0)
          ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("sid.lookup_beside_bulk_removal/orx", lookupBesideBulkRemoval)
      ->Arg(100000)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  static const std::vector<StoreKind> ours = ourStoreKinds();
  for (const StoreKind& kind : ours)
    benchmark::RegisterBenchmark(("sid.insert_1m/" + std::string(kind.name)).c_str(),
                                 insertIntoMillion, &kind)
        ->Iterations(2000)
        ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("sid.insert/floor", insertFloor);
  asBuild(benchmark::RegisterBenchmark("sid.build/floor", buildFloor));
  asSteady(benchmark::RegisterBenchmark("sid.steady/floor", steadyFloor));
  return true;
}();

}  // namespace
}  // namespace ORX::bench
