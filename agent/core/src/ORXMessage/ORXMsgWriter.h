// The answer of a request: a message under construction.
#pragma once

#include <string>

namespace ORX {

// One thread at a time. Deleted through its virtual destructor by whoever owns it.
class ORXMsgWriter {
 public:
  ORXMsgWriter() = default;
  ORXMsgWriter(const ORXMsgWriter&) = delete;
  ORXMsgWriter& operator=(const ORXMsgWriter&) = delete;
  virtual ~ORXMsgWriter();
};

}  // namespace ORX
