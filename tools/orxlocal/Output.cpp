#include "Output.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ORX::tool {
namespace {

// The errno of the first failed write to stdout; 0 while none failed.
std::atomic<int> g_outputError{0};

extern "C" void onBrokenPipe(int) {}

void note(int error) {
  int none = 0;
  g_outputError.compare_exchange_strong(none, error != 0 ? error : EIO);
}

// Whether stdout took the last write: notes errno when it did not.
bool tookIt(bool written) {
  if (written && std::ferror(stdout) == 0) return g_outputError.load() == 0;
  note(errno);
  return false;
}

}  // namespace

void catchBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = onBrokenPipe;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

bool printOut(const char* format, ...) {
  if (outputFailed()) return false;
  va_list args;
  va_start(args, format);
  errno = 0;
  const int n = std::vfprintf(stdout, format, args);
  va_end(args);
  return tookIt(n >= 0);
}

bool writeOut(std::string_view bytes) {
  if (outputFailed()) return false;
  errno = 0;
  return tookIt(std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size());
}

bool flushOut() {
  if (outputFailed()) return false;
  errno = 0;
  return tookIt(std::fflush(stdout) == 0);
}

void noteOutputError(int error) {
  note(error);
}

bool outputFailed() {
  return g_outputError.load() != 0;
}

bool outputBroken() {
  return g_outputError.load() == EPIPE;
}

int finishOutput(int exitCode) {
  // Whatever wrote to stdout without these functions (CLI11's --help and --version through
  // std::cout, which shares stdout's buffer) shows up in the flush, the close or the error flag.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) note(errno);
  errno = 0;
  if (std::fclose(stdout) != 0) note(errno);
  const int error = g_outputError.load();
  if (error == 0) return exitCode;
  if (error == EPIPE) {
    ::signal(SIGPIPE, SIG_DFL);
    ::raise(SIGPIPE);
  }
  std::fprintf(stderr, "orxlocal: write error: %s\n", std::strerror(error));
  return exitCode == 0 ? 1 : exitCode;
}

}  // namespace ORX::tool
