// A small streaming JSON writer for the tool's --json output: one document, built in memory,
// written whole. One thread at a time.
//
// The document streams into one string as the calls come: a large dump is held once, as text,
// never as a tree of values.
// Strings are escaped by nlohmann-json as RFC 8259 asks: '"', '\\' and every control
// character; bytes that are not valid UTF-8 (task ids and file names may hold any bytes) become
// U+FFFD, so the document is always valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ORX::tool {

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // The name of the next member. REQUIRES: inside an object, where a name is due.
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(int64_t number);
  JsonWriter& value(int number) { return value(static_cast<int64_t>(number)); }
  JsonWriter& value(uint32_t number) { return value(static_cast<int64_t>(number)); }
  JsonWriter& value(uint64_t number);
  JsonWriter& value(bool flag);
  JsonWriter& null();

  // The document so far; whole once every object and array opened has been closed.
  const std::string& str() const { return m_out; }
  // Writes the document and a newline to stdout and flushes it. REQUIRES: the document is whole.
  void print() const;

  // `text` as a JSON string literal, quotes included.
  static std::string quote(std::string_view text);

 private:
  void separate();

  std::string m_out;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> m_nonEmpty;
  bool m_afterKey = false;
};

}  // namespace ORX::tool
