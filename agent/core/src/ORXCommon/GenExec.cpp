#include "ORXCommon/GenExec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXThreads.h"
#include "ORXCommon/internal/ORXSysCall.h"

extern char** environ;

namespace ORX {
namespace {

// How long wait() lets the reader reach the end of the output once the child has ended. Only a
// program that leaves a background process holding the pipe makes this matter.
constexpr auto kDrainGrace = std::chrono::seconds(1);

// A pipe whose ends close at exec; 0, or the errno value of pipe2.
int makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  readEnd.reset(ends[0]);
  writeEnd.reset(ends[1]);
  return 0;
}

// The write ends of the runners' pipes. The reader learns that the program ended when the
// output pipe reports its end, and start() learns that exec succeeded when the error pipe
// does; neither comes while a copy of the write end lives. O_CLOEXEC covers exec only: a child
// that another thread of the application forks (a worker that never execs) would keep its copy
// for as long as it lives, and hold the runner up. So every write end is listed while it is
// open, and a fork handler closes the listed ends in every forked child but the ones a runner
// forks itself, which need them until exec.
constexpr int kWatchedEnds = 64;
std::mutex g_watchedMutex;         // held across fork() and while an end is made or closed
int g_watched[kWatchedEnds] = {};  // descriptor + 1; 0 for a free slot
thread_local bool t_runnerForking = false;

void watchedPrepare() {
  g_watchedMutex.lock();
}
void watchedParent() {
  g_watchedMutex.unlock();
}
void watchedChild() {
  // Async-signal-safe calls only: the child of a multi-threaded parent runs here.
  if (!t_runnerForking) {
    for (int& slot : g_watched) {
      if (slot != 0) ::close(slot - 1);
      slot = 0;
    }
  }
  g_watchedMutex.unlock();
}
const bool g_watchedHandlers =
    registerForkHandlers(watchedPrepare, watchedParent, watchedChild) == 0;

// The write end of a pipe, listed for the fork handler from its making to its closing.
class WatchedWriteEnd : private boost::noncopyable {
 public:
  WatchedWriteEnd() = default;
  ~WatchedWriteEnd() { reset(); }
  int get() const { return m_fd.get(); }
  void reset() {
    if (!m_fd) return;
    std::lock_guard guard(g_watchedMutex);
    for (int& slot : g_watched)
      if (slot == m_fd.get() + 1) slot = 0;
    m_fd.reset();
  }

  // A pipe whose ends close at exec, its write end listed in the same step for fork(); 0, or
  // the errno value of pipe2. A full list (more than kWatchedEnds runners starting at once)
  // leaves the end unlisted, as it was before there was a list.
  static int makePipe(UniqueFd& readEnd, WatchedWriteEnd& writeEnd) {
    std::lock_guard guard(g_watchedMutex);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    readEnd.reset(ends[0]);
    writeEnd.m_fd.reset(ends[1]);
    for (int& slot : g_watched) {
      if (slot == 0) {
        slot = ends[1] + 1;
        break;
      }
    }
    return 0;
  }

 private:
  UniqueFd m_fd;
};

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void writeByte(int fd) {
  char c = 1;
  retryOnEintr([&] { return ::write(fd, &c, 1); });
}

// The file execvp would run for `name`: the name itself when it holds a '/', else the first
// executable file of that name in $PATH. 0 with `path` set, or ENOENT/EACCES as execvp reports.
int findProgram(const std::string& name, std::string& path) {
  if (name.find('/') != std::string::npos) {
    path = name;
    return 0;
  }
  const char* env = std::getenv("PATH");
  const std::string dirs = env != nullptr ? env : "/bin:/usr/bin";
  int error = ENOENT;
  for (size_t begin = 0; begin <= dirs.size();) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(begin, end - begin);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      return 0;
    }
    if (errno == EACCES) error = EACCES;
    begin = end + 1;
  }
  return error;
}

