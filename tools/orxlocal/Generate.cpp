// The man page and the bash completion, made by walking the command definitions, so that both
// always describe the commands the tool really has.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "Commands.h"
#include "Help.h"

namespace ORX::tool {
namespace {

std::vector<const CLI::App*> subcommandsOf(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App*) { return true; });
}

std::vector<const CLI::Option*> optionsOf(const CLI::App& app) {
  return app.get_options([](const CLI::Option* option) {
    return option->get_name() != "--help" && option->get_name() != "--help-all";
  });
}

std::string upper(std::string text) {
  for (char& c : text)
    c = c == ' ' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "--eid EID", "[--name NAME]", "[--json]", "TASK_ID": how an option appears in a synopsis.
std::string synopsisOf(const CLI::Option& option) {
  std::string text;
  if (option.get_positional()) {
    text = upper(option.get_name());
    if (option.get_items_expected_max() > 1) text += "...";
  } else {
    text = option.get_name();
    if (option.get_type_size_max() > 0) text += " " + upper(option.get_name().substr(2));
  }
  return option.get_required() ? text : "[" + text + "]";
}

std::string synopsisOf(const CLI::App& command) {
  std::string line;
  for (const CLI::App* at = &command; at != nullptr; at = at->get_parent()) {
    std::string part = at->get_name();
    for (const CLI::Option* option : optionsOf(*at)) {
      // The top level's own flags (--version) are not part of a command's line.
      if (at != &command && at->get_parent() == nullptr) break;
      part += " " + synopsisOf(*option);
    }
    line = line.empty() ? part : part + " " + line;
  }
  return line;
}

// Text for roff: a leading '.' or '\'' would start a request; '\\' starts an escape; '-' is
// written as "\-" so that options copy as ASCII hyphens.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

void manCommand(const CLI::App& command, std::string& out) {
  std::vector<const CLI::App*> subs = subcommandsOf(command);
  if (subs.empty()) {
    out += ".TP\n.B " + roff(synopsisOf(command)) + "\n" + roff(command.get_description()) + "\n";
    for (const CLI::Option* option : optionsOf(command)) {
      out += ".RS\n.TP\n.B " + roff(synopsisOf(*option)) + "\n" + roff(option->get_description()) +
             "\n.RE\n";
    }
    if (const CommandHelp* help = helpOf(&command)) {
      out += ".RS\n.PP\nExample:\n.B " + roff(help->example) + "\n.PP\nExit codes:";
      for (int code : help->exitCodes) out += " " + std::to_string(code);
      out += ".\n.RE\n";
    }
    return;
  }
  if (command.get_parent() != nullptr)
    out += ".SS " + roff(commandPath(&command)) + "\n" + roff(command.get_description()) + "\n";
  for (const CLI::App* sub : subs) manCommand(*sub, out);
}

// The bash words that may follow the command at `path`.
void completionCases(const CLI::App& command, const std::string& path, std::string& cases,
                     std::string& known) {
  std::string words;
  for (const CLI::App* sub : subcommandsOf(command)) words += sub->get_name() + " ";
  bool files = false;
  // A command also takes the options of the groups above it (they fall through), but not the
  // top level's own.
  for (const CLI::App* at = &command; at != nullptr; at = at->get_parent()) {
    if (at != &command && at->get_parent() == nullptr) break;
    for (const CLI::Option* option : at->get_options()) {
      if (option->get_positional()) {
        files = files || at == &command;
        continue;
      }
      if (at != &command && option->get_name() == "--help") continue;
      for (const std::string& name : option->get_lnames()) words += "--" + name + " ";
    }
  }
  if (!words.empty()) words.pop_back();
  cases += "    \"" + path + "\") words=\"" + words + "\"" + (files ? "; files=1" : "") + " ;;\n";
  for (const CLI::App* sub : subcommandsOf(command)) {
    const std::string subPath = path + " " + sub->get_name();
    known += "      \"" + subPath + "\") path=\"" + subPath + "\" ;;\n";
    completionCases(*sub, subPath, cases, known);
  }
}

}  // namespace

std::string generateManPage(const CLI::App& app) {
  std::string out = ".\\\" Made by orxlocal --generate-man; do not edit.\n";
  out += ".TH ORXLOCAL 1 \"\" \"orxlocal\" \"User Commands\"\n";
  out += ".SH NAME\norxlocal \\- " + roff(app.get_description()) + "\n";
  out += ".SH SYNOPSIS\n.B orxlocal\n.I command\n[\\fIoptions\\fR] [\\fIarguments\\fR]\n";
  out += ".br\n.B orxlocal \\-\\-help\n.br\n.B orxlocal \\-\\-version\n";
  out +=
      ".SH DESCRIPTION\norxlocal drives the ORXLibLocal services across real processes: it "
      "runs, cancels and lists local requests (tasks), inspects and changes SID cache files, "
      "creates, writes, reads and watches performance cache files, and lists and checks "
      "message vocabularies. Options may be given in any order, also after the arguments "
      "and after a later command word. Every command takes \\fB\\-\\-help\\fR.\n";
  out += ".SH COMMANDS\n";
  manCommand(app, out);
  out += ".SH EXIT STATUS\n";
  for (int code : {kExitOk, kExitFailed, kExitSidFile, kExitCancelled, kExitUsage})
    out += ".TP\n.B " + std::to_string(code) + "\n" + roff(exitCodeMeaning(code)) + "\n";
  out += ".SH ENVIRONMENT\n";
  const char* const kEnvironment[][2] = {
      {"ORX_AGENT_DIR", "the agent folder"},
      {"ORX_PLUGINS_DIR", "the plug-ins folder, where vocabularies are read"},
      {"ORX_UPLOADS_DIR", "the uploads folder; performance caches live in perfdata/ inside it"},
      {"ORX_EVENT_DIR", "the folder of named events (tasks)"},
      {"ORX_LOG_FILE", "append log lines to this file instead of stderr"},
      {"ORX_LOG_LEVEL", "highest level written by the default log sink"},
      {"ORX_PERF_READER_WAIT_MS", "how long a performance cache reader waits for a writer"},
  };
  for (const auto& entry : kEnvironment)
    out += ".TP\n.B " + roff(entry[0]) + "\n" + roff(entry[1]) + "\n";
  return out;
}

std::string generateBashCompletion(const CLI::App& app) {
  std::string cases;
  std::string known;
  completionCases(app, "", cases, known);
  std::string out = "# bash completion for orxlocal; made by orxlocal --generate-completion.\n";
  out += "_orxlocal() {\n";
  out += "  local cur=${COMP_WORDS[COMP_CWORD]} path=\"\" words=\"\" files=0 i\n";
  out += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "    [[ ${COMP_WORDS[i]} == -- ]] && return 0  # the program's own arguments follow\n";
  out += "    case \"$path ${COMP_WORDS[i]}\" in\n" + known + "    esac\n";
  out += "  done\n";
  out += "  case \"$path\" in\n" + cases + "  esac\n";
  out += "  if [[ $cur == -* || $files == 0 ]]; then\n";
  out += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  out += "  else\n";
  out += "    COMPREPLY=($(compgen -f -- \"$cur\"))\n";
  out += "  fi\n";
  out += "}\n";
  out += "complete -F _orxlocal orxlocal\n";
  return out;
}

}  // namespace ORX::tool
