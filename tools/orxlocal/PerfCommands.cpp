// orxlocal perf: create, write, read, inspect and watch performance cache files.
//   perf create --eid EID [--name NAME] --record-sizes S1,S2,...   (replaces only a ring)
//   perf write  --eid EID [--name NAME] [--lock-value V] [--count N]
//   perf read   --eid EID [--name NAME] --class K [--json]
//   perf stat   --eid EID [--name NAME] [--json]                     (PerfWatch.cpp)
//   perf watch  --eid EID [--name NAME] --class K [--interval-ms M] [--count C]
// A file that cannot be taken (lock fails) ends the command with exit code 1.
#include "PerfCommands.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Json.h"
#include "ORXCommon/ORXError.h"
#include "ORXLibLocal/ORXPerfDataCache.h"
#include "ORXLibLocal/internal/ORXPerfFileDescriptor.h"
#include "ORXPerfDataProducer.h"
#include "Output.h"

namespace ORX::tool::perf {

// Checks in an order that gives each failure its own message: the EID, then the folder, then the
// name. An empty result means the reason has already been printed, so callers just return
// kExitFailed and add no message of their own.
std::string pathOf(const CLI::App* command, const Options& options) {
  const ORXEID eid = ORXEID::parse(options.eid);
  if (!eid.isValid()) {
    fail(command,
         "'%s' is not a valid environment id (expected xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, "
         "not all zero)",
         options.eid.c_str());
    return std::string();
  }
  // Tested before the path is built, so that an empty path from getCacheFile() below can be put
  // down to the name alone.
  if (ORXPerfDataLayout::getFolder().empty()) {
    fail(command, "no uploads folder: %s", getErrorMessage());
    return std::string();
  }
  std::string path = ORXPerfDataLayout::getCacheFile(eid, options.name);
  if (path.empty())
    fail(command, "'%s' cannot be a data name (it may not be '.' or '..' or hold '/')",
         options.name.c_str());
  return path;
}

// Two lowercase digits per byte, high half first, in memory order: the bytes 07 00 3a give
// "07003a". A size of 0 gives an empty string.
std::string hexOf(const void* bytes, uint32_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::string text;
  for (uint32_t i = 0; i < size; ++i) {
    text.push_back(kDigits[p[i] >> 4]);
    text.push_back(kDigits[p[i] & 15]);
  }
  return text;
}

// Shared by read and watch, so both print a record alike: counter 7 over the bytes 07 00 00 00
// gives "7 07000000".
std::string recordLine(int32_t counter, const void* record, uint32_t size) {
  return std::to_string(counter) + " " + hexOf(record, size);
}

namespace {

int create(const CLI::App* command, const Options& options) {
  const std::string path = pathOf(command, options);
  if (path.empty()) return kExitFailed;
  // A file made afresh replaces only a file of its kind, as the reader knows it: anything else
  // under the name (an operator's text file, a folder, a link, a device node, a damaged ring
  // that might be evidence) is kept.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && detail::checkRingFile(path) != 0)
    return fail(command, "%s; it is not a performance cache file, so it is not replaced",
                getErrorMessage());
  if (perfproducer::createFile(ORXEID::parse(options.eid), options.name, options.recordSizes) != 0)
    return fail(command, "%s", getErrorMessage());
  return kExitOk;
}

// Fills `size` bytes with `counter` as repeated 32-bit little-endian words; a last partial word
// takes the counter's low bytes.
void fill(ORXPerfClassCached* record, uint32_t size, int32_t counter) {
  auto* bytes = reinterpret_cast<unsigned char*>(record);
  const auto value = static_cast<uint32_t>(counter);
  // The shift goes round 0, 8, 16, 24, so the layout does not depend on the host's byte order.
  // With counter 0x01020304 and size 6 the bytes are 04 03 02 01 04 03.
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * (i % 4)));
}

int write(const CLI::App* command, const Options& options) {
  if (pathOf(command, options).empty()) return kExitFailed;
  ORXPerfDataCacheWriter writer(ORXEID::parse(options.eid), options.name);
  if (writer.lock(options.lockValue) != 0) return fail(command, "%s", getErrorMessage());
  for (unsigned sample = 0; sample < options.count; ++sample) {
    ORXPerfClassInfoCached* info = nullptr;
    ORXPerfClassCached* record = nullptr;
    int rc = writer.firstClass(&info, &record, 0);
    if (rc != 0) {  // the file was cut short under the writer
      const std::string reason = getErrorMessage();
      writer.unlock();
      return fail(command, "%s", reason.c_str());
    }
    while (rc == 0) {
      fill(record, info->m_recordSize,
           perfdata::nextCounter(perfdata::lastRecord(info).load(std::memory_order_relaxed)));
      writer.nextRecord();
      rc = writer.nextClass(&info, &record);
    }
  }
  writer.unlock();
  return kExitOk;
}