// The child's side of forkWithDeathSignal, between fork and exec: async-signal-safe calls only.
[[noreturn]] void execChild(const char* path, char* const* argv, int outFd, bool mergeStderr,
                            int deathSignal, pid_t parent, int errorFd) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::setpgid(0, 0);
  int error = 0;
  if (::prctl(PR_SET_PDEATHSIG, deathSignal) != 0) error = errno;
  // The parent may have died before the request took effect; then nobody would send it.
  if (error == 0 && ::getppid() != parent) ::_exit(127);
  int in = error == 0 ? ::open("/dev/null", O_RDONLY) : -1;
  if (error == 0 && in < 0) error = errno;
  if (error == 0 && ::dup2(in, STDIN_FILENO) < 0) error = errno;
  if (in > STDERR_FILENO) ::close(in);
  // dup2 onto itself keeps FD_CLOEXEC; the output must survive exec whatever its number.
  for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
    if (error != 0 || (target == STDERR_FILENO && !mergeStderr)) continue;
    if (outFd == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) error = errno;
    } else if (::dup2(outFd, target) < 0) {
      error = errno;
    }
  }
  if (error == 0) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, environ);
    error = errno;
  }
  retryOnEintr([&] { return ::write(errorFd, &error, sizeof error); });
  ::_exit(127);
}

// Starts `path` with `argv` in a process group of its own, with `deathSignal` asked for. 0 with
// *pid set, or the errno value of the step that failed (exec's included).
int forkWithDeathSignal(const std::string& path, char* const* argv, int outFd, bool mergeStderr,
                        int deathSignal, pid_t* pid) {
  UniqueFd errorRead;
  WatchedWriteEnd errorWrite;
  if (int rc = WatchedWriteEnd::makePipe(errorRead, errorWrite); rc != 0) return rc;
  const pid_t parent = ::getpid();
  t_runnerForking = true;
  const pid_t child = ::fork();
  const int forkError = errno;
  t_runnerForking = false;
  if (child < 0) return forkError;
  if (child == 0)
    execChild(path.c_str(), argv, outFd, mergeStderr, deathSignal, parent, errorWrite.get());
  errorWrite.reset();
  // Also set here, so the group exists before start() returns and kill() can reach it.
  ::setpgid(child, child);
  // The pipe closes at exec (O_CLOEXEC) or carries the errno value of the step that failed.
  int error = 0;
  const ssize_t n = retryOnEintr([&] { return ::read(errorRead.get(), &error, sizeof error); });
  errorRead.reset();
  if (n == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    retryOnEintr([&] { return ::waitpid(child, &status, 0); });
    return error;
  }
  *pid = child;
  return 0;
}

}  // namespace

GenExec::GenExec() = default;

GenExec::~GenExec() {
  {
    ORXMutexLock lock(m_mutex);
    if (!m_reaped) {
      const pid_t pid = m_pid;
      if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
      int status = 0;
      retryOnEintr([&] { return ::waitpid(pid, &status, 0); });
      m_reaped = true;
    }
  }
  finishReader(false);
}

void GenExec::startCallback(const Callback& callback) {
  ORXMutexLock lock(m_callbackMutex);
  m_callback = callback;
}

void GenExec::stopCallback() {
  ORXMutexLock lock(m_callbackMutex);
  m_callback = Callback();
  if (std::this_thread::get_id() == m_readerId) return;
  while (m_inCall) m_callbackIdle.wait(m_callbackMutex);
}

void GenExec::deliver(const char* text) {
  ORXMutexLock lock(m_callbackMutex);
  if (!m_callback) return;
  Callback callback = m_callback;
  m_inCall = true;
  lock.unlock();
  try {
    callback(text);
  } catch (...) {
    // The callback's result is not examined; an exception must not end the reader thread.
  }
  lock.lock();
  m_inCall = false;
  m_callbackIdle.notifyAll();
}

