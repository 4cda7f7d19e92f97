// The tool's help conventions: the footer of every --help page, the --json flag, error lines.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "Commands.h"
#include "Help.h"
#include "ORXCommon/ORXLog.h"
#include "Progress.h"

namespace ORX::tool {
namespace {

std::map<const CLI::App*, CommandHelp>& helps() {
  // Built on the first call, so the table exists whatever order static initializers run in. A map
  // never moves its entries, so a pointer from helpOf() stays good while later commands are added.
  static std::map<const CLI::App*, CommandHelp> table;
  return table;
}

// The "Usage:" line of a command's --help is its synopsis, as the man page prints it; groups
// keep CLI11's own ("orxlocal sid [OPTIONS] SUBCOMMAND").
class SynopsisFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    if (!app->get_subcommands([](const CLI::App*) { return true; }).empty())
      return CLI::Formatter::make_usage(app, std::move(name));
    return get_label("Usage") + ": " + synopsisOf(*app) + "\n";
  }
};

}  // namespace

const char* exitCodeMeaning(int code) {
  switch (code) {
    case kExitOk:
      return "success";
    case kExitFailed:
      return "the command failed, or its output could not be written (\"orxlocal: write "
             "error: ...\"); the reason is on stderr";
    case kExitSidFile:
      return "the SID cache file cannot be opened or read, or is missing where --file names it "
             "(add, remove, load without --create); a path is not a regular file of this user's "
             "where the command needs one, or must not be replaced; the agent folder is refused";
    case kExitCancelled:
      return "the task was cancelled (or the tool interrupted)";
    case kExitInterrupted:
      return "interrupted part way (128 + the signal); what was applied is on stderr";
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
  std::sort(help.exitCodes.begin(), help.exitCodes.end());
  std::string footer = "Example:\n  " + example + "\n\nExit codes:\n";
  for (int code : help.exitCodes) {
    char number[16];
    std::snprintf(number, sizeof number, "  %-3d ", code);
    footer += number + std::string(exitCodeMeaning(code)) + "\n";
  }
  command->footer(footer);
  static const auto formatter = std::make_shared<SynopsisFormatter>();
  command->formatter(formatter);
}

void setSynopsis(CLI::App* command, const std::string& synopsis) {
  helps()[command].synopsis = synopsis;
}

bool isDescribed(const CLI::App* command) {
  return helps().count(command) != 0;
}

const CommandHelp* helpOf(const CLI::App* command) {
  auto it = helps().find(command);
  return it == helps().end() ? nullptr : &it->second;
}

const CLI::Validator& nonEmptyPath() {
  // Unnamed, so that the option keeps its own type name.
  static const CLI::Validator kValidator(
      [](const std::string& value) {
        return value.empty() ? std::string("an empty path names no file") : std::string();
      },
      "");
  return kValidator;
}

CLI::Option* addJsonFlag(CLI::App* command, bool& json) {
  return command->add_flag("--json", json, "Print one JSON document on stdout");
}

std::string commandPath(const CLI::App* command) {
  std::vector<std::string> names;
  // Walks from the command up to the root, putting each name in front, so the path reads from the
  // root down.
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
  // A message longer than 4095 bytes is cut here, not written past the buffer.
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
