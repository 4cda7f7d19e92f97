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
  // The same; on success `*standardForm` tells whether `text` is exactly what toChars prints for
  // the SID (so a caller that needs the standard form can keep the text).
  bool fromString(std::string_view text, bool* standardForm);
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

  // A strict order: revision, authority, then the sub-authorities lexicographically. Inline:
  // sets of SIDs compare them often.
  friend bool operator<(const ORXSID& a, const ORXSID& b) {
    if (a.m_revision != b.m_revision) return a.m_revision < b.m_revision;
    if (a.m_authority != b.m_authority) return a.m_authority < b.m_authority;
    const size_t n = a.m_count < b.m_count ? a.m_count : b.m_count;
    for (size_t i = 0; i < n; ++i)
      if (a.m_subAuthorities[i] != b.m_subAuthorities[i])
        return a.m_subAuthorities[i] < b.m_subAuthorities[i];
    return a.m_count < b.m_count;
  }
  friend bool operator==(const ORXSID& a, const ORXSID& b) {
    // Unused sub-authorities are always 0, so whole arrays compare.
    return a.m_revision == b.m_revision && a.m_count == b.m_count &&
           a.m_authority == b.m_authority && a.m_subAuthorities == b.m_subAuthorities;
  }

 private:
  uint8_t m_revision = 0;  // 0: invalid
  uint8_t m_count = 0;     // sub-authorities in use; the rest of m_subAuthorities is 0
  uint64_t m_authority = 0;
  std::array<uint32_t, kMaxSubAuthorities> m_subAuthorities{};
};

}  // namespace ORX
