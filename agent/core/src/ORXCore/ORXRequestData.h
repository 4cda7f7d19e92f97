// The records a request reports: its result and its progress.
#pragma once

#include <string>
#include <utility>

#include "ORXCommon/ORXExport.h"

namespace ORX {

// The result of a request: `code` 0 is success; `message` says why it failed. Value type.
struct ORX_CORE_API ORXRequestErrorData {
  ORXRequestErrorData() = default;
  ORXRequestErrorData(int errorCode, std::string errorMessage)
      : code(errorCode), message(std::move(errorMessage)) {}
  explicit ORXRequestErrorData(int errorCode) : code(errorCode) {}

  bool operator==(const ORXRequestErrorData&) const = default;

  int code = 0;
  std::string message;
};

// One progress report of a request. Value type.
class ORX_CORE_API ORXRequestProgressData {
 public:
  explicit ORXRequestProgressData(std::string text) : m_text(std::move(text)) {}
  const std::string& getText() const { return m_text; }

 private:
  std::string m_text;
};

}  // namespace ORX
