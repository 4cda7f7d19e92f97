#include "ORXCommon/ORXError.h"

#include <cstdarg>
#include <cstring>

#include "ORXCommon/ORXLog.h"

namespace ORX {
namespace {
thread_local std::string t_errorMessage;
}

void setErrorMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Format first: the arguments may point into the current message.
  std::string text = formatStringV(format, args);
  va_end(args);
  t_errorMessage = std::move(text);
}

const char* getErrorMessage() { return t_errorMessage.c_str(); }

void clearErrorMessage() { t_errorMessage.clear(); }

std::string formatWin32Error(int code) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return formatString("%s (%d)", text, code);
}

int setSystemError(int code, const char* operation, const char* path) {
  std::string reason = formatWin32Error(code);
  if (path != nullptr) {
    setErrorMessage("%s '%s': %s", operation, path, reason.c_str());
  } else {
    setErrorMessage("%s: %s", operation, reason.c_str());
  }
  return code;
}

}  // namespace ORX
