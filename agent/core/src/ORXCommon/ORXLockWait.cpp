#include "ORXCommon/ORXLockWait.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXUniqueFd.h"
#include "ORXCommon/internal/ORXLockTable.h"
#include "ORXCommon/internal/ORXSysCall.h"

namespace ORX {

namespace {

std::atomic<LockWaitObserver> g_observer{nullptr};
std::atomic<LockWaitStop> g_stop{nullptr};

// Tries without waiting after each pause of a polling wait (see lockFileWithin).
constexpr int kBurstTries = 256;

// The first line of the small file at `path` (a /proc entry), without its line end; false when
// it cannot be read.
bool readFirstLine(const std::string& path, std::string& line) {
  const UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return false;
  char buffer[512];
  const ssize_t n = retryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer - 1); });
  if (n <= 0) return false;
  line.assign(buffer, static_cast<size_t>(n));
  if (const size_t end = line.find('\n'); end != std::string::npos) line.resize(end);
  return true;
}

// The command of process `pid` (its comm) and whether it is stopped or traced; false when the
// process is gone.
bool processInfo(pid_t pid, std::string& command, bool& stopped) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string stat;
  if (!readFirstLine(dir + "/comm", command) || !readFirstLine(dir + "/stat", stat)) return false;
  // "1234 (name) T ...": the state follows the last ')', since a name may hold one.
  const size_t close = stat.rfind(')');
  stopped = close != std::string::npos && close + 2 < stat.size() &&
            (stat[close + 2] == 'T' || stat[close + 2] == 't');
  return true;
}

// Whether process `pid` has a descriptor of the file `id`: 1 yes, 0 no, -1 when its descriptors
// cannot be listed (another user's process).
int holdsDescriptorOf(pid_t pid, FileId id) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return -1;
  int found = 0;
  while (const struct dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st;
    if (::stat((dir + "/" + entry->d_name).c_str(), &st) == 0 && st.st_dev == id.dev &&
        st.st_ino == id.ino) {
      found = 1;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

int64_t monotonicNanos() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void LockBackoff::pauseUntil(int64_t deadline) {
  const int64_t left = deadline - monotonicNanos();
  const int64_t pause = std::min(m_pause, left);
  m_pause = std::min(m_pause * 2, kMaxPauseNanos);
  if (pause <= 0) return;
  struct timespec span {
    static_cast<time_t>(pause / 1'000'000'000), static_cast<long>(pause % 1'000'000'000)
  };
  // An interrupted pause is only shorter: the caller looks at the clock again.
  ::nanosleep(&span, nullptr);
}

std::string detail::describeLockHolderIn(const char* locksPath, FileId id, bool exclusive) {
  // The caller's own error message is what it is about to report: keep it.
  const std::string kept = getErrorMessage();
  struct Restore {
    const std::string& text;
    ~Restore() { setErrorMessage("%s", text.c_str()); }
  } restore{kept};
  pid_t holder = 0;
  if (fileLockHolderIn(locksPath, id, exclusive, &holder) != 0)
    return std::string("a process that cannot be named (") + getErrorMessage() + ")";
  if (holder == 0) return "no process: the lock is free now";
  if (holder < 0) return "a process of another PID namespace";
  const std::string number = std::to_string(holder);
  std::string command;
  bool stopped = false;
  const bool alive = processInfo(holder, command, stopped);
  // Named again after its command was read: a process id that was let go and reused in between
  // is never named as the holder.
  pid_t again = 0;
  if (fileLockHolderIn(locksPath, id, exclusive, &again) != 0) again = holder;
  // The kernel names the process that took the lock; a process that shares its open file (a
  // child it forked, a descriptor it passed on) keeps holding it after that one ended.
  if (!alive)
    return "process " + number + ", which has ended (the lock stays with a process that shares " +
           "its open file)";
  if (again != holder)
    return "process " + number + " (" + command + "), which let go of the lock while it was named";
  // Its id names a process without the file open: the taker closed it, or ended and its id
  // was reused, while a process it shared the open file with holds on.
  if (holdsDescriptorOf(holder, id) == 0)
    return "a process that shares the open file of process " + number + " (" + command +
           "), which itself no longer has the file open";
  const std::string state = stopped ? ", stopped" : "";
  if (holder == ::getpid()) return "this process (pid " + number + ", " + command + state + ")";
  return "process " + number + " (" + command + state + ")";
}

std::string describeLockHolder(FileId id, bool exclusive) {
  return detail::describeLockHolderIn("/proc/locks", id, exclusive);
}

void setLockWaitStop(LockWaitStop stop) {
  g_stop.store(stop, std::memory_order_release);
}

void setLockWaitObserver(LockWaitObserver observer) {
  g_observer.store(observer, std::memory_order_release);
}

std::string waitText(int64_t nanos) {
  char text[64];
  if (nanos >= 1'000'000'000 && nanos % 1'000'000'000 == 0)
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(nanos / 1'000'000'000));
  else if (nanos >= 1'000'000'000)
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(nanos) / 1e9);
  else
    std::snprintf(text, sizeof text, "%lld ms", static_cast<long long>(nanos / 1'000'000));
  return text;
}

int lockFileWithin(int fd, int operation, int64_t waitNanos, const std::string& path, FileId id,
                   int64_t startedAt) {
  int rc = lockFile(fd, operation | LOCK_NB);
  if (rc == 0) return 0;
  if (rc != EWOULDBLOCK) return setSystemError(rc, "flock", path.c_str());
  if (waitNanos <= 0) {
    setErrorMessage("lock '%s': held by another process", path.c_str());
    return EWOULDBLOCK;
  }
  const int64_t start = startedAt > 0 ? startedAt : monotonicNanos();
  const int64_t deadline = start + waitNanos;
  bool noticed = false;
  LockBackoff backoff;
  for (;;) {
    const int64_t now = monotonicNanos();
    if (now >= deadline) break;
    if (!noticed && now - start >= kLockWaitNoticeNanos) {
      noticed = true;
      if (LockWaitObserver observer = g_observer.load(std::memory_order_acquire))
        observer(path.c_str(), describeLockHolder(id, operation == LOCK_SH).c_str());
    }
    backoff.pauseUntil(noticed ? deadline : std::min(deadline, start + kLockWaitNoticeNanos));
    if (LockWaitStop stop = g_stop.load(std::memory_order_acquire); stop != nullptr && stop()) {
      setErrorMessage("lock '%s': held by %s; the wait was interrupted", path.c_str(),
                      describeLockHolder(id, operation == LOCK_SH).c_str());
      return ECANCELED;
    }
    // A burst of tries after each pause: flock keeps no queue of pollers, and a holder that
    // takes the lock again right after it let go (a writer in a loop) leaves gaps of a few
    // microseconds, which one try after a pause would almost never meet.
    for (int burst = 0; burst < kBurstTries; ++burst) {
      rc = lockFile(fd, operation | LOCK_NB);
      if (rc == 0) return 0;
      if (rc != EWOULDBLOCK) return setSystemError(rc, "flock", path.c_str());
    }
  }
  // A shared lock waits for exclusive holders only; an exclusive one for any holder.
  const std::string holder = describeLockHolder(id, operation == LOCK_SH);
  setErrorMessage("lock '%s': held by %s; gave up after %s", path.c_str(), holder.c_str(),
                  waitText(waitNanos).c_str());
  return ETIMEDOUT;
}

}  // namespace ORX
