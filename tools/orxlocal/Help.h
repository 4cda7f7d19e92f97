// What describe() recorded about a command, for the help footer and the man page.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace ORX::tool {

struct CommandHelp {
  std::string example;
  std::vector<int> exitCodes;  // in the order the footer lists them
};

// The record of `command`, or null when describe() was not called for it.
const CommandHelp* helpOf(const CLI::App* command);

}  // namespace ORX::tool
