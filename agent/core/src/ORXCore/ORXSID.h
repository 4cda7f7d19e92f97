// Security identifiers in the standard string form "S-R-I-S1-S2-...".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ORXCommon/ORXExport.h"

namespace ORX {

// Value type; holds no heap memory, so copies, parsing and comparisons allocate nothing. R is
// the revision (1), I the identifier authority (decimal below 2^48, or "0x" and 12 hex
// digits), and S1... one to 15 sub-authorities below 2^32. A default-constructed SID is invalid
// and prints as "".
class ORX_CORE_API ORXSID {
 public:
  // Kinds of createWellKnownSID.
  enum WellKnown : int {
    kNull = 0,            // S-1-0-0
    kWorld = 1,           // S-1-1-0
    kLocal = 2,           // S-1-2-0
    kCreatorOwner = 3,    // S-1-3-0
    kCreatorGroup = 4,    // S-1-3-1
    kAdministrators = 26  // S-1-5-32-544
  };

  ORXSID() = default;
  // Parses `text`; an invalid SID when it is malformed.
  explicit ORXSID(const std::string& text) { fromString(text); }

  // Parses `text`; false, leaving this SID unchanged, when it is malformed.
  bool fromString(std::string_view text);
  // The standard string form; "" for an invalid SID.
  std::string toString() const;
  // The standard string form, NUL-terminated, into `buffer` (kMaxTextBytes always suffice); its
  // length, 0 for an invalid SID.
  static constexpr size_t kMaxTextBytes = 8 + 12 + 15 * 11 + 8;
  size_t toChars(char (&buffer)[kMaxTextBytes]) const;
  bool isValid() const { return m_revision != 0; }

  // An invalid SID for an unknown kind.
  static ORXSID createWellKnownSID(int kind);

  static constexpr size_t kMaxSubAuthorities = 15;

  // A strict order: revision, authority, then the sub-authorities lexicographically.
  friend ORX_CORE_API bool operator<(const ORXSID& a, const ORXSID& b);
  friend ORX_CORE_API bool operator==(const ORXSID& a, const ORXSID& b);

 private:
  uint8_t m_revision = 0;  // 0: invalid
  uint8_t m_count = 0;     // sub-authorities in use; the rest of m_subAuthorities is 0
  uint64_t m_authority = 0;
  std::array<uint32_t, kMaxSubAuthorities> m_subAuthorities{};
};

}  // namespace ORX
