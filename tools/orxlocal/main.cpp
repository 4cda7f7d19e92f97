// orxlocal: drives ORXLibLocal from the command line, for operators and for tests.
#include <cstdio>
#include <vector>

#include "Commands.h"
#include "ORXLibLocal/ORXLibLocal.h"

namespace ORX::tool {
namespace {
std::vector<AddCommands>& families() {
  static std::vector<AddCommands> list;
  return list;
}
int g_exitCode = 0;
}  // namespace

bool registerCommands(AddCommands add) {
  families().push_back(add);
  return true;
}

void setExitCode(int code) { g_exitCode = code; }

}  // namespace ORX::tool

int main(int argc, char** argv) {
  CLI::App app("orxlocal: runs and inspects ORXLibLocal services", "orxlocal");
  app.require_subcommand(1);
  app.set_version_flag("--version", ORX::libraryVersion());
  for (ORX::tool::AddCommands add : ORX::tool::families()) add(app);
  CLI11_PARSE(app, argc, argv);
  std::fflush(stdout);
  return ORX::tool::g_exitCode;
}
