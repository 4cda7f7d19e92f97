/*
 * Gives tests captured logs, throwaway folders and helper processes whose timing and identity they
 * can control. A child role travels through spawnChild, which runs this same binary again with the
 * role in its arguments; runChildIfAsked in the new process then finds the function that
 * registerChild stored, so registration has to happen before main asks for it. Other helpers fork
 * without exec where the child needs just a few system calls. Exit statuses are folded into one
 * number, with death by signal mapped above 128. Timed waits measure against a steady clock
 * deadline, so a change of the system time does not stretch or cut them.
 */
#include "support/ORXTestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>

#include "ORXCommon/internal/ORXSysCall.h"

extern char** environ;

namespace ORX::test {

// The sink holds `this`, so the object must stay at one address while installed. Records are
// stored here and not passed on to the previous sink; nested captures must therefore end in
// reverse order, or an outer one would be put back after its death.
LogCapture::LogCapture() {
  m_previous = setLogSink([this](const LogRecord& r) {
    std::lock_guard lock(m_mutex);
    m_records.push_back(r);
  });
}

LogCapture::~LogCapture() {
  setLogSink(std::move(m_previous));
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(m_mutex);
  return m_records;
}

// Filters the copy that records() returns, so the lock is not held during the loop. Taking m_mutex
// here as well would deadlock, as it is not recursive.
std::vector<LogRecord> LogCapture::at(const std::string& source, int line) const {
  std::vector<LogRecord> out;
  for (const LogRecord& r : records())
    if (r.source == source && r.line == line) out.push_back(r);
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(m_mutex);
  m_records.clear();
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X characters in place, so it needs this writable string, and m_path
  // is taken from it afterwards. An empty TMPDIR counts as unset.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/orxtest.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through `ec` instead of throwing, which would
  // end the process from a destructor.
  std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name) {
  const char* old = std::getenv(name);
  // Kept apart from the value because a variable set to "" must come back as empty, not as unset.
  // The old text is copied before setenv, which may invalidate the pointer from getenv.
  m_had = old != nullptr;
  if (m_had) m_old = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (m_had) {
    ::setenv(m_name.c_str(), m_old.c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

namespace {
// A function-local static is built on first use. Roles register from static initializers in other
// sources, whose order relative to this one is unspecified, so a plain global might not exist yet.
std::map<std::string, ChildMain>& children() {
  static std::map<std::string, ChildMain> table;
  return table;
}

// Starts argv[0] as a path, with no PATH search, in the current environment. `args` borrows the
// strings of `argv`, which must not be empty. A negative descriptor leaves that stream inherited;
// dup2 clears close-on-exec on the copy, so descriptors opened with O_CLOEXEC reach the child just
// as its stdout or stderr.
pid_t spawn(const std::vector<std::string>& argv, int stdoutFd, int stderrFd = -1) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0] + " failed");
  return pid;
}
}  // namespace

// The constant result lets a static variable's initializer make the call. A second registration of
// the same role replaces the first.
bool registerChild(const char* role, ChildMain main) {
  children()[role] = main;
  return true;
}

// Used by ORXTestMain: runs the child role named in argv, or returns -1 when argv names none.
int runChildIfAsked(int argc, char** argv) {
  // For `bin --orx-child role a b` the role function receives {a, b}. An unknown role gives 127
  // rather than -1, so a misspelt name ends the child instead of running the whole test suite in
  // it.
  if (argc < 3 || std::string(argv[1]) != "--orx-child") return -1;
  auto it = children().find(argv[2]);
  if (it == children().end()) return 127;
  std::vector<std::string> args(argv + 3, argv + argc);
  return it->second(args);
}

// Rereads the whole file each round. A missing file reads as empty, so it is simply waited for,
// and the text is looked for before the deadline is checked: even a timeout of 0 gets one look.
bool waitForFileText(const std::string& path, const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool waitForFile(const std::string& path, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

bool processEnded(pid_t pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  // The process name sits in parentheses and may itself contain ')' or spaces, so the last ')' is
  // the one before the state: `7 (a) b) Z 1` matches at ") Z". With no stat file the line stays
  // empty and the process counts as gone.
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

int mountPrivateTmpfs(const std::string& dir, const char* options) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return kSkipChild;
  // Mounts made from here on stay in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSkipChild;
  if (::mount("orx-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0)
    return kSkipChild;
  return 0;
}

int remountReadOnly(const std::string& dir, const char* options) {
  // A remount sets the flags anew, so MS_NOSUID and MS_NODEV are repeated to keep them.
  if (::mount("orx-test", dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
              options) != 0)
    return kSkipChild;
  return 0;
}

bool canActAsOtherUser() {
  return ::geteuid() == 0;
}

bool becomeUser(uid_t uid) {
  const gid_t group = static_cast<gid_t>(uid);
  // Order matters: groups and gid change while the process is still root, since after setresuid it
  // may no longer change them. Setting the real, effective and saved ids together leaves no way
  // back.
  return ::setgroups(1, &group) == 0 && ::setresgid(group, group, group) == 0 &&
         ::setresuid(uid, uid, uid) == 0 && ::geteuid() == uid;
}

// The child leaves by _exit, so it neither runs the parent's exit handlers nor flushes copied
// stdio buffers a second time. Just the low 8 bits of the result of `body` survive: 256 would come
// back as 0. A failed fork gives -1.
int asOtherUser(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!becomeUser(kOtherUid)) ::_exit(126);
    ::umask(0);
    ::_exit(body());
  }
  return waitChild(pid);
}

int makeFolder(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
}

int makeFile(const std::string& path, const char* text, mode_t mode) {
  // O_EXCL makes an existing name, even a symlink, fail with EEXIST. The umask still applies to
  // `mode`; asOtherUser clears it beforehand.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  const size_t size = std::strlen(text);
  // A short write sets no errno, so every incomplete write is reported as EIO.
  const bool written = ::write(fd, text, size) == static_cast<ssize_t>(size);
  ::close(fd);
  return written ? 0 : EIO;
}

std::string selfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

pid_t spawnChild(const std::string& role, const std::vector<std::string>& args,
                 const std::string& stdoutPath) {
  std::vector<std::string> argv{selfPath(), "--orx-child", role};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawnProgram(argv, stdoutPath);
}

pid_t spawnProgram(const std::vector<std::string>& argv, const std::string& stdoutPath) {
  int fd = -1;
  if (!stdoutPath.empty()) {
    fd = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + stdoutPath);
  }
  pid_t pid = spawn(argv, fd);
  // The child has its own duplicate on stdout, so the parent's copy can go at once.
  if (fd >= 0) ::close(fd);
  return pid;
}

StoppedFolderLockHolder::StoppedFolderLockHolder(const std::string& path) {
  pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The lock is taken before the stop, so seeing the child stopped proves that it holds the
    // lock. flock blocks while another holder exists, and the constructor waits along with it.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    ::raise(SIGSTOP);
    // If something continues the process, it sleeps here and keeps the lock until killed.
    for (;;) ::pause();
  }
  int status = 0;
  retryOnEintr([&] { return ::waitpid(pid, &status, WUNTRACED); });
  if (WIFSTOPPED(status)) {
    m_pid = pid;
    return;
  }
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    ::kill(pid, SIGKILL);
    waitChild(pid);
  }
}

