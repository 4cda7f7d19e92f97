// orxlocal: drives ORXLibLocal from the command line, for operators and for tests.
//
// Hidden: "orxlocal --generate-man" and "orxlocal --generate-completion" print the man page and
// the bash completion made from the command definitions; the build installs their output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "ORXCommon/ORXLog.h"
#include "ORXLibLocal/ORXLibLocal.h"
#include "Output.h"

namespace ORX::tool {
namespace {
std::vector<AddCommands>& families() {
  static std::vector<AddCommands> list;
  return list;
}
int g_exitCode = 0;

// Every command: options may follow the subcommand that comes after the one they belong to
// (`orxlocal sid dump --file F`). Each family gives its commands their help footers itself
// (describe()).
void applyConventions(CLI::App& command) {
  for (CLI::App* sub : command.get_subcommands([](CLI::App*) { return true; })) {
    sub->fallthrough();
    applyConventions(*sub);
  }
}

// The deepest command the parse reached.
const CLI::App* reached(const CLI::App& app) {
  const CLI::App* at = &app;
  while (true) {
    std::vector<CLI::App*> parsed = const_cast<CLI::App*>(at)->get_subcommands();
    if (parsed.empty()) return at;
    at = parsed.front();
  }
}

// Prints a parse error: what was wrong, the commands of the command reached when it has any,
// and where to find more. Returns the exit code.
int reportUsage(const CLI::App& app, const CLI::ParseError& error) {
  const CLI::App* at = reached(app);
  const std::string path = commandPath(at);
  std::vector<const CLI::App*> subs = at->get_subcommands([](const CLI::App*) { return true; });
  std::string message = error.what();
  // The words the parse left over tell an unknown command from a missing one.
  const std::vector<std::string> left = const_cast<CLI::App&>(app).remaining(true);
  if (!subs.empty() && !left.empty() && left.front().rfind("-", 0) != 0) {
    message = "unknown command '" + left.front() + "'";
  } else if (!subs.empty() && message.find("subcommand") != std::string::npos) {
    message = "a command is needed";
  }
  std::fprintf(stderr, "%s: %s\n", path.c_str(), escapeControlChars(message).c_str());
  if (!subs.empty()) {
    std::string names;
    for (const CLI::App* sub : subs) names += (names.empty() ? "" : ", ") + sub->get_name();
    std::fprintf(stderr, "Commands of '%s': %s\n", path.c_str(), names.c_str());
  }
  std::fprintf(stderr, "Run '%s --help' for more.\n", path.c_str());
  return kExitUsage;
}

// Whether the environment says where log records go, or which ones: then they go there.
bool logSettingGiven() {
  for (const char* name : {"ORX_LOG_TARGET", "ORX_LOG_FILE", "ORX_LOG_LEVEL"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

bool registerCommands(AddCommands add) {
  families().push_back(add);
  return true;
}

void setExitCode(int code) {
  g_exitCode = code;
}

}  // namespace ORX::tool

int main(int argc, char** argv) {
  using namespace ORX::tool;
  catchBrokenPipe();
  CLI::App app("orxlocal: runs and inspects ORXLibLocal services", "orxlocal");
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("orxlocal (ORXLibLocal) ") + ORX::libraryVersion());
  // A failing command says why once, in its own words on stderr. The library's log records of
  // the same failure would say it again, in other words: they are shown only when asked for,
  // with -v or a log setting in the environment.
  if (!logSettingGiven()) ORX::setLogSink([](const ORX::LogRecord&) {});
  app.add_flag_callback(
      "-v,--verbose", [] { ORX::setLogSink({}); },
      "Show the library's log records on stderr too (as ORX_LOG_TARGET, ORX_LOG_FILE or "
      "ORX_LOG_LEVEL do)");
  for (AddCommands add : families()) add(app);
  describe(&app, "orxlocal perf stat --eid 1b4e28ba-2fa1-11d2-883f-0016d3cca427",
           {kExitSidFile, kExitCancelled});
  applyConventions(app);

  if (argc == 2 && std::strcmp(argv[1], "--generate-man") == 0) {
    writeOut(generateManPage(app));
    return finishOutput(kExitOk);
  }
  if (argc == 2 && std::strcmp(argv[1], "--generate-completion") == 0) {
    writeOut(generateBashCompletion(app));
    return finishOutput(kExitOk);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version end the parse with code 0; CLI11 prints them.
    if (error.get_exit_code() == 0) {
      // Through the checked output, so that a --help or --version that was lost is a failure.
      std::ostringstream out, err;
      const int code = app.exit(error, out, err);
      writeOut(out.str());
      std::fputs(err.str().c_str(), stderr);
      return finishOutput(code);
    }
    return finishOutput(reportUsage(app, error));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orxlocal: %s\n", ORX::escapeControlChars(error.what()).c_str());
    return finishOutput(kExitFailed);
  }
  return finishOutput(g_exitCode);
}
