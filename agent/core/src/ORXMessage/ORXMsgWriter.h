// The answer of a request: a message under construction.
#pragma once

#include <string>

#include "ORXCommon/ORXExport.h"

namespace ORX {

// One thread at a time. Deleted through its virtual destructor by whoever owns it.
class ORX_MESSAGE_API ORXMsgWriter {
 public:
  ORXMsgWriter() = default;
  ORXMsgWriter(const ORXMsgWriter&) = delete;
  ORXMsgWriter& operator=(const ORXMsgWriter&) = delete;
  virtual ~ORXMsgWriter();
};

}  // namespace ORX