int read(const CLI::App* command, const Options& options) {
  const std::string path = pathOf(command, options);
  if (path.empty()) return kExitFailed;
  ORXPerfDataCacheReader reader(ORXEID::parse(options.eid), options.classIndex, options.name);
  if (reader.lock() != 0) return fail(command, "%s", getErrorMessage());
  const uint32_t size = reader.getInfo()->m_recordSize;
  JsonWriter json;
  json.beginObject().key("file").value(path).key("class").value(options.classIndex);
  json.key("recordSize").value(size).key("records").beginArray();
  ORXPerfClassCached* record = nullptr;
  for (int rc = reader.lastRecord(&record); rc == 0; rc = reader.prevRecord(&record)) {
    if (options.json) {
      json.beginObject().key("counter").value(reader.currentRecord());
      json.key("hex").value(hexOf(record, size)).endObject();
    } else {
      if (!printOut("%s\n", recordLine(reader.currentRecord(), record, size).c_str())) break;
    }
  }
  reader.unlock();
  if (options.json) json.endArray().endObject().print();
  return kExitOk;
}

void addTarget(CLI::App* command, Options& options) {
  command->add_option("--eid", options.eid, "Environment id")->required();
  command->add_option("--name", options.name, "Data name (the file is <EID>.<NAME>)");
}

// The range only keeps negative indexes out. It is checked while the command line is parsed,
// before a file is opened, so it cannot know how many classes the file has.
void addClass(CLI::App* command, Options& options) {
  command->add_option("--class", options.classIndex, "Class index, from 0")
      ->required()
      ->check(CLI::Range(0, INT32_MAX));
}

}  // namespace
}  // namespace ORX::tool::perf

ORX_TOOL_COMMANDS(perf) {
  using namespace ORX::tool;
  using perf::Options;
  // The options are bound by reference and the callbacks run after this function has returned.
  // Each callback holds a copy of the shared pointer, which keeps the fields alive until then.
  auto options = std::make_shared<Options>();
  const std::string eid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  CLI::App* group =
      app.add_subcommand("perf", "Create, write, read and watch performance cache files");
  // Exactly one subcommand must be given, so the single Options object is never filled by two
  // commands at once.
  group->require_subcommand(1);
  describe(group, "orxlocal perf read --eid " + eid + " --name cpu --class 0");

  CLI::App* create = group->add_subcommand("create", "Make a cache file with its initial state");
  perf::addTarget(create, *options);
  create->add_option("--record-sizes", options->recordSizes, "Record size of each class")
      ->required()
      ->delimiter(',');
  // The local `create` is the CLI::App and hides the function of that name, hence the perf:: in
  // the call; the other commands do the same.
  create->callback([create, options] { setExitCode(perf::create(create, *options)); });
  describe(create, "orxlocal perf create --eid " + eid + " --name cpu --record-sizes 8,16");

  CLI::App* write = group->add_subcommand("write", "Publish samples in every class");
  perf::addTarget(write, *options);
  write->add_option("--lock-value", options->lockValue, "Value for the lock word (default 1)")
      ->check(CLI::Validator(
          [](std::string& text) {
            // A value that is not a number is CLI11's to refuse, with its own message.
            char* end = nullptr;
            // CLI11 takes a non-empty return as the refusal. "0" and "00" are refused; "abc"
            // leaves `end` at the start of the text and "0x" leaves it before the terminator, so
            // both pass on to the number conversion.
            return std::strtol(text.c_str(), &end, 10) == 0 && end != text.c_str() && *end == '\0'
                       ? std::string("0 would mark the file as held by no writer")
                       : std::string();
          },
          "NONZERO"));
  write->add_option("--count", options->count, "Samples per class (default 1)");
  write->callback([write, options] { setExitCode(perf::write(write, *options)); });
  describe(write, "orxlocal perf write --eid " + eid + " --name cpu --count 3");

  CLI::App* read =
      group->add_subcommand("read", "Print the valid records of a class, newest first");
  perf::addTarget(read, *options);
  perf::addClass(read, *options);
  addJsonFlag(read, options->json);
  read->callback([read, options] { setExitCode(perf::read(read, *options)); });
  describe(read, "orxlocal perf read --eid " + eid + " --name cpu --class 1 --json");

  CLI::App* stat = group->add_subcommand(
      "stat", "Show the classes, record sizes, counters, lock word and writer of a file");
  perf::addTarget(stat, *options);
  addJsonFlag(stat, options->json);
  stat->callback([stat, options] { setExitCode(perf::stat(stat, *options)); });
  describe(stat, "orxlocal perf stat --eid " + eid + " --name cpu --json");

  CLI::App* watch = group->add_subcommand(
      "watch", "Print the records of a class as they are published, until interrupted");
  perf::addTarget(watch, *options);
  perf::addClass(watch, *options);
  // The lower bound keeps the watch from spinning without a pause. The loop tests its stop flag
  // only between sleeps, so the upper bound also limits how long an interrupt can wait, to about a
  // minute.
  watch->add_option("--interval-ms", options->intervalMs, "How often to look, in ms (default 100)")
      ->check(CLI::Range(1, 60000));
  // Bound to a field apart from write's --count because the defaults differ: 0 here means no
  // limit, while write publishes one sample.
  watch->add_option("--count", options->watchCount, "End after this many records (default: never)");
  watch->callback([watch, options] { setExitCode(perf::watch(watch, *options)); });
  describe(watch, "orxlocal perf watch --eid " + eid + " --name cpu --class 0 --count 10");
}
