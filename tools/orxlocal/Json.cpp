#include "Json.h"

#include <cassert>
#include <cstdio>

namespace ORX::tool {
namespace {

// The length of the valid UTF-8 sequence that starts `text`, or 0 when it is not one (overlong
// forms, surrogates and code points past U+10FFFF are not valid).
size_t utf8Length(std::string_view text) {
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length;
  uint32_t min;
  uint32_t cp;
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, min = 0x80, cp = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, min = 0x800, cp = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return length;
}

}  // namespace

std::string JsonWriter::quote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    size_t take = 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else if (size_t length = utf8Length(text); length == 0) {
          out += "\xef\xbf\xbd";  // U+FFFD for a byte that starts no valid sequence
        } else {
          out.append(text.substr(0, length));
          take = length;
        }
    }
    text.remove_prefix(take);
  }
  out += '"';
  return out;
}

void JsonWriter::separate() {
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
  std::fwrite(m_out.data(), 1, m_out.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace ORX::tool
