// The environment variables of the library and the tool, as the man page lists them. A
// variable that code starts to read is added here, and one it stops reading is removed.
#include "Commands.h"

namespace ORX::tool {

std::span<const EnvironmentVariable> environmentVariables() {
  static const EnvironmentVariable kVariables[] = {
      {"ORX_AGENT_DIR",
       "The agent folder, made 0700 on first use. The default SID cache file, "
       "tekagent.sid.cache, is in it.",
       "/var/lib/tekagent/ for root, else ${XDG_STATE_HOME:-$HOME/.local/state}/tekagent/"},
      {"ORX_PLUGINS_DIR",
       "The plug-ins folder; voc reads <folder>/D/D.voc for each folder D in it.",
       "<agent folder>plugins"},
      {"ORX_UPLOADS_DIR", "The uploads folder; performance caches live in perfdata/ inside it.",
       "<agent folder>uploads"},
      {"ORX_EVENT_DIR",
       "The folder of named events, one per task (0700, owned by the user); a folder that is a "
       "link, another user's or writable by others is refused.",
       "/run/tekagent-events for root; else $XDG_RUNTIME_DIR/tekagent-events when "
       "XDG_RUNTIME_DIR is set, else a private folder of the user's own"},
      {"ORX_LOG_TARGET",
       "Where log records go: stderr, file (ORX_LOG_FILE), journal (the systemd journal) or "
       "syslog.",
       "file when ORX_LOG_FILE is set, else stderr"},
      {"ORX_LOG_FILE",
       "Append log lines to this regular file (never through a symbolic link; made 0600).", ""},
      {"ORX_LOG_LEVEL",
       "The highest level written: 1 error, 2 warning, 3 info, 4 trace; records without a level "
       "always pass.",
       "3"},
      {"ORX_SID_LOCK_WAIT",
       "How long, in seconds (a fraction allowed, at most 86400), a SID cache writer, opening or "
       "sid command waits for the file's lock before it fails naming the holder; --wait sets it "
       "for one command.",
       "10"},
      {"ORX_SID_LOOKUP_WAIT_MS",
       "How long, in milliseconds (1 to 60000), a SID cache look-up waits for a writer inside a "
       "change before it answers as when the record is absent.",
       "500"},
      {"ORX_PERF_READER_WAIT_MS",
       "How long, in milliseconds, a performance cache reader waits while a writer keeps "
       "readers out; 0 tries once.",
       "2000"},
  };
  return kVariables;
}

}  // namespace ORX::tool
