#include "ORXCommon/ORXLog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace ORX {
namespace {

int thresholdFromEnvironment() {
  const char* text = std::getenv("ORX_LOG_LEVEL");
  if (text == nullptr || *text == '\0') return 3;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  return (end != text) ? static_cast<int>(value) : 3;
}

std::string formatLine(const LogRecord& r) {
  std::time_t secs = std::chrono::system_clock::to_time_t(r.time);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()) % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string level = r.level == kLogNoLevel ? "-" : std::to_string(r.level);
  return formatString("%s.%03dZ %d %d %s %s %s:%d %s: %s\n", stamp, static_cast<int>(millis.count()),
                      static_cast<int>(r.pid), static_cast<int>(r.tid), level.c_str(),
                      r.module.c_str(), r.source.c_str(), r.line, r.function.c_str(),
                      r.text.c_str());
}

// Writes one whole line with one write(2), so lines of concurrent writers do not interleave.
void writeLine(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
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

void defaultSink(const LogRecord& r) {
  static const int threshold = thresholdFromEnvironment();
  if (r.level != kLogNoLevel && r.level > threshold) return;
  std::string line = formatLine(r);
  const char* path = std::getenv("ORX_LOG_FILE");
  if (path != nullptr && *path != '\0') {
    FILE* f = std::fopen(path, "ae");
    if (f != nullptr) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
      return;
    }
  }
  writeLine(STDERR_FILENO, line);
}

std::shared_mutex g_sinkMutex;
LogSink g_sink;  // guarded by g_sinkMutex; empty means the default

void dispatch(const LogRecord& r) {
  LogSink sink;
  {
    std::shared_lock lock(g_sinkMutex);
    sink = g_sink;
  }
  if (sink) {
    sink(r);
  } else {
    defaultSink(r);
  }
}

LogRecord makeRecord(const char* module, const char* source, int line, const char* function,
                     int level, std::string text) {
  LogRecord r;
  r.module = module ? module : "";
  r.source = source ? source : "";
  r.line = line;
  r.function = function ? function : "";
  r.level = level;
  r.text = std::move(text);
  r.pid = ::getpid();
  r.tid = static_cast<pid_t>(::syscall(SYS_gettid));
  r.time = std::chrono::system_clock::now();
  return r;
}

}  // namespace

LogSink setLogSink(LogSink sink) {
  std::unique_lock lock(g_sinkMutex);
  LogSink old = std::move(g_sink);
  g_sink = std::move(sink);
  return old;
}

std::string formatStringV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string formatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = formatStringV(format, args);
  va_end(args);
  return s;
}

Logger::Logger(const char* module, const char* source, int line, const char* function)
    : m_module(module), m_source(source), m_line(line), m_function(function) {}

void Logger::emit(int level, const char* format, va_list args) {
  dispatch(makeRecord(m_module, m_source, m_line, m_function, level, formatStringV(format, args)));
}

void Logger::put(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(level, format, args);
  va_end(args);
}

void Logger::put(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(kLogNoLevel, format, args);
  va_end(args);
}

Logger Log2(const char* module, const char* source, int line, const char* function,
            const char* /*function2*/) {
  return Logger(module, source, line, function);
}

void abort(const char* module, const char* source, int line, const char* function,
           const char* /*function2*/) {
  std::string text = formatString("fatal abort at %s:%d in %s", source ? source : "", line,
                                  function ? function : "");
  writeLine(STDERR_FILENO, formatString("%s: %s\n", module ? module : "", text.c_str()));
  {
    std::shared_lock lock(g_sinkMutex, std::try_to_lock);
    if (lock.owns_lock() && g_sink) g_sink(makeRecord(module, source, line, function, 0, text));
  }
  const char* path = std::getenv("ORX_LOG_FILE");
  if (path != nullptr && *path != '\0') {
    if (FILE* f = std::fopen(path, "ae")) {
      std::fputs(formatLine(makeRecord(module, source, line, function, 0, text)).c_str(), f);
      std::fclose(f);
    }
  }
  std::abort();
}

}  // namespace ORX
