// The man page and the bash completion, made by walking the command definitions, so that both
// always describe the commands the tool really has: every command, its options and arguments,
// which of them take a value, and which values are files or a program (the type names of
// Commands.h).
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "Help.h"
#include "SidCommands.h"
#include "ORXLibLocal/ORXLibLocal.h"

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

// The commands whose options `command` also takes: itself and the groups above it, but not the
// top level, whose own options (--version) stand alone.
std::vector<const CLI::App*> scopeOf(const CLI::App& command) {
  std::vector<const CLI::App*> scope;
  for (const CLI::App* at = &command; at != nullptr && at->get_parent() != nullptr;
       at = at->get_parent())
    scope.insert(scope.begin(), at);
  return scope;
}

enum class Value { kNone, kText, kPath, kDirectory, kProgram };

// What `option` takes: nothing (a flag), a file name, a folder name, a program and its
// arguments, or other text. The type name holds the tool's own kinds and those of CLI11's
// validators ("TEXT:FILE" for CLI::ExistingFile).
Value valueOf(const CLI::Option& option) {
  if (option.get_items_expected_max() == 0) return Value::kNone;
  std::stringstream kinds(option.get_type_name());
  for (std::string kind; std::getline(kinds, kind, ':');) {
    if (kind == kPathType || kind == "FILE" || kind.rfind("PATH(", 0) == 0) return Value::kPath;
    if (kind == "DIR") return Value::kDirectory;
    if (kind == kProgramType) return Value::kProgram;
  }
  return Value::kText;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::stringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string placeholder(std::string name) {
  for (char& c : name)
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// "--eid EID", "--json", "--file PATH", "KEY IMPLIED", "PRINCIPAL [GROUP...]",
// "-- PROGRAM [ARG...]": an option or argument as a command line shows it. Arguments are named
// by their words; those past the least number expected are optional, and the last repeats when
// more may come.
std::string usageOf(const CLI::Option& option) {
  const Value value = valueOf(option);
  if (!option.get_positional()) {
    if (value == Value::kNone) return option.get_name();
    const std::string type = option.get_type_name();
    return option.get_name() + " " +
           (type == kPathType || type == kSecondsType ? type
                                                      : placeholder(option.get_name().substr(2)));
  }
  if (value == Value::kProgram) return "-- PROGRAM [ARG...]";
  const std::vector<std::string> words = wordsOf(placeholder(option.get_name()));
  const int least = option.get_required() ? option.get_items_expected_min() : 0;
  const bool repeats = option.get_items_expected_max() > static_cast<int>(words.size());
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    if (i + 1 == words.size() && repeats) word += "...";
    if (static_cast<int>(i) >= least) word = "[" + word + "]";
    text += (i == 0 ? "" : " ") + word;
  }
  return text;
}

// Text for roff: '\\' starts an escape and '"' ends a macro's argument; '-' is written as "\-"
// so that options copy as ASCII hyphens; a leading '.' or '\'' would start a request.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '"') {
      out += "\\(dq";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// The options and arguments of `command` itself, one indented entry each.
void manOptions(const CLI::App& command, std::string& out) {
  const std::vector<const CLI::Option*> options = optionsOf(command);
  if (options.empty()) return;
  out += ".RS\n";
  for (const CLI::Option* option : options)
    out += ".TP\n.B " + roff(usageOf(*option)) + "\n" + roff(option->get_description()) + "\n";
  out += ".RE\n";
}

void manCommand(const CLI::App& command, std::string& out) {
  const std::vector<const CLI::App*> subs = subcommandsOf(command);
  if (subs.empty()) {
    out += ".TP\n.B " + roff(synopsisOf(command)) + "\n" + roff(command.get_description()) + "\n";
    manOptions(command, out);
    if (const CommandHelp* help = helpOf(&command)) {
      out += ".RS\n.PP\nExample:\n.br\n.B " + roff(help->example) + "\n.PP\nExit codes:";
      for (int code : help->exitCodes) out += " " + std::to_string(code);
      out += ".\n.RE\n";
    }
    return;
  }
  if (command.get_parent() != nullptr) {
    out += ".SS " + roff(commandPath(&command)) + "\n" + roff(command.get_description()) + "\n";
    if (!optionsOf(command).empty()) {
      out += ".PP\nOptions of every " + roff(commandPath(&command)) + " command:\n";
      manOptions(command, out);
    }
  }
  for (const CLI::App* sub : subs) manCommand(*sub, out);
}

// "runs and inspects ..." from "orxlocal: runs and inspects ...": the NAME line names the
// program once.
std::string summaryOf(const CLI::App& app) {
  std::string text = app.get_description();
  const std::string prefix = app.get_name() + ": ";
  if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  return text;
}

// A bash word list: the words joined by spaces.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The case of `_orxlocal_at` for the command at `path`: the words that may follow it
// (its commands and every option it takes), the options that take a value, those whose value
// is a file or a folder, and what its arguments are ("files", "program" or none).
void completionCases(const CLI::App& command, const std::string& path, std::string& cases,
                     std::string& known) {
  std::vector<std::string> words, valued, paths, dirs;
  std::string arguments;
  for (const CLI::App* sub : subcommandsOf(command)) words.push_back(sub->get_name());
  std::vector<const CLI::App*> scope = scopeOf(command);
  if (scope.empty()) scope.push_back(&command);
  for (const CLI::App* at : scope) {
    for (const CLI::Option* option : at->get_options()) {
      const Value value = valueOf(*option);
      if (option->get_positional()) {
        if (at != &command) continue;
        if (value == Value::kPath) arguments = "files";
        if (value == Value::kProgram) arguments = "program";
        continue;
      }
      if (at != &command && option->get_name() == "--help") continue;
      for (const std::string& name : option->get_lnames()) {
        const std::string word = "--" + name;
        words.push_back(word);
        if (value != Value::kNone) valued.push_back(word);
        if (value == Value::kPath) paths.push_back(word);
        if (value == Value::kDirectory) dirs.push_back(word);
      }
    }
  }
  cases += "    \"" + path + "\") words=\"" + joined(words) + "\" valued=\"" + joined(valued) +
           "\" paths=\"" + joined(paths) + "\" dirs=\"" + joined(dirs) + "\" arguments=\"" +
           arguments + "\" ;;\n";
  for (const CLI::App* sub : subcommandsOf(command)) {
    const std::string subPath = path + " " + sub->get_name();
    known += "      \"" + subPath + "\") path=\"" + subPath + "\"; continue ;;\n";
    completionCases(*sub, subPath, cases, known);
  }
}

}  // namespace

