/*
 * Carries one log record to the target the environment names: stderr, a file, the systemd journal
 * or syslog. write() chooses the target anew for each record, and the file, journal and syslog
 * writers first check that theirs can be used. If it cannot, fallBack() states the reason once and
 * the record goes to stderr instead. Stderr and file share the line built by formatLine(), while
 * the journal gets separate fields and syslog a line without time or thread id. The message text
 * passes through formatLogText() on every route.
 */
#include "ORXCommon/ORXLogTargets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#ifdef ORX_HAVE_SYSTEMD
#include <sys/uio.h>
// The record's own CODE_FILE, CODE_LINE and CODE_FUNC are among its fields; without this the
// header's macros would add a second set naming this file.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#endif

#include "ORXCommon/ORXUniqueFd.h"

namespace ORX::logtarget {
namespace {

// Writes all of `data` with as few write(2) calls as the kernel allows; one, for any line a log
// record makes, so lines of concurrent writers do not interleave.
void writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  // A short write moves on by what was taken: if 60 of 100 bytes went out, the next call starts at
  // byte 60 with 40 left. An error other than EINTR ends the attempt, and the caller is not told.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Says once per process, and for each cause at most once, why records went to stderr.
void fallBack(std::atomic<bool>& said, const std::string& why) {
  // exchange() returns the old value, so of several threads failing together exactly one sees
  // false and writes the note.
  if (!said.exchange(true)) {
    writeAll(STDERR_FILENO, "ORXLog: " + why + "; log records go to stderr\n");
  }
}

// One flag for each target, so a note about the file does not silence a later one about syslog. A
// second, different reason for the same target is not reported.
std::atomic<bool> g_saidFile{false};
std::atomic<bool> g_saidJournal{false};
std::atomic<bool> g_saidSyslog{false};

void writeFile(const LogRecord& record, const char* path) {
  std::string why;
  // Opened and closed for each record, so after the file is renamed or removed the next record
  // creates a new one at `path`.
  const UniqueFd fd(openLogFile(path, why));
  if (!fd) {
    fallBack(g_saidFile, why);
    writeAll(STDERR_FILENO, formatLine(record));
    return;
  }
  writeAll(fd.get(), formatLine(record));
}

// Whether a datagram (or, failing that, stream) socket at `path` takes a connection: 0, or the
// errno value of the failed connect.
int connectError(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating null must fit as well, hence >=; the strcpy below relies on this check.
  if (std::strlen(path) >= sizeof address.sun_path) return ENAMETOOLONG;
  std::strcpy(address.sun_path, path);
  int error = 0;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    // A socket's type is fixed when it is made, so each try needs a new one. The connection is
    // only a probe and closes with `fd`.
    const UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    error = errno;
    if (error != EPROTOTYPE) break;  // a socket of the other type answers EPROTOTYPE
  }
  return error;
}

}  // namespace

bool listening(const char* socketPath, const char* service, std::string& why) {
  const int error = connectError(socketPath);
  if (error == 0) return true;
  why = formatString("%s is not listening (%s: %s)", service, socketPath, std::strerror(error));
  return false;
}

void writeJournal(const LogRecord& record, const char* socketPath) {
#ifdef ORX_HAVE_SYSTEMD
  // libsystemd reports success when the journal's socket is missing, and the record is lost:
  // the socket is tried first.
  std::string why;
  if (listening(socketPath, "the systemd journal", why)) {
    std::vector<std::string> fields = journalFields(record);
    // The entries point into the strings of `fields`, which must stay alive and unchanged until
    // sd_journal_sendv() returns.
    std::vector<iovec> iov(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      iov[i].iov_base = fields[i].data();
      iov[i].iov_len = fields[i].size();
    }
    const int rc = sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
    if (rc == 0) return;
    // sd_journal_sendv() returns a negative errno value and does not report through errno, hence
    // the sign change.
    why = formatString("cannot write to the systemd journal: %s", std::strerror(-rc));
  }
  fallBack(g_saidJournal, why);
#else
  (void)socketPath;
  fallBack(g_saidJournal, "this build has no systemd journal support (libsystemd)");
#endif
  writeAll(STDERR_FILENO, formatLine(record));
}

void writeSyslog(const LogRecord& record, const char* socketPath) {
  // syslog(3) drops a record silently when nothing listens at /dev/log.
  if (std::string why; !listening(socketPath, "syslog", why)) {
    fallBack(g_saidSyslog, why);
    writeAll(STDERR_FILENO, formatLine(record));
    return;
  }
  static std::once_flag opened;
  // openlog() sets state for the whole process, so it runs once even when threads log their first
  // records together. With a null identifier the C library uses the program's name.
  std::call_once(opened, [] { ::openlog(nullptr, LOG_PID, LOG_USER); });
  std::string text = formatLogText(record);
  ::syslog(syslogPriority(record.level), "%s %s %s:%d %s: %s", logLevelName(record.level).c_str(),
           record.module.c_str(), record.source.c_str(), record.line, record.function.c_str(),
           text.c_str());
}

