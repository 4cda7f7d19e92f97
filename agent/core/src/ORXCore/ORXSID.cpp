#include "ORXCore/ORXSID.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace ORX {
namespace {

constexpr uint64_t kMaxAuthority = (uint64_t{1} << 48) - 1;

// Parses a whole decimal (or, with allowHex, "0x"-prefixed hex) field no larger than `max`.
bool parseField(std::string_view field, uint64_t max, bool allowHex, uint64_t* value) {
  int base = 10;
  if (allowHex && field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
    field.remove_prefix(2);
    base = 16;
  }
  if (field.empty() || field.size() > 20) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v, base);
  if (ec != std::errc() || end != field.data() + field.size() || v > max) return false;
  *value = v;
  return true;
}

// The next '-'-separated field of `rest`, which loses it and its separator. `more` tells
// whether a separator followed.
std::string_view nextField(std::string_view& rest, bool* more) {
  size_t dash = rest.find('-');
  std::string_view field = rest.substr(0, dash);
  *more = dash != std::string_view::npos;
  rest.remove_prefix(*more ? dash + 1 : rest.size());
  return field;
}

// The sub-authority at the front of `rest` (decimal, at most 20 digits, no larger than
// UINT32_MAX) up to the next '-' or the end, which `rest` loses with its separator: the same
// fields nextField and parseField accept, in one pass, since a SID is mostly sub-authorities.
bool nextSubAuthority(std::string_view& rest, uint32_t* value, bool* more) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < rest.size() && rest[i] != '-'; ++i) {
    const unsigned digit = static_cast<unsigned char>(rest[i]) - '0';
    if (digit > 9 || i == 20) return false;
    v = v * 10 + digit;  // 20 digits fit in 64 bits only up to UINT64_MAX: stop well before
    if (v > UINT32_MAX) return false;
  }
  if (i == 0) return false;
  *more = i < rest.size();
  rest.remove_prefix(*more ? i + 1 : i);
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool ORXSID::fromString(std::string_view text) {
  std::string_view rest(text);
  if (rest.size() < 2 || (rest[0] != 'S' && rest[0] != 's') || rest[1] != '-') return false;
  rest.remove_prefix(2);
  bool more = false;
  uint64_t revision = 0, authority = 0;
  if (!parseField(nextField(rest, &more), 255, false, &revision) || revision != 1 || !more)
    return false;
  if (!parseField(nextField(rest, &more), kMaxAuthority, true, &authority) || !more) return false;
  std::array<uint32_t, kMaxSubAuthorities> subs{};
  size_t count = 0;
  do {
    if (count == kMaxSubAuthorities || !nextSubAuthority(rest, &subs[count], &more)) return false;
    ++count;
  } while (more);
  m_revision = static_cast<uint8_t>(revision);
  m_count = static_cast<uint8_t>(count);
  m_authority = authority;
  m_subAuthorities = subs;
  return true;
}

std::string ORXSID::toString() const {
  char buffer[kMaxTextBytes];
  return std::string(buffer, toChars(buffer));
}

size_t ORXSID::toChars(char (&buffer)[kMaxTextBytes]) const {
  buffer[0] = '\0';
  if (!isValid()) return 0;
  // "S-255-0x" + 12 hex digits + 15 × ("-" + 10 digits) fits easily.
  static_assert(kMaxTextBytes == 8 + 12 + kMaxSubAuthorities * 11 + 8);
  char* p = buffer;
  char* const end = buffer + sizeof buffer - 1;
  *p++ = 'S';
  *p++ = '-';
  p = std::to_chars(p, end, m_revision).ptr;
  *p++ = '-';
  if (m_authority >= (uint64_t{1} << 32)) {
    char hex[16];
    char* hexEnd = std::to_chars(hex, hex + sizeof hex, m_authority, 16).ptr;
    *p++ = '0';
    *p++ = 'x';
    p = std::fill_n(p, 12 - (hexEnd - hex), '0');
    p = std::copy(hex, hexEnd, p);
  } else {
    p = std::to_chars(p, end, m_authority).ptr;
  }
  for (size_t i = 0; i < m_count; ++i) {
    *p++ = '-';
    p = std::to_chars(p, end, m_subAuthorities[i]).ptr;
  }
  *p = '\0';
  return static_cast<size_t>(p - buffer);
}

ORXSID ORXSID::createWellKnownSID(int kind) {
  switch (kind) {
    case kNull:
      return ORXSID("S-1-0-0");
    case kWorld:
      return ORXSID("S-1-1-0");
    case kLocal:
      return ORXSID("S-1-2-0");
    case kCreatorOwner:
      return ORXSID("S-1-3-0");
    case kCreatorGroup:
      return ORXSID("S-1-3-1");
    case kAdministrators:
      return ORXSID("S-1-5-32-544");
    default:
      return ORXSID();
  }
}

bool operator<(const ORXSID& a, const ORXSID& b) {
  if (a.m_revision != b.m_revision) return a.m_revision < b.m_revision;
  if (a.m_authority != b.m_authority) return a.m_authority < b.m_authority;
  return std::lexicographical_compare(
      a.m_subAuthorities.begin(), a.m_subAuthorities.begin() + a.m_count,
      b.m_subAuthorities.begin(), b.m_subAuthorities.begin() + b.m_count);
}

bool operator==(const ORXSID& a, const ORXSID& b) {
  // Unused sub-authorities are always 0, so whole arrays compare.
  return a.m_revision == b.m_revision && a.m_count == b.m_count && a.m_authority == b.m_authority &&
         a.m_subAuthorities == b.m_subAuthorities;
}

}  // namespace ORX
