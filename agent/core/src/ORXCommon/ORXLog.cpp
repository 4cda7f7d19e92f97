/*
 * Turns printf-style log calls into LogRecords and hands each one to a single process-wide sink.
 * Logger::put() formats through formatStringV(), makeRecord() adds process, thread and time, and
 * dispatch() picks the installed sink or else the default, which filters by level and passes the
 * record to logtarget::write(). A record keeps its raw text; formatLogText() cleans it only when a
 * target writes it. abort() bypasses dispatch(), so that its message is on stderr before a sink
 * runs.
 */
#include "ORXCommon/ORXLog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "ORXCommon/internal/ORXLogTargets.h"
#include "ORXCommon/internal/ORXSysCall.h"

namespace ORX {
namespace {

// strtol takes the leading digits, so "2x" gives 2; text without a leading number, such as "abc",
// leaves `end` at `text` and gives 3.
int thresholdFromEnvironment() {
  const char* text = std::getenv("ORX_LOG_LEVEL");
  if (text == nullptr || *text == '\0') return 3;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  return (end != text) ? static_cast<int>(value) : 3;
}

void defaultSink(const LogRecord& r) {
  // Read once, at the first record that reaches the default sink; later changes to the variable
  // have no effect. With threshold 3, level 4 is dropped, and a record without a level is written
  // whatever the threshold.
  static const int threshold = thresholdFromEnvironment();
  if (r.level != kLogNoLevel && r.level > threshold) return;
  logtarget::write(r);
}

std::shared_mutex g_sinkMutex;
LogSink g_sink;  // guarded by g_sinkMutex; empty means the default

// The sink is copied under the shared lock and called after its release, so a sink may log or call
// setLogSink() without deadlock. A sink that was just replaced can therefore still receive a
// record already on its way.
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
  // The pointers may be null, from which a std::string must not be built; they become empty
  // strings.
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

// The first vsnprintf works on a copy because it uses up its va_list, and a long text needs `args`
// again for the second pass. A formatting error gives an empty string.
std::string formatStringV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // `n` leaves out the terminating null: 255 characters still fit in `small`, 256 take the second
  // pass.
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
  std::string stderrLine = formatString("%s: %s\n", module ? module : "", text.c_str());
  // Comes before the sink and the targets, so the message is out even if one of them hangs or
  // crashes.
  retryOnEintr([&] { return ::write(STDERR_FILENO, stderrLine.data(), stderrLine.size()); });
  LogRecord record = makeRecord(module, source, line, function, 0, text);
  {
    // The lock is only tried: waiting could hang the dying process if another thread is in
    // setLogSink(). Without the lock, the sink misses this record.
    std::shared_lock lock(g_sinkMutex, std::try_to_lock);
    if (lock.owns_lock() && g_sink) g_sink(record);
  }
  // The line above already went to stderr; any other target gets the whole record.
  if (logtarget::fromEnvironment() != logtarget::Target::stderrStream) logtarget::write(record);
  std::abort();
}

std::string logLevelName(int level) {
  switch (level) {
    case kLogNoLevel:
      return "-";
    case 0:
      return "fatal";
    case 1:
      return "error";
    case 2:
      return "warning";
    case 3:
      return "info";
    case 4:
      return "trace";
    default:
      return std::to_string(level);
  }
}

std::string formatLogText(const LogRecord& record) {
  std::string_view text = record.text;
  // The request framework's texts open with "[<function>] ", which the line already names.
  std::string prefix = "[" + record.function + "] ";
  // For function "f", "[f] done" becomes "done". The test for an empty name keeps a text that
  // really starts with "[] " whole.
  if (!record.function.empty() && text.starts_with(prefix)) text.remove_prefix(prefix.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Escaping comes last; done earlier, it would turn the trailing line ends into visible "\n" text
  // that the loop above no longer strips.
  return escapeControlChars(text);
}

std::string escapeControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20 and UTF-8 text would be
    // escaped; the cast keeps them as they are.
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      // High digit first: 0x1b gives 1 and 11, written as "\x1b".
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
  return out;
}

}  // namespace ORX
