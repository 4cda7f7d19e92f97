#include "support/ORXTestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ORX::test {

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
  std::string templ = std::string(base && *base ? base : "/tmp") + "/orxtest.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name) {
  const char* old = std::getenv(name);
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
std::map<std::string, ChildMain>& children() {
  static std::map<std::string, ChildMain> table;
  return table;
}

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

bool registerChild(const char* role, ChildMain main) {
  children()[role] = main;
  return true;
}

// Used by ORXTestMain: runs the child role named in argv, or returns -1 when argv names none.
int runChildIfAsked(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "--orx-child") return -1;
  auto it = children().find(argv[2]);
  if (it == children().end()) return 127;
  std::vector<std::string> args(argv + 3, argv + argc);
  return it->second(args);
}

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

bool processEnded(pid_t pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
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
  if (fd >= 0) ::close(fd);
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {
// Runs argv with stdout on a pipe read into *out (when given) and stderr on `stderrFd` (-1: the
// caller's); its exit code.
int runCollecting(const std::vector<std::string>& argv, std::string* out, int stderrFd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, fds[1], stderrFd);
  ::close(fds[1]);
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out) out->append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  return waitChild(pid);
}
}  // namespace

int runProgram(const std::vector<std::string>& argv, std::string* out) {
  return runCollecting(argv, out, -1);
}

int runProgram(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  // stderr goes to a file, so that neither stream can fill its pipe while the other is read.
  TempDir dir;
  const std::string errPath = dir.file("stderr");
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (errFd < 0) throw std::runtime_error("cannot open " + errPath);
  int code = runCollecting(argv, out, errFd);
  ::close(errFd);
  std::ifstream in(errPath);
  if (err) err->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return code;
}

}  // namespace ORX::test