void GenExec::readerMain(UniqueFd readFd, int stopFd) {
  {
    ORXMutexLock lock(m_callbackMutex);
    m_readerId = std::this_thread::get_id();
  }
  std::string line;
  std::vector<char> buffer(kReadChunk);
  auto consume = [&](const char* data, size_t size) {
    while (size > 0) {
      const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
      size_t take = newline != nullptr ? static_cast<size_t>(newline - data) : size;
      size_t room = kMaxLineLength - line.size();
      if (take > room) {
        // A line longer than the limit goes out in pieces of kMaxLineLength bytes; one of
        // exactly the limit still waits for its '\n' and goes out whole.
        line.append(data, room);
        deliver(line.c_str());
        line.clear();
        data += room;
        size -= room;
        continue;
      }
      line.append(data, take);
      data += take;
      size -= take;
      if (newline != nullptr) {
        deliver(line.c_str());
        line.clear();
        ++data;
        --size;
      }
    }
  };
  // Reads what is there; false at the end of the output or on a read error.
  auto readOnce = [&]() -> bool {
    const ssize_t n =
        retryOnEintr([&] { return ::read(readFd.get(), buffer.data(), buffer.size()); });
    if (n > 0) {
      consume(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    return n < 0 && errno == EAGAIN;
  };

  pollfd fds[2] = {{readFd.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
  bool open = true;
  while (open) {
    if (retryOnEintr([&] { return ::poll(fds, 2, -1); }) < 0) break;
    // The stop request comes first: a writer left behind may keep the pipe readable forever.
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // Asked to stop: take what is in the pipe now (not what such a writer adds), then end.
      int pending = 0;
      if (::ioctl(readFd.get(), FIONREAD, &pending) != 0) pending = 0;
      ::fcntl(readFd.get(), F_SETFL, ::fcntl(readFd.get(), F_GETFL) | O_NONBLOCK);
      size_t left = pending > 0 ? static_cast<size_t>(pending) : 0;
      while (left > 0) {
        const ssize_t n = retryOnEintr(
            [&] { return ::read(readFd.get(), buffer.data(), std::min(left, buffer.size())); });
        if (n <= 0) break;
        consume(buffer.data(), static_cast<size_t>(n));
        left -= static_cast<size_t>(n);
      }
      break;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) open = readOnce();
  }
  if (!line.empty()) deliver(line.c_str());
  readFd.reset();

  ORXMutexLock lock(m_callbackMutex);
  m_readerDone = true;
  m_readerId = std::thread::id();
  m_callbackIdle.notifyAll();
}

void GenExec::finishReader(bool drainGrace) {
  if (!m_reader.joinable()) return;
  if (drainGrace) {
    ORXMutexLock lock(m_callbackMutex);
    const auto deadline = std::chrono::steady_clock::now() + kDrainGrace;
    while (!m_readerDone && m_callbackIdle.waitUntil(m_callbackMutex, deadline)) {
    }
  }
  // The reader never closes its end of the stop pipe, so this write cannot raise SIGPIPE.
  writeByte(m_stopWrite.get());
  m_reader.join();
  m_stopWrite.reset();
  m_stopRead.reset();
}

int GenExec::start(const std::vector<std::string>& argv, bool mergeStderr) {
  if (argv.empty() || argv[0].empty()) {
    setErrorMessage("no program to start");
    return EINVAL;
  }
  {
    ORXMutexLock lock(m_mutex);
    if (!m_reaped) {
      setErrorMessage("program '%s' cannot start: an earlier child is still running",
                      argv[0].c_str());
      return EBUSY;
    }
  }
  finishReader(false);

  UniqueFd outRead, stopRead, stopWrite;
  WatchedWriteEnd outWrite;
  if (int rc = WatchedWriteEnd::makePipe(outRead, outWrite); rc != 0)
    return setSystemError(rc, "create output pipe");
  if (int rc = makePipe(stopRead, stopWrite); rc != 0)
    return setSystemError(rc, "create output pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These can fail for want of memory; a child started without them would write elsewhere.
  int setup = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (setup == 0) setup = posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  if (setup == 0 && mergeStderr)
    setup = posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = setup;
  if (rc == 0 && m_deathSignal != 0) {
    // The program is looked up here, before fork: the child may only make async-signal-safe calls.
    std::string path;
    rc = findProgram(argv[0], path);
    if (rc == 0)
      rc = forkWithDeathSignal(path, args.data(), outWrite.get(), mergeStderr, m_deathSignal, &pid);
  } else if (rc == 0) {
    // glibc reports a failed exec from posix_spawnp itself, so a program that cannot start is
    // an error here and never a child that silently exits.
    rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  outWrite.reset();
  if (rc != 0) return setSystemError(rc, "start program", argv[0].c_str());

  {
    ORXMutexLock lock(m_mutex);
    m_pid = pid;
    m_reaped = false;
    m_exitCode = 0;
    m_status = 0;
  }
  {
    ORXMutexLock lock(m_callbackMutex);
    m_readerDone = false;
  }
  m_stopRead = std::move(stopRead);
  m_stopWrite = std::move(stopWrite);
  m_reader = std::thread(&GenExec::readerMain, this, std::move(outRead), m_stopRead.get());
  return 0;
}

int GenExec::wait(int* exitCode, int timeoutMs) {
  pid_t pid;
  {
    ORXMutexLock lock(m_mutex);
    if (m_pid < 0) {
      setErrorMessage("no program was started");
      return ECHILD;
    }
    pid = m_pid;
  }
  bool reaped;
  {
    ORXMutexLock lock(m_mutex);
    reaped = m_reaped;
  }
  if (!reaped) {
    // Wait without reaping, so kill() never signals a reused pid: the pid stays ours until the
    // reap below, done under m_mutex.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto pause = std::chrono::milliseconds(1);
    while (true) {
      siginfo_t info{};
      int flags = WEXITED | WNOWAIT | (timeoutMs >= 0 ? WNOHANG : 0);
      if (retryOnEintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, flags); }) != 0)
        return setSystemError(errno, "wait for program");
      if (info.si_pid == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        setErrorMessage("program still running after %d ms", timeoutMs);
        return ETIMEDOUT;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
    ORXMutexLock lock(m_mutex);
    int status = 0;
    if (retryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0)
      return setSystemError(errno, "reap program");
    m_reaped = true;
    m_status = status;
    m_exitCode = exitCodeOf(status);
  }
  finishReader(true);
  ORXMutexLock lock(m_mutex);
  if (exitCode != nullptr) *exitCode = m_exitCode;
  return 0;
}

int GenExec::kill(int signal) {
  ORXMutexLock lock(m_mutex);
  if (m_reaped) {
    setErrorMessage("no program is running");
    return ESRCH;
  }
  // The child leads its own group unless it left it; then it is signalled alone.
  if (::kill(-m_pid, signal) != 0 && ::kill(m_pid, signal) != 0)
    return setSystemError(errno, "signal program");
  return 0;
}

int GenExec::run(const std::vector<std::string>& argv, int* exitCode, bool mergeStderr) {
  if (int rc = start(argv, mergeStderr); rc != 0) return rc;
  return wait(exitCode);
}

void GenExec::setParentDeathSignal(int signal) {
  m_deathSignal = signal;
}

bool GenExec::endedBySignal(int* signal) const {
  ORXMutexLock lock(m_mutex);
  if (!WIFSIGNALED(m_status)) return false;
  if (signal != nullptr) *signal = WTERMSIG(m_status);
  return true;
}

bool GenExec::isRunning() const {
  ORXMutexLock lock(m_mutex);
  return !m_reaped;
}

pid_t GenExec::pid() const {
  ORXMutexLock lock(m_mutex);
  return m_pid;
}

}  // namespace ORX
