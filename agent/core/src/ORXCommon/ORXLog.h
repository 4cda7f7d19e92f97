// Logging and fatal abort.
//
// A log record names where it was made (module, source path, line, function) and carries a
// level (or none) and a printf-formatted text. Records go to one process-wide sink: by default a
// line on stderr, appended to $ORX_LOG_FILE, or sent to the systemd journal or syslog
// ($ORX_LOG_TARGET); tests install a capturing sink. The record keeps the text exactly as
// formatted; the default targets write it through formatLogText().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

#include "ORXCommon/ORXExport.h"

namespace ORX {

// A record that has no level of its own.
inline constexpr int kLogNoLevel = -1;

struct ORX_COMMON_API LogRecord {
  std::string module;
  std::string source;
  int line = 0;
  std::string function;
  int level = kLogNoLevel;
  std::string text;
  pid_t pid = 0;
  pid_t tid = 0;
  std::chrono::system_clock::time_point time;
};

using LogSink = std::function<void(const LogRecord&)>;

// Installs `sink` for every record of the process and returns the previous one. An empty sink
// restores the default. Safe for concurrent use; the sink itself is called under no lock and
// must be safe for concurrent use. The default sink drops records whose level is above
// $ORX_LOG_LEVEL (default 3); an installed sink sees every record.
ORX_COMMON_API LogSink setLogSink(LogSink sink);

// One log line in the making. Each put() formats and hands one record to the sink.
// Per thread only.
class ORX_COMMON_API Logger {
 public:
  Logger(const char* module, const char* source, int line, const char* function);
  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) = default;
  ~Logger() = default;

  void put(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void put(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  void emit(int level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

  const char* m_module;
  const char* m_source;
  int m_line;
  const char* m_function;
};

// `function` and `function2` are the function's full name, passed twice by every caller.
ORX_COMMON_API Logger Log2(const char* module, const char* source, int line, const char* function,
                           const char* function2);

// Writes a fatal record naming module, source, line and function to stderr (and to the sink),
// flushes, and ends the process with std::abort(). The stderr line reads
//   "<module>: fatal abort at <source>:<line> in <function>"
[[noreturn]] ORX_COMMON_API void abort(const char* module, const char* source, int line,
                                       const char* function, const char* function2);

// The name of a level in written lines: "fatal" (0, the abort record), "error" (1), "warning"
// (2), "info" (3), "trace" (4), "-" for a record without a level, else the number.
ORX_COMMON_API std::string logLevelName(int level);

// A record's text as the default targets write it, on one line: a leading "[<function>] " is
// left out (the line names the function), the trailing line ends of the format are dropped,
// and every other control character (below 0x20, and 0x7f) is escaped ("\n", "\r", "\t",
// "\xHH"), so text from outside cannot start a line of its own. Sinks of their own should
// write this rather than the raw text.
ORX_COMMON_API std::string formatLogText(const LogRecord& record);

// `text` with every control character (below 0x20, and 0x7f) escaped as "\n", "\r", "\t" or
// "\xHH", so that text from outside, shown on a line of its own, cannot start another line.
// Other bytes (a backslash too) stay as they are. formatLogText escapes a record's text so.
ORX_COMMON_API std::string escapeControlChars(std::string_view text);

// Formats printf-style into a std::string.
ORX_COMMON_API std::string formatString(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
ORX_COMMON_API std::string formatStringV(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));

}  // namespace ORX
