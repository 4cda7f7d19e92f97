// The calling thread's error message: operations that fail leave their reason here.
#pragma once

#include <string>

#include "ORXCommon/ORXExport.h"

namespace ORX {

// Replaces the calling thread's error message (printf-style).
ORX_COMMON_API void setErrorMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The calling thread's error message; never null, empty when there is none. The pointer stays
// valid until the next change of this thread's message.
ORX_COMMON_API const char* getErrorMessage();

ORX_COMMON_API void clearErrorMessage();

// The text of a system error code (an errno value).
ORX_COMMON_API std::string formatWin32Error(int code);

// Records a failed system call on this thread: sets the error message to
// "<operation> '<path>': <error text>" (the path part left out when `path` is null) and returns
// `code`. Platform code calls it once, where the call failed.
ORX_COMMON_API int setSystemError(int code, const char* operation, const char* path = nullptr);

// Keeps the calling thread's error message across a scope whose calls must not change it (a
// close in a destructor, a question that only answers yes or no). Per thread only.
class PreservedErrorMessage {
 public:
  PreservedErrorMessage() : m_saved(getErrorMessage()) {}
  ~PreservedErrorMessage() { setErrorMessage("%s", m_saved.c_str()); }
  PreservedErrorMessage(const PreservedErrorMessage&) = delete;
  PreservedErrorMessage& operator=(const PreservedErrorMessage&) = delete;

 private:
  std::string m_saved;
};

}  // namespace ORX
