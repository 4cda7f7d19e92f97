// What describe() recorded about a command, for the help footer and the man page.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace ORX::tool {

struct CommandHelp {
  std::string example;
  std::vector<int> exitCodes;  // in the order the footer lists them
  std::string synopsis;        // set where the definitions cannot tell it; else empty
};

// The record of `command`, or null when describe() was not called for it.
const CommandHelp* helpOf(const CLI::App* command);

// "orxlocal sid [--file PATH] dump [--json]": the one synopsis of a command, which its --help,
// the man page and the README show. Made from the definitions, unless setSynopsis() gave it.
std::string synopsisOf(const CLI::App& command);

// Gives the synopsis of a described command whose arguments the definitions cannot show as
// they are used (an optional argument before a required one).
void setSynopsis(CLI::App* command, const std::string& synopsis);

}  // namespace ORX::tool
