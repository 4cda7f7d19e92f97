#include "Json.h"

#include "Output.h"

#include <cassert>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace ORX::tool {

// nlohmann-json escapes what RFC 8259 asks ('"', '\\' and the control characters) and, with
// the replace handler, writes U+FFFD for each sequence that is not UTF-8.
std::string JsonWriter::quote(std::string_view text) {
  // Indent -1 keeps the output on one line, and false leaves valid non-ASCII text unescaped. The
  // default strict handler would throw on bad UTF-8.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void JsonWriter::separate() {
  // For {"a":1,"b":2}, key a finds the flag false and sets it, value 1 only clears m_afterKey, and
  // key b finds the flag true and adds the comma.
  if (m_afterKey) {
    m_afterKey = false;
    return;
  }
  if (!m_nonEmpty.empty()) {
    if (m_nonEmpty.back()) m_out += ',';
    m_nonEmpty.back() = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  m_out += '{';
  m_nonEmpty.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  assert(!m_nonEmpty.empty() && !m_afterKey);
  m_nonEmpty.pop_back();
  m_out += '}';
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  m_out += '[';
  m_nonEmpty.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  assert(!m_nonEmpty.empty() && !m_afterKey);
  m_nonEmpty.pop_back();
  m_out += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  assert(!m_nonEmpty.empty() && !m_afterKey);
  separate();
  m_out += quote(name);
  m_out += ':';
  m_afterKey = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  m_out += quote(text);
  return *this;
}

JsonWriter& JsonWriter::value(int64_t number) {
  separate();
  m_out += std::to_string(number);
  return *this;
}

JsonWriter& JsonWriter::value(uint64_t number) {
  separate();
  m_out += std::to_string(number);
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  separate();
  m_out += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  m_out += "null";
  return *this;
}

void JsonWriter::print() const {
  assert(m_nonEmpty.empty());
  writeOut(m_out);
  writeOut("\n");
  flushOut();
}

}  // namespace ORX::tool
