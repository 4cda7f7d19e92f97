// Where the default sink writes a record: stderr, the file named by $ORX_LOG_FILE, the systemd
// journal or syslog(3), chosen by $ORX_LOG_TARGET. Internal to ORXCommon; the pieces are here
// so the tests can reach them.
#pragma once

#include <string>
#include <vector>

#include "ORXCommon/ORXLog.h"

namespace ORX::logtarget {

enum class Target { stderrStream, file, journal, syslog };

// $ORX_LOG_TARGET: "stderr", "file", "journal" or "syslog". Unset or empty: "file" when
// $ORX_LOG_FILE is set, else "stderr". An unknown name reads as "stderr".
Target fromEnvironment();

// The line written to stderr and to the log file, ending in one '\n':
//   "<UTC time> <pid> <tid> <level name> <module> <source>:<line> <function>: <text>"
// with the text of formatLogText().
std::string formatLine(const LogRecord& record);

// Opens `path` for appending one record: never through a symbolic link, 0600 when it makes the
// file, and only a regular file (a FIFO or device is refused without blocking on it) of this
// user that group and others cannot write. Every folder on the path must be root's or this
// user's and not writable by group or others (unless sticky); a symbolic link among them is
// followed only when root or this user owns it. Returns
// the descriptor, or -1 with the reason, in words an operator can act on, in `why`. Leaves the
// thread's error message alone: logging must not replace the failure being logged.
int openLogFile(const char* path, std::string& why);

// The journal fields of a record, each "NAME=value": MESSAGE, PRIORITY (syslog's scale),
// CODE_FILE, CODE_LINE, CODE_FUNC, ORX_MODULE, ORX_LEVEL (absent for a record without a level),
// SYSLOG_IDENTIFIER and TID.
std::vector<std::string> journalFields(const LogRecord& record);

// syslog(3)'s priority for a level: 0 crit, 1 err, 2 warning, 3 (and none) info, 4 and above debug.
int syslogPriority(int level);

// Where the systemd journal and syslog take records.
inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
inline constexpr const char* kSyslogSocket = "/dev/log";

// Whether a local socket at `socketPath` takes a connection; when not, `why` says so in one
// phrase naming `service` and the path ("the systemd journal is not listening (...)").
bool listening(const char* socketPath, const char* service, std::string& why);

// Write one record to the journal, or to syslog(3), when something listens at `socketPath`
// (the target's own socket, a parameter for the tests); otherwise to stderr, after one line
// per process and target that says why.
void writeJournal(const LogRecord& record, const char* socketPath);
void writeSyslog(const LogRecord& record, const char* socketPath);

// Writes `record` to the target the environment names, whatever its level. A target that
// cannot be used (a refused log file, no journal or syslog listening) sends the record to
// stderr, after one line per process that says why.
void write(const LogRecord& record);

}  // namespace ORX::logtarget
