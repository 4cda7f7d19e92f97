/*
 * Converts 16-byte identifiers to and from text and generates new ones, using libuuid.
 */
#include "ORXCore/ORXGUID.h"

#include <uuid/uuid.h>

#include <algorithm>

namespace ORX {

const ORXEID ORXEID::EID_INVALID;

bool ORXGUIDBase::isValid() const noexcept {
  return std::any_of(m_bytes.begin(), m_bytes.end(), [](uint8_t b) { return b != 0; });
}

std::string ORXGUIDBase::toString() const {
  char text[37];
  uuid_unparse_lower(m_bytes.data(), text);
  return std::string(text, 36);
}

bool ORXGUIDBase::fromString(const std::string& text) {
  // uuid_parse stops at the first null character, so the full length is checked here.
  if (text.size() != 36) return false;
  uuid_t parsed;
  if (uuid_parse(text.c_str(), parsed) != 0) return false;
  std::copy(parsed, parsed + 16, m_bytes.begin());
  return true;
}

ORXGUID::ORXGUID() {
  std::array<uint8_t, 16> bytes;
  uuid_generate(bytes.data());
  static_cast<ORXGUIDBase&>(*this) = ORXGUIDBase(bytes);
}

ORXEID ORXEID::parse(const std::string& text) {
  ORXEID eid;
  // The result can be ignored: a failed parse leaves eid all zero, which is the invalid
  // identifier.
  eid.fromString(text);
  return eid;
}

}  // namespace ORX
