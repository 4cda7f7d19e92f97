#include "ORXCommon/ORXError.h"

#include <cstdarg>
#include <cstring>

#include "ORXCommon/ORXLog.h"
#include "ORXCommon/ORXOutlivingThreadLocal.h"

namespace ORX {
namespace {

struct ErrorMessageTag {};

// The message outlives the thread's thread_locals and storage cleanups: their destructors may
// still report through it while the thread ends. Made on first use, so it exists before any
// other static of the process can set a message.
ORXOutlivingThreadLocal<std::string, ErrorMessageTag>& errorMessages() {
  static ORXOutlivingThreadLocal<std::string, ErrorMessageTag> holder;
  return holder;
}

}  // namespace

void setErrorMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Format first: the arguments may point into the current message.
  std::string text = formatStringV(format, args);
  va_end(args);
  errorMessages().get() = std::move(text);
}

const char* getErrorMessage() {
  const std::string* message = errorMessages().find();
  return message != nullptr ? message->c_str() : "";
}

void clearErrorMessage() {
  if (std::string* message = errorMessages().find()) message->clear();
}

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
