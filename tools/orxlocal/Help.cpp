// The tool's help conventions: the footer of every --help page, the --json flag, error lines.
#include <cstdarg>
#include <cstdio>
#include <map>
#include <vector>

#include "Commands.h"
#include "Help.h"
#include "ORXCommon/ORXLog.h"
#include "Progress.h"

namespace ORX::tool {
namespace {

std::map<const CLI::App*, CommandHelp>& helps() {
  static std::map<const CLI::App*, CommandHelp> table;
  return table;
}

}  // namespace

const char* exitCodeMeaning(int code) {
  switch (code) {
    case kExitOk:
      return "success";
    case kExitFailed:
      return "the command failed; the reason is on stderr";
    case kExitSidFile:
      return "the SID cache file cannot be opened or read";
    case kExitCancelled:
      return "the task was cancelled (or the tool interrupted)";
    case kExitNoTask:
      return "no running request has the task id";
    case kExitUsage:
      return "usage error: unknown command or option, missing, extra or malformed argument";
    default:
      return "";
  }
}

void describe(CLI::App* command, const std::string& example,
              std::initializer_list<int> extraCodes) {
  CommandHelp& help = helps()[command];
  help.example = example;
  help.exitCodes = {kExitOk, kExitFailed};
  help.exitCodes.insert(help.exitCodes.end(), extraCodes.begin(), extraCodes.end());
  help.exitCodes.push_back(kExitUsage);
  std::string footer = "Example:\n  " + example + "\n\nExit codes:\n";
  for (int code : help.exitCodes) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-3d %s\n", code, exitCodeMeaning(code));
    footer += line;
  }
  command->footer(footer);
}

bool isDescribed(const CLI::App* command) {
  return helps().count(command) != 0;
}

const CommandHelp* helpOf(const CLI::App* command) {
  auto it = helps().find(command);
  return it == helps().end() ? nullptr : &it->second;
}

CLI::Option* addJsonFlag(CLI::App* command, bool& json) {
  return command->add_flag("--json", json, "Print one JSON document on stdout");
}

std::string commandPath(const CLI::App* command) {
  std::vector<std::string> names;
  for (const CLI::App* app = command; app != nullptr; app = app->get_parent())
    names.insert(names.begin(), app->get_name());
  std::string path;
  for (const std::string& name : names) path += (path.empty() ? "" : " ") + name;
  return path;
}

int fail(const CLI::App* command, const char* format, ...) {
  char message[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  Progress::clearActive();
  // The message repeats outside text (names, paths, ids): escaped as log records are, it stays
  // one line.
  std::fprintf(stderr, "%s: %s\n", commandPath(command).c_str(),
               escapeControlChars(message).c_str());
  return kExitFailed;
}

}  // namespace ORX::tool
