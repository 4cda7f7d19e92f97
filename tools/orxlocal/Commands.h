// The orxlocal tool's command families. Each family's source registers a function that adds its
// subcommands to the application; a subcommand's callback stores the process's exit code with
// setExitCode.
#pragma once

#include <CLI/CLI.hpp>

namespace ORX::tool {

using AddCommands = void (*)(CLI::App& app);

bool registerCommands(AddCommands add);
void setExitCode(int code);

}  // namespace ORX::tool

#define ORX_TOOL_COMMANDS(name)                                                       \
  static void orxAdd_##name(CLI::App& app);                                           \
  static const bool orxRegistered_##name = ::ORX::tool::registerCommands(&orxAdd_##name); \
  static void orxAdd_##name(CLI::App& app)