// Names are compared exactly: "Journal" or an unknown name means stderr, even when $ORX_LOG_FILE
// is set. That variable selects the file by itself only while $ORX_LOG_TARGET is unset or empty.
Target fromEnvironment() {
  const char* name = std::getenv("ORX_LOG_TARGET");
  if (name == nullptr || *name == '\0') {
    const char* path = std::getenv("ORX_LOG_FILE");
    return (path != nullptr && *path != '\0') ? Target::file : Target::stderrStream;
  }
  if (std::strcmp(name, "file") == 0) return Target::file;
  if (std::strcmp(name, "journal") == 0) return Target::journal;
  if (std::strcmp(name, "syslog") == 0) return Target::syslog;
  return Target::stderrStream;
}

// The time is UTC with milliseconds: a record made 1500 ms after the epoch starts with
// "1970-01-01T00:00:01.500Z". The only line end formatLine() adds is the final one, so the result
// can go out in one write.
std::string formatLine(const LogRecord& r) {
  std::time_t secs = std::chrono::system_clock::to_time_t(r.time);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()) % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  return formatString("%s.%03dZ %d %d %s %s %s:%d %s: %s\n", stamp,
                      static_cast<int>(millis.count()), static_cast<int>(r.pid),
                      static_cast<int>(r.tid), logLevelName(r.level).c_str(), r.module.c_str(),
                      r.source.c_str(), r.line, r.function.c_str(), formatLogText(r).c_str());
}

// O_NONBLOCK makes a FIFO without a reader fail with ENXIO, where a plain open would block the
// logging thread. O_APPEND places each write at the current end, so several processes can share
// the file. Mode 0600 matters only when the file is created here.
int openLogFile(const char* path, std::string& why) {
  UniqueFd fd;
  do {
    fd.reset(::open(path,
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    0600));
  } while (!fd && errno == EINTR);
  if (!fd) {
    int e = errno;
    if (e == ELOOP) {
      why = formatString("the log file '%s' is a symbolic link, which is not followed", path);
    } else if (e == ENXIO) {  // a FIFO without a reader, or a device
      why = formatString("the log file '%s' is not a regular file", path);
    } else {
      why = formatString("cannot open the log file '%s': %s", path, std::strerror(e));
    }
    return -1;
  }
  struct stat st {};
  // A FIFO that has a reader, or a device, can open without error, so the type is checked too.
  // Checking the descriptor and not the path means the file examined is the one written.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = formatString("the log file '%s' is not a regular file", path);
    return -1;
  }
  // The caller now owns the descriptor; on the failing returns `fd` closes it.
  return fd.release();
}

int syslogPriority(int level) {
  switch (level) {
    case 0:
      return LOG_CRIT;
    case 1:
      return LOG_ERR;
    case 2:
      return LOG_WARNING;
    case 3:
    case kLogNoLevel:
      return LOG_INFO;
    default:
      // Levels above 4 count as debug, negative ones other than kLogNoLevel as info: 9 gives
      // LOG_DEBUG, -7 gives LOG_INFO.
      return level >= 4 ? LOG_DEBUG : LOG_INFO;
  }
}

std::vector<std::string> journalFields(const LogRecord& r) {
  std::vector<std::string> fields;
  fields.push_back("MESSAGE=" + formatLogText(r));
  fields.push_back("PRIORITY=" + std::to_string(syslogPriority(r.level)));
  fields.push_back("CODE_FILE=" + r.source);
  fields.push_back("CODE_LINE=" + std::to_string(r.line));
  fields.push_back("CODE_FUNC=" + r.function);
  fields.push_back("ORX_MODULE=" + r.module);
  // PRIORITY merges levels that this field keeps apart: 4 and 9 are both LOG_DEBUG, but read
  // "trace" and "9" here. Level 3 and no level share LOG_INFO, and only level 3 has the field.
  if (r.level != kLogNoLevel) fields.push_back("ORX_LEVEL=" + logLevelName(r.level));
  fields.push_back(std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name);
  fields.push_back("TID=" + std::to_string(r.tid));
  return fields;
}

void write(const LogRecord& record) {
  switch (fromEnvironment()) {
    case Target::file:
      // $ORX_LOG_TARGET can say "file" while no path is set; the record then goes to stderr below,
      // without a note from fallBack().
      if (const char* path = std::getenv("ORX_LOG_FILE"); path != nullptr && *path != '\0') {
        writeFile(record, path);
        return;
      }
      break;
    case Target::journal:
      writeJournal(record, kJournalSocket);
      return;
    case Target::syslog:
      writeSyslog(record, kSyslogSocket);
      return;
    case Target::stderrStream:
      break;
  }
  writeAll(STDERR_FILENO, formatLine(record));
}

}  // namespace ORX::logtarget
