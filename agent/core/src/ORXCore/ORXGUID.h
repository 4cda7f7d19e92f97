// GUIDs and environment identifiers.
//
// A GUID is 16 bytes; its text form is "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
// The all-zero value is invalid.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "ORXCommon/ORXExport.h"

namespace ORX {

// Value type.
class ORX_CORE_API ORXGUIDBase {
 public:
  ORXGUIDBase() noexcept : m_bytes{} {}
  explicit ORXGUIDBase(const std::array<uint8_t, 16>& bytes) noexcept : m_bytes(bytes) {}

  bool isValid() const noexcept;
  std::string toString() const;
  // Parses the text form (either case); false, leaving this value unchanged, when malformed.
  bool fromString(const std::string& text);

  const std::array<uint8_t, 16>& bytes() const noexcept { return m_bytes; }

  friend bool operator==(const ORXGUIDBase& a, const ORXGUIDBase& b) noexcept {
    return a.m_bytes == b.m_bytes;
  }
  friend bool operator<(const ORXGUIDBase& a, const ORXGUIDBase& b) noexcept {
    return a.m_bytes < b.m_bytes;
  }

 private:
  std::array<uint8_t, 16> m_bytes;
};

// A GUID; default construction makes a new random value (libuuid).
class ORX_CORE_API ORXGUID : public ORXGUIDBase {
 public:
  ORXGUID();
  explicit ORXGUID(const ORXGUIDBase& value) noexcept : ORXGUIDBase(value) {}
};

// Identifier of an environment; default-constructed invalid.
class ORX_CORE_API ORXEID : public ORXGUIDBase {
 public:
  static const ORXEID EID_INVALID;

  ORXEID() noexcept = default;
  explicit ORXEID(const ORXGUIDBase& value) noexcept : ORXGUIDBase(value) {}
  // Parses the text form; an invalid identifier when malformed.
  static ORXEID parse(const std::string& text);
};

// The ordering of identifiers in environment sets.
struct ORX_CORE_API ORXEnvIDComparator {
  bool operator()(const ORXEID& a, const ORXEID& b) const noexcept { return a < b; }
};

// A set of environments, in the order of ORXEnvIDComparator.
using ORXEIDSet = std::set<ORXEID, ORXEnvIDComparator>;

}  // namespace ORX
