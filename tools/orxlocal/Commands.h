// The orxlocal tool's command families. Each family's source registers a function that adds its
// subcommands to the application; a subcommand's callback stores the process's exit code with
// setExitCode.
//
// Conventions every family follows (see main.cpp and Help.cpp):
//   - exit codes are the kExit* values below, and every command's --help ends with an example
//     and the exit codes it can give (describe());
//   - read commands take --json (addJsonFlag) and then print one JSON document on stdout
//     (JsonWriter, Json.h);
//   - errors go to stderr as "orxlocal <command>: <reason>" (fail());
//   - an option or argument whose value names a file has the type name kPathType (or a CLI11
//     path validator), and the trailing argument that takes a program and its arguments after
//     "--" has kProgramType: the man page and the completion read them (Generate.cpp).
#pragma once

#include <initializer_list>
#include <span>
#include <string>

#include <CLI/CLI.hpp>

namespace ORX::tool {

using AddCommands = void (*)(CLI::App& app);

bool registerCommands(AddCommands add);
void setExitCode(int code);

// The tool's exit codes.
inline constexpr int kExitOk = 0;
// The command ran and failed, or what it printed could not be written (Output.h); the reason
// is on stderr.
inline constexpr int kExitFailed = 1;
// sid: the SID cache file cannot be opened or read, or is missing where --file names it for a
// command that writes; a path holds something the command must not use or replace; the agent
// folder is refused.
inline constexpr int kExitSidFile = 2;
// task run: the task was cancelled, or the tool interrupted.
inline constexpr int kExitCancelled = 3;
// sid remove, sid load: a signal (SIGINT, SIGTERM, SIGHUP) stopped the change part way, after a
// batch; what was applied is on stderr. The code is 128 + the signal: 130 for SIGINT.
inline constexpr int kExitInterrupted = 130;
// task status: no running request has the task id.
inline constexpr int kExitNoTask = 4;
// The command line is malformed: unknown command or option, a missing or extra argument, or a
// value that is not of its option's type or range. Every parse error of the command line.
inline constexpr int kExitUsage = 64;

// The type names the generators read: a value that names a file, a program with its arguments,
// a duration in seconds.
inline constexpr const char* kPathType = "PATH";
inline constexpr const char* kSecondsType = "SECONDS";
inline constexpr const char* kProgramType = "PROGRAM";

// What `code` means, one line.
const char* exitCodeMeaning(int code);

// Ends `command`'s --help with an example and its exit codes: 0, 1 and 64, plus `extraCodes`.
void describe(CLI::App* command, const std::string& example,
              std::initializer_list<int> extraCodes = {});
// Whether describe() was called for `command`.
bool isDescribed(const CLI::App* command);

// Refuses an empty value of an option or argument that names a file (an unset variable in
// `--file "$CACHE"` must not fall back to a default): a usage error, exit 64.
const CLI::Validator& nonEmptyPath();

// Adds the --json flag of a read command.
CLI::Option* addJsonFlag(CLI::App* command, bool& json);

// "orxlocal perf read": the command's name with those of its parents.
std::string commandPath(const CLI::App* command);

// Prints "<command path>: <message>" on stderr (printf-style) and returns kExitFailed.
int fail(const CLI::App* command, const char* format, ...) __attribute__((format(printf, 2, 3)));

// An environment variable the library or the tool reads, as the man page describes it.
struct EnvironmentVariable {
  std::string name;
  std::string meaning;
  std::string fallback;  // what holds when it is not set; empty when nothing does
};
// Every one of them, in the order the man page lists them (Environment.cpp).
std::span<const EnvironmentVariable> environmentVariables();

// The hidden generators behind the installed man page and bash completion: they walk `app`.
std::string generateManPage(const CLI::App& app);
std::string generateBashCompletion(const CLI::App& app);

}  // namespace ORX::tool

#define ORX_TOOL_COMMANDS(name)                                                           \
  static void orxAdd_##name(CLI::App& app);                                               \
  static const bool orxRegistered_##name = ::ORX::tool::registerCommands(&orxAdd_##name); \
  static void orxAdd_##name(CLI::App& app)
