// The read commands of `orxlocal sid` as an operator runs them, one process per command: what a
// look-up of one key costs on a large file beside a one-key file, and the peak memory of each
// read command on a file of about 1 GB (ORX_BENCH_TOOL_KEYS keys of 12 texts; 520 000 by default).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"

extern char** environ;

namespace ORX::bench {
namespace {

constexpr int kTexts = 12;

// Runs `argv` with its standard output on /dev/null and waits for it; its exit code.
int runQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 127;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The number in the environment variable `name`, or `fallback` when it is unset or not one.
long envNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value > 0 ? value : fallback;
}

std::string keyOf(size_t k) {
  return "S-1-5-21-9-" + std::to_string(1000000 + k);
}

// A cache file of `keys` records of kTexts texts each, made once per process by the tool's load.
const std::string& toolFile(size_t keys) {
  // The files go when the process ends: the large one holds about 1 GB of /dev/shm.
  static struct Files : std::map<size_t, std::string> {
    ~Files() {
      std::error_code ec;
      for (const auto& [keys, path] : *this) std::filesystem::remove(path, ec);
    }
  } files;
  auto it = files.find(keys);
  if (it != files.end()) return it->second;
  const std::string path = scratchDir() + "/tool." + std::to_string(keys) + ".cache";
  const std::string dump = path + ".dump";
  {
    std::FILE* f = std::fopen(dump.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + dump);
    for (size_t k = 0; k < keys; ++k) {
      std::fprintf(f, "%s:", keyOf(k).c_str());
      for (int t = 0; t < kTexts; ++t) std::fprintf(f, " S-1-5-21-8-%d", t);
      std::fputc('\n', f);
    }
    std::fclose(f);
  }
  if (runQuietly({ORX_TOOL_PATH, "sid", "--file", path, "load", dump, "--create"}) != 0)
    throw std::runtime_error("cannot load " + dump);
  std::filesystem::remove(dump);
  return files.emplace(keys, path).first->second;
}

double fileBytes(const std::string& path) {
  std::error_code ec;
  return static_cast<double>(std::filesystem::file_size(path, ec));
}

// One `sid COMMAND KEY` of the middle key, a process per iteration.
void toolLookup(benchmark::State& state, const char* command) {
  const size_t keys = static_cast<size_t>(state.range(0));
  const std::string& path = toolFile(keys);
  const std::vector<std::string> argv{ORX_TOOL_PATH, "sid", "--file", path, command,
                                      keyOf(keys / 2)};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (runQuietly(argv) != 0) state.SkipWithError("the command failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["file_bytes"] = fileBytes(path);
}

// The peak resident set of one read command on the large file, and its run time.
void toolPeakMemory(benchmark::State& state, std::vector<std::string> command) {
  const long keys = envNumber("ORX_BENCH_TOOL_KEYS", 520000);
  const std::string& path = toolFile(static_cast<size_t>(keys));
  std::vector<std::string> argv{ORX_PEAK_RSS_PATH, ORX_TOOL_PATH, "sid", "--file", path};
  argv.insert(argv.end(), command.begin(), command.end());
  std::string line;
  long peak = 0;
  for (auto _ : state) {
    std::string report = scratchDir() + "/peak";
    const auto start = std::chrono::steady_clock::now();
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, report.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("cannot measure the command");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    int code = -1;
    std::FILE* f = std::fopen(report.c_str(), "r");
    const bool read = f != nullptr && std::fscanf(f, "%d %ld", &code, &peak) == 2;
    if (f != nullptr) std::fclose(f);
    if (!read || code != 0) {
      state.SkipWithError("the command failed");
      break;
    }
  }
  std::filesystem::remove(scratchDir() + "/backup.copy");
  state.counters["file_bytes"] = fileBytes(path);
  state.counters["peak_rss_bytes"] = static_cast<double>(peak) * 1024;
}

const bool registered = [] {
  for (const char* command : {"resolve", "show"})
    benchmark::RegisterBenchmark((std::string("sid.tool_") + command + "/orx").c_str(),
                                 toolLookup, command)
        ->Arg(1)
        ->Arg(100000)
        ->UseManualTime()
        ->MinTime(0.5)
        ->Unit(benchmark::kMillisecond);
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands{
      {"resolve", {"resolve", keyOf(777)}},
      {"show", {"show", keyOf(777)}},
      {"stats", {"stats"}},
      {"dump", {"dump"}},
      {"check", {"check"}},
      {"backup", {"backup", "-"}},
      {"backup_file", {"backup", scratchDir() + "/backup.copy"}},
      {"dump_json", {"dump", "--json"}}};
  for (const auto& [name, command] : commands)
    benchmark::RegisterBenchmark(("sid.tool_memory_" + name + "/orx").c_str(), toolPeakMemory,
                                 command)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace ORX::bench
