#include "ORXCommon/internal/ORXLogTargets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#ifdef ORX_HAVE_SYSTEMD
#include <sys/uio.h>
// The record's own CODE_FILE, CODE_LINE and CODE_FUNC are among its fields; without this the
// header's macros would add a second set naming this file.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#endif

#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXUniqueFd.h"
#include "ORXCommon/internal/ORXSysCall.h"

namespace ORX::logtarget {
namespace {

// Writes all of `data` with as few write(2) calls as the kernel allows; one, for any line a log
// record makes, so lines of concurrent writers do not interleave. A failed write has nowhere to
// be reported.
void writeAll(int fd, const std::string& data) {
  (void)writeAllTo(fd, data.data(), data.size());
}

// Says once per process, and for each cause at most once, why records went to stderr.
void fallBack(std::atomic<bool>& said, const std::string& why) {
  if (!said.exchange(true)) {
    writeAll(STDERR_FILENO, "ORXLog: " + why + "; log records go to stderr\n");
  }
}

std::atomic<bool> g_saidFile{false};
std::atomic<bool> g_saidJournal{false};
std::atomic<bool> g_saidSyslog{false};

void writeFile(const LogRecord& record, const char* path) {
  std::string why;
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
  if (std::strlen(path) >= sizeof address.sun_path) return ENAMETOOLONG;
  std::strcpy(address.sun_path, path);
  int error = 0;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    if (retryOnEintr([&] {
          return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }) == 0)
      return 0;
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
    std::vector<iovec> iov(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      iov[i].iov_base = fields[i].data();
      iov[i].iov_len = fields[i].size();
    }
    const int rc = sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
    if (rc == 0) return;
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
  std::call_once(opened, [] { ::openlog(nullptr, LOG_PID, LOG_USER); });
  std::string text = formatLogText(record);
  ::syslog(syslogPriority(record.level), "%s %s %s:%d %s: %s", logLevelName(record.level).c_str(),
           record.module.c_str(), record.source.c_str(), record.line, record.function.c_str(),
           text.c_str());
}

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

namespace {

// Whether a folder on the log file's path can be trusted not to be changed by another user: it
// is root's or this user's, and group and others cannot write it, unless its sticky bit keeps
// them from renaming or removing what they do not own (/tmp).
bool trustedFolder(const struct stat& st, uid_t euid, const std::string& name, std::string& why) {
  if (st.st_uid != 0 && st.st_uid != euid) {
    why = formatString("the folder '%s' on its path is owned by user %u", name.c_str(),
                       static_cast<unsigned>(st.st_uid));
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    why = formatString("the folder '%s' on its path is writable by group or others (mode %04o)",
                       name.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    return false;
  }
  return true;
}

std::deque<std::string> componentsOf(const std::string& path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

UniqueFd openFolderPath(int at, const char* name) {
  return UniqueFd(retryOnEintr(
      [&] { return ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

// Opens the folder that holds the log file, one component at a time from "/" (or the working
// folder), checking each: a symbolic link is followed only when root or this user owns it (it
// then lies in a folder already found trusted), and every folder reached must be trusted.
// Returns the folder's descriptor and the file's name in it, or an empty descriptor with `why`
// set, the path named in it.
UniqueFd openLogFolder(const char* path, std::string& leaf, std::string& why) {
  const std::string text(path);
  auto refuse = [&](const std::string& reason) {
    why = formatString("the log file '%s' is refused: %s", path, reason.c_str());
    return UniqueFd();
  };
  std::deque<std::string> todo = componentsOf(text);
  if (todo.empty() || text.back() == '/' || todo.back() == "." || todo.back() == "..")
    return refuse("it names no file");
  leaf = todo.back();
  todo.pop_back();
  const uid_t euid = ::geteuid();
  std::string where = text[0] == '/' ? "/" : ".";
  UniqueFd folder = openFolderPath(AT_FDCWD, where.c_str());
  int links = 0;
  while (true) {
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0)
      return refuse(
          formatString("cannot open the folder '%s': %s", where.c_str(), std::strerror(errno)));
    if (!trustedFolder(st, euid, where, why)) return refuse(why);
    if (todo.empty()) return folder;
    const std::string name = todo.front();
    todo.pop_front();
    const std::string next = where == "/" ? "/" + name : where + "/" + name;
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return refuse(
          formatString("cannot open the folder '%s': %s", next.c_str(), std::strerror(errno)));
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0 && st.st_uid != euid)
        return refuse(formatString("the folder '%s' on its path is a symbolic link of user %u",
                                   next.c_str(), static_cast<unsigned>(st.st_uid)));
      if (++links > 40) return refuse("too many symbolic links on its path");
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(folder.get(), name.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size())
        return refuse(formatString("cannot read the symbolic link '%s'", next.c_str()));
      target.resize(static_cast<size_t>(n));
      std::deque<std::string> parts = componentsOf(target);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      if (target[0] == '/') {
        where = "/";
        folder = openFolderPath(AT_FDCWD, "/");
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode))
      return refuse(formatString("'%s' on its path is not a folder", next.c_str()));
    // Checked again on the folder opened, so a swap after the fstatat cannot slip through.
    folder = openFolderPath(folder.get(), name.c_str());
    where = next;
  }
}

}  // namespace

int openLogFile(const char* path, std::string& why) {
  std::string leaf;
  const UniqueFd folder = openLogFolder(path, leaf, why);
  if (!folder) return -1;
  UniqueFd fd(retryOnEintr([&] {
    return ::openat(folder.get(), leaf.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    0600);
  }));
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
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = formatString("the log file '%s' is not a regular file", path);
    return -1;
  }
  // Records are for this user's eyes: a file another user planted (and reads) is not appended
  // to, nor one that others may rewrite.
  if (st.st_uid != ::geteuid()) {
    why = formatString("the log file '%s' is owned by user %u, not by this user (%u)", path,
                       static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
    return -1;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = formatString("the log file '%s' is writable by group or others (mode %04o)", path,
                       static_cast<unsigned>(st.st_mode & 07777));
    return -1;
  }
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
  if (r.level != kLogNoLevel) fields.push_back("ORX_LEVEL=" + logLevelName(r.level));
  fields.push_back(std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name);
  fields.push_back("TID=" + std::to_string(r.tid));
  return fields;
}

void write(const LogRecord& record) {
  switch (fromEnvironment()) {
    case Target::file:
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
