// Shared pieces of the benchmarks.
#pragma once

#include <unistd.h>
#include <cstdlib>
#include <map>
#include <string>

#include "SidDataset.h"

namespace ORX::bench {

// Where benchmark files go: $ORX_BENCH_DIR, else /dev/shm (memory, like the agent's caches
// under load), made once per process.
inline const std::string& scratchDir() {
  static const std::string dir = [] {
    const char* env = std::getenv("ORX_BENCH_DIR");
    std::string base = env && *env ? env : "/dev/shm";
    std::string templ = base + "/orxbench.XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return templ;
  }();
  return dir;
}

inline const SidDataset& dataset(size_t keys) {
  static std::map<size_t, SidDataset> cache;
  auto it = cache.find(keys);
  if (it == cache.end()) it = cache.emplace(keys, makeSidDataset(keys)).first;
  return it->second;
}

}  // namespace ORX::bench