std::string synopsisOf(const CLI::App& command) {
  if (const CommandHelp* help = helpOf(&command); help != nullptr && !help->synopsis.empty())
    return help->synopsis;
  std::string line = "orxlocal";
  for (const CLI::App* at : scopeOf(command)) {
    line += " " + at->get_name();
    for (const CLI::Option* option : optionsOf(*at)) {
      const std::string usage = usageOf(*option);
      const bool bracket = !option->get_required() && !option->get_positional();
      line += " " + (bracket ? "[" + usage + "]" : usage);
    }
  }
  return line;
}

std::string generateManPage(const CLI::App& app) {
  std::string out = ".\\\" Made by orxlocal --generate-man; do not edit.\n";
  out += std::string(".TH ORXLOCAL 1 \"") + ORX_RELEASE_DATE + "\" \"orxlocal " +
         roff(libraryVersion()) + "\" \"User Commands\"\n";
  out += ".nh\n";  // paths and option names are not hyphenated
  out += ".SH NAME\norxlocal \\- " + roff(summaryOf(app)) + "\n";
  out += ".SH SYNOPSIS\n.B orxlocal\n[\\fB\\-v\\fR]\n.I command\n[\\fIoptions\\fR] [\\fIarguments\\fR]\n";
  out += ".br\n.B orxlocal \\-\\-help\n.br\n.B orxlocal \\-\\-version\n";
  out +=
      ".SH DESCRIPTION\norxlocal drives the ORXLibLocal services across real processes: it "
      "runs, cancels and lists local requests (tasks), inspects and changes SID cache files, "
      "creates, writes, reads and watches performance cache files, and lists and checks "
      "message vocabularies. Options may be given in any order, also after the arguments "
      "and after a later command word. Every command takes \\fB\\-\\-help\\fR; the read "
      "commands take \\fB\\-\\-json\\fR and then print one JSON document on stdout.\n";
  out += ".SH OPTIONS\nThese come before the command or anywhere after it.\n";
  for (const CLI::Option* option : app.get_options()) {
    std::string names;
    for (const std::string& name : option->get_snames()) names += (names.empty() ? "-" : ", -") + name;
    for (const std::string& name : option->get_lnames()) names += (names.empty() ? "--" : ", --") + name;
    out += ".TP\n.B " + roff(names) + "\n" + roff(option->get_description()) + "\n";
  }
  out += ".SH COMMANDS\n";
  manCommand(app, out);
  out += ".SH EXIT STATUS\n";
  for (int code : {kExitOk, kExitFailed, kExitSidFile, kExitCancelled, kExitNoTask, kExitUsage,
                   kExitInterrupted})
    out += ".TP\n.B " + std::to_string(code) + "\n" + roff(exitCodeMeaning(code)) + "\n";
  out +=
      ".PP\nWhen \\fBsid add\\fR, \\fBsid remove\\fR or \\fBsid load\\fR fail in the SID cache, they "
      "print the cache's code on stdout as \\fBerror\\fR \\fIcode\\fR\\fB:\\fR \\fIwords\\fR and exit 1. "
      "The cache's codes:\n";
  for (int code = -1; code >= -64; --code) {
    const std::string words = sid::codeMeaning(code);
    if (!words.empty()) out += ".TP\n.B " + roff(std::to_string(code)) + "\n" + roff(words) + "\n";
  }
  out += ".SH ENVIRONMENT\n";
  for (const EnvironmentVariable& variable : environmentVariables()) {
    out += ".TP\n.B " + roff(variable.name) + "\n" + roff(variable.meaning) + "\n";
    if (!variable.fallback.empty()) out += ".br\nDefault: " + roff(variable.fallback) + "\n";
  }
  out += ".SH FILES\n";
  const char* const files[][2] = {
      {"/var/lib/tekagent/tekagent.sid.cache",
       "The shared SID cache file of root's processes: the default of the sid commands run as "
       "root. For other users, tekagent.sid.cache in their agent folder "
       "(${XDG_STATE_HOME:-$HOME/.local/state}/tekagent/)."},
      {"<agent folder>tekagent.sid.cache.private.XXXXXX",
       "The private SID cache file of a process that names no file; removed when it lets go."},
      {"<SID cache file>.damaged-<UTC time>",
       "A copy of a SID cache file that failed its check and was salvaged; the newest 3 are "
       "kept."},
      {"<uploads>/perfdata/<EID>, <uploads>/perfdata/<EID>.<NAME>",
       "The performance cache files of an environment (uploads folder: ORX_UPLOADS_DIR)."},
      {"<plug-ins>/D/D.voc", "The message vocabulary of plug-in D (plug-ins folder: ORX_PLUGINS_DIR)."},
      {"/run/tekagent-events/",
       "The named events of root's running tasks, one file per task id (folder: ORX_EVENT_DIR)."},
  };
  for (const auto& file : files)
    out += ".TP\n.I " + roff(file[0]) + "\n" + roff(file[1]) + "\n";
  out += ".SH SEE ALSO\n.BR journalctl (1),\n.BR pkg\\-config (1),\n.BR flock (2),\n.BR syslog (3).\n"
         ".PP\nThe library's guide, one page per service, and example programs: "
         "/usr/share/doc/liborxliblocal\\-dev/ (package liborxliblocal\\-dev).\n";
  return out;
}

