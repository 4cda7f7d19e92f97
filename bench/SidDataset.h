// Deterministic SID cache workloads: realistic SID texts, each key implying 1 to 8 others, and
// one principal whose transitive closure holds exactly 100 SIDs.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ORX::bench {

struct SidDataset {
  std::vector<std::string> keys;
  std::vector<std::vector<std::string>> implied;  // implied[i] belongs to keys[i]
  std::string principal;                          // its closure has 100 SIDs besides itself
};

inline std::string domainSid(std::mt19937_64& rng, uint32_t rid) {
  std::uniform_int_distribution<uint32_t> part(100000000u, 4000000000u);
  return "S-1-5-21-" + std::to_string(part(rng)) + "-" + std::to_string(part(rng)) + "-" +
         std::to_string(part(rng)) + "-" + std::to_string(rid);
}

// `count` keys (count >= 200). Keys 0..99 form the principal's closure: a chain with back
// edges (so the graph has cycles); the principal is key 100. The rest imply random SIDs among
// the first keys and a few well-known groups.
inline SidDataset makeSidDataset(size_t count, uint64_t seed = 42) {
  std::mt19937_64 rng(seed);
  SidDataset d;
  d.keys.reserve(count);
  for (size_t i = 0; i < count; ++i)
    d.keys.push_back(domainSid(rng, 1000 + static_cast<uint32_t>(i)));
  d.implied.resize(count);
  const char* wellKnown[] = {"S-1-5-32-544", "S-1-5-32-545", "S-1-1-0", "S-1-5-11", "S-1-2-0"};
  std::uniform_int_distribution<int> fanout(1, 8);
  for (size_t i = 0; i < count; ++i) {
    auto& out = d.implied[i];
    if (i < 100) {
      // Group i implies group i+1 (the last one closes the cycle) and one earlier group.
      out.push_back(d.keys[(i + 1) % 100]);
      if (i > 0) out.push_back(d.keys[i / 2]);
    } else if (i == 100) {
      out.push_back(d.keys[0]);
    } else {
      int n = fanout(rng);
      for (int k = 0; k < n; ++k) {
        if (k % 3 == 2) {
          out.push_back(wellKnown[rng() % 5]);
        } else {
          out.push_back(d.keys[200 + rng() % (count - 200)]);
        }
      }
    }
  }
  d.principal = d.keys[100];
  return d;
}

// The key-value form the peers store: the implied texts, each 128 bytes as in our items.
inline std::string encodeImplied(const std::vector<std::string>& implied) {
  std::string bytes(implied.size() * 128, '\0');
  for (size_t i = 0; i < implied.size(); ++i) implied[i].copy(&bytes[i * 128], 127);
  return bytes;
}

inline std::vector<std::string> decodeImplied(const std::string& bytes) {
  std::vector<std::string> out;
  for (size_t off = 0; off + 128 <= bytes.size(); off += 128) out.emplace_back(bytes.c_str() + off);
  return out;
}

}  // namespace ORX::bench
