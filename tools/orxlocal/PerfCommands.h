// What the perf commands share: their options, the file they name, the record text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace ORX::tool::perf {

struct Options {
  std::string eid;
  std::string name;
  std::vector<uint32_t> recordSizes;
  int lockValue = 1;
  unsigned count = 1;
  int classIndex = 0;
  int intervalMs = 100;
  unsigned watchCount = 0;  // 0: until interrupted
  bool json = false;
};

// The file the options name; empty, with the reason printed for `command`, when the EID or the
// name cannot name one.
std::string pathOf(const CLI::App* command, const Options& options);

// "<counter> <record as hex>".
std::string recordLine(int32_t counter, const void* record, uint32_t size);
std::string hexOf(const void* bytes, uint32_t size);

int stat(const CLI::App* command, const Options& options);
int watch(const CLI::App* command, const Options& options);

}  // namespace ORX::tool::perf
