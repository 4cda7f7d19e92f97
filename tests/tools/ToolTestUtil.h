// What the tests of the orxlocal tool share: running it, and reading its JSON output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/ORXTestSupport.h"

namespace ORX::test {

// Runs "orxlocal ARGS..."; its exit code, its stdout in *out and its stderr in *err.
inline int runTool(const std::vector<std::string>& args, std::string* out,
                   std::string* err = nullptr) {
  std::vector<std::string> argv{ORX_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string ignored;
  return runProgram(argv, out, err != nullptr ? err : &ignored);
}

// Runs "orxlocal ARGS..." with its stderr on a terminal of its own (a pseudo-terminal), and its
// stdout on that terminal too when `stdoutOnTerminal`, else in *out. Returns the exit code;
// *terminal receives what the terminal showed, as written (carriage returns included).
inline int runOnTerminal(const std::vector<std::string>& args, std::string* terminal,
                         std::string* out, bool stdoutOnTerminal = false) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
  // Output as written: no "\n" turned into "\r\n".
  termios mode{};
  ::tcgetattr(slave, &mode);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave, TCSANOW, &mode);
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> argv{ORX_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(slave, STDERR_FILENO);
    ::dup2(stdoutOnTerminal ? slave : outPipe[1], STDOUT_FILENO);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(outPipe[1]);
  UniqueFd masterFd(master), outRead(outPipe[0]);
  // Read both until the child's side closes: EIO from the terminal, end of file from the pipe.
  char buffer[4096];
  bool terminalOpen = true, outOpen = true;
  while (terminalOpen || outOpen) {
    pollfd fds[2] = {{terminalOpen ? master : -1, POLLIN, 0},
                     {outOpen ? outRead.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, 60000) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0)
        terminal->append(buffer, static_cast<size_t>(n));
      else
        terminalOpen = false;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(outRead.get(), buffer, sizeof buffer);
      if (n > 0)
        out->append(buffer, static_cast<size_t>(n));
      else
        outOpen = false;
    }
  }
  return test::waitChild(pid);
}

// The whole file at `path`; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parses `document` with Python's json module (so it must be one valid JSON document) and
// returns repr() of the Python expression `expr` over it, named d; "invalid: <reason>" when
// the document does not parse.
inline std::string jsonQuery(const std::string& document, const std::string& expr) {
  TempDir dir;
  const std::string path = dir.file("doc.json");
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(document.data(), 1, document.size(), f);
    std::fclose(f);
  }
  const std::string script =
      "import json,sys\n"
      "try:\n"
      "  d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "except ValueError as e:\n"
      "  print('invalid: ' + str(e)); sys.exit(0)\n"
      "print(repr(" +
      expr + "), end='')\n";
  std::string out;
  EXPECT_EQ(runProgram({"/usr/bin/env", "python3", "-c", script, path}, &out), 0);
  return out;
}

}  // namespace ORX::test