void StoppedFolderLockHolder::release() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  waitChild(m_pid);
  // Once reaped, the pid may be reused; clearing it makes a second release() do nothing instead of
  // killing a stranger.
  m_pid = -1;
}

int waitChild(pid_t pid) {
  int status = 0;
  if (retryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137, which looks the same as a child that exited with 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int waitChildFor(pid_t pid, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. Asking before the deadline check means a child that
    // has already ended gives its real result, even when time is up.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno != EINTR) return -1;
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      waitChild(pid);
      return kTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int runProgram(const std::vector<std::string>& argv, std::string* out, std::string* err,
               int timeoutMs) {
  int outPipe[2], errPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]), errRead, errWrite;
  if (err != nullptr) {
    if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    errRead.reset(errPipe[0]);
    errWrite.reset(errPipe[1]);
  }
  const pid_t pid = spawn(argv, outWrite.get(), errWrite.get());
  // The parent must drop its write ends: while one stays open here, the reads below never reach
  // end of file. A descendant that inherits the pipe has the same effect, and the loop then lasts
  // until the deadline.
  outWrite.reset();
  errWrite.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  struct Stream {
    UniqueFd* fd;
    std::string* text;
  } streams[] = {{&outRead, out}, {&errRead, err}};
  char buffer[4096];
  for (;;) {
    pollfd fds[2];
    int n = 0;
    // Both pipes are polled together, since draining one first could leave the child blocked on
    // the other when it fills. A finished stream has its descriptor reset and drops out here.
    for (const Stream& s : streams)
      if (s.fd->get() >= 0) fds[n++] = {s.fd->get(), POLLIN, 0};
    if (n == 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      waitChild(pid);
      return kTimedOut;
    }
    const int ready = ::poll(fds, n, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      for (Stream& s : streams) {
        if (s.fd->get() != fds[i].fd) continue;
        // Output is read even when the caller passed no string, so that a full pipe cannot stall
        // the child.
        const ssize_t got = retryOnEintr([&] { return ::read(fds[i].fd, buffer, sizeof buffer); });
        if (got <= 0) {
          s.fd->reset();
        } else if (s.text != nullptr) {
          s.text->append(buffer, static_cast<size_t>(got));
        }
      }
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Closed pipes do not mean the child has exited, so the rest of the same time budget goes to
  // waiting for it, with at least 1 ms.
  return waitChildFor(pid, std::max<int>(1, static_cast<int>(left.count())));
}

StartGate::StartGate(const std::string& path) : m_path(path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path + " failed");
  // Read and write: the open does not wait for a reader, and the gate stays shut until release.
  m_writer.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (m_writer.get() < 0) throw std::runtime_error("cannot open " + path);
}

StartGate::~StartGate() {
  release();
  ::unlink(m_path.c_str());
}

bool waitAtGate(const std::string& path, const std::string& readyPath, int timeoutMs) {
  // The test holds a writer, so this open does not block; EOF (POLLHUP) comes when it closes.
  // Ready is said only once the reader is open: a reader that opens after the release would
  // never see the writer go.
  UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (reader.get() < 0) return false;
  writeFile(readyPath, "ready");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{reader.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) {
      char c;
      const ssize_t got = ::read(reader.get(), &c, 1);
      // Zero bytes means the last writer closed: the gate is open. Any byte actually read is
      // ignored, and EAGAIN or EINTR just polls again with the time left.
      if (got == 0) return true;
      if (got < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
  }
}

void writeFile(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is written out on return.
  // The file exists before its text does, so a reader that needs the content should use
  // waitForFileText, not waitForFile.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

long envNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The whole text must be consumed: "12" gives 12, while "12x" stops at the x and gives the
  // fallback.
  return *end == 0 ? value : fallback;
}

}  // namespace ORX::test