std::string generateBashCompletion(const CLI::App& app) {
  std::string cases;
  std::string known;
  completionCases(app, "", cases, known);
  std::string out = "# bash completion for orxlocal; made by orxlocal --generate-completion.\n";
  // What may follow the command at path $1.
  out += "_orxlocal_at() {\n  case \"$1\" in\n" + cases + "  esac\n}\n";
  out += R"(_orxlocal() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} path="" i
  local words="" valued="" paths="" dirs="" arguments=""
  # The command words typed so far; the value of an option is not one.
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == -- ]]; then  # a program and its own arguments follow
      _orxlocal_at "$path"
      [[ $arguments == program ]] || return 0
      if declare -F _command_offset >/dev/null; then
        _command_offset $((i + 1))
      elif ((COMP_CWORD == i + 1)); then
        COMPREPLY=($(compgen -c -- "$cur"))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      return 0
    fi
    case "$path ${COMP_WORDS[i]}" in
)" + known +
         R"(    esac
    _orxlocal_at "$path"
    [[ " $valued " == *" ${COMP_WORDS[i]} "* ]] && ((i++))
  done
  _orxlocal_at "$path"
  if ((COMP_CWORD > 1)) && [[ " $valued " == *" $prev "* ]]; then
    if [[ " $paths " == *" $prev "* ]]; then
      COMPREPLY=($(compgen -f -- "$cur"))
    elif [[ " $dirs " == *" $prev "* ]]; then
      COMPREPLY=($(compgen -d -- "$cur"))
    else
      COMPREPLY=()
    fi
  elif [[ $cur != -* && $arguments == files ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
  fi
}
complete -o filenames -F _orxlocal orxlocal
)";
  return out;
}

}  // namespace ORX::tool
