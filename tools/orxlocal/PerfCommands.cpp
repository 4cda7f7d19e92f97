// orxlocal perf: create, write and read performance cache files.
//   perf create --eid EID [--name NAME] --record-sizes S1,S2,...
//   perf write  --eid EID [--name NAME] [--lock-value V] [--count N]
//   perf read   --eid EID [--name NAME] --class K
// A file that cannot be taken (lock fails) ends the command with exit code 1.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "ORXCommon/ORXError.h"
#include "ORXLibLocal/ORXPerfDataCache.h"
#include "ORXPerfDataProducer.h"

namespace ORX::tool {
namespace {

struct PerfOptions {
  std::string eid;
  std::string name;
  std::vector<uint32_t> recordSizes;
  int lockValue = 1;
  unsigned count = 1;
  int classIndex = 0;
};

void addTarget(CLI::App* command, PerfOptions& options) {
  command->add_option("--eid", options.eid, "environment id")->required();
  command->add_option("--name", options.name, "data name");
}

int create(const PerfOptions& options) {
  if (perfproducer::createFile(ORXEID::parse(options.eid), options.name, options.recordSizes) !=
      0) {
    std::fprintf(stderr, "orxlocal perf create: %s\n", getErrorMessage());
    return 1;
  }
  return 0;
}

// Fills `size` bytes with `counter` as repeated 32-bit little-endian words; a last partial word
// takes the counter's low bytes.
void fill(ORXPerfClassCached* record, uint32_t size, int32_t counter) {
  auto* bytes = reinterpret_cast<unsigned char*>(record);
  const auto value = static_cast<uint32_t>(counter);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * (i % 4)));
}

int write(const PerfOptions& options) {
  ORXPerfDataCacheWriter writer(ORXEID::parse(options.eid), options.name);
  if (writer.lock(options.lockValue) != 0) {
    std::fprintf(stderr, "orxlocal perf write: %s\n", getErrorMessage());
    return 1;
  }
  for (unsigned sample = 0; sample < options.count; ++sample) {
    ORXPerfClassInfoCached* info = nullptr;
    ORXPerfClassCached* record = nullptr;
    int rc = writer.firstClass(&info, &record, 0);
    while (rc == 0) {
      fill(record, info->m_recordSize, info->m_lastRecord + 1);
      writer.nextRecord();
      rc = writer.nextClass(&info, &record);
    }
  }
  writer.unlock();
  return 0;
}

int read(const PerfOptions& options) {
  ORXPerfDataCacheReader reader(ORXEID::parse(options.eid), options.classIndex, options.name);
  if (reader.lock() != 0) {
    std::fprintf(stderr, "orxlocal perf read: %s\n", getErrorMessage());
    return 1;
  }
  const uint32_t size = reader.getInfo()->m_recordSize;
  std::string line;
  ORXPerfClassCached* record = nullptr;
  for (int rc = reader.lastRecord(&record); rc == 0; rc = reader.prevRecord(&record)) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(record);
    line = std::to_string(reader.currentRecord()) + " ";
    for (uint32_t i = 0; i < size; ++i) {
      static const char kDigits[] = "0123456789abcdef";
      line.push_back(kDigits[bytes[i] >> 4]);
      line.push_back(kDigits[bytes[i] & 15]);
    }
    std::printf("%s\n", line.c_str());
  }
  reader.unlock();
  return 0;
}

}  // namespace
}  // namespace ORX::tool

ORX_TOOL_COMMANDS(perf) {
  using namespace ORX::tool;
  auto options = std::make_shared<PerfOptions>();
  CLI::App* perf = app.add_subcommand("perf", "Create, write and read performance cache files");
  perf->require_subcommand(1);

  CLI::App* create = perf->add_subcommand("create", "make a cache file with its initial state");
  addTarget(create, *options);
  create->add_option("--record-sizes", options->recordSizes, "record size of each class")
      ->required()
      ->delimiter(',');
  create->callback([options] { setExitCode(ORX::tool::create(*options)); });

  CLI::App* write = perf->add_subcommand("write", "publish samples in every class");
  addTarget(write, *options);
  write->add_option("--lock-value", options->lockValue, "value for the lock word (default 1)");
  write->add_option("--count", options->count, "samples per class (default 1)");
  write->callback([options] { setExitCode(ORX::tool::write(*options)); });

  CLI::App* read = perf->add_subcommand("read", "print the valid records of a class, newest first");
  addTarget(read, *options);
  read->add_option("--class", options->classIndex, "class index, from 0")->required();
  read->callback([options] { setExitCode(ORX::tool::read(*options)); });
}
