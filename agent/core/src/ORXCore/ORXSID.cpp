#include "ORXCore/ORXSID.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <string_view>

namespace ORX {
namespace {

static_assert(std::endian::native == std::endian::little, "the digit parser reads words");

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

// The eight bytes from `p` as one little-endian word, of which only the `left` before the text's
// end count; the others read as NUL. Loads whole words where the text allows (the bytes before
// `p` from `textBegin` on are the text's too): a word put together in memory from a copy of
// another length would stall the load that reads it back.
uint64_t loadWord(const char* p, size_t left, const char* textBegin) {
  uint64_t word = 0;
  if (left >= 8) {
    std::memcpy(&word, p, 8);
  } else if (left > 0 && static_cast<size_t>(p - textBegin) + left >= 8) {
    std::memcpy(&word, p + left - 8, 8);
    word >>= 8 * (8 - left);
  } else {
    for (size_t k = 0; k < left; ++k)
      word |= uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
  }
  return word;
}

// The sub-authority at the front of `rest` (decimal, at most 20 digits, no larger than
// UINT32_MAX) up to the next '-' or the end, which `rest` loses with its separator: the same
// fields nextField and parseField accept, in one pass, since a SID is mostly sub-authorities.
// Eight digits at a time, so that the end of a field costs no mispredicted branch per digit.
bool nextSubAuthority(std::string_view& rest, const char* textBegin, uint32_t* value, bool* more) {
  static constexpr uint64_t kPowers[] = {1,      10,      100,      1000,     10000,
                                         100000, 1000000, 10000000, 100000000};
  uint64_t v = 0;
  size_t i = 0;
  for (;;) {
    const uint64_t word = loadWord(rest.data() + i, rest.size() - i, textBegin);
    // Each byte less '0': a digit is 0..9. A byte below '0' borrows from the bytes after it and
    // one above '9' may carry into them, but the first byte that is no digit is always flagged.
    const uint64_t t = word - 0x3030303030303030ull;
    const uint64_t notDigit = ((t + 0x7676767676767676ull) | t) & 0x8080808080808080ull;
    const unsigned n = notDigit == 0 ? 8 : static_cast<unsigned>(std::countr_zero(notDigit)) / 8;
    if (n > 0) {
      // The n digits to the top bytes (the first, most significant one lowest), then pairs,
      // quads and the eight combined.
      uint64_t d = t << (8 * (8 - n));
      d = (d * 10 + (d >> 8)) & 0x00ff00ff00ff00ffull;
      d = (d * 100 + (d >> 16)) & 0x0000ffff0000ffffull;
      d = (d * 10000 + (d >> 32)) & 0xffffffffull;
      v = v * kPowers[n] + d;  // v is at most UINT32_MAX here, so this cannot overflow
      i += n;
      if (i > 20 || v > UINT32_MAX) return false;
    }
    if (n < 8) break;
  }
  if (i == 0 || (i < rest.size() && rest[i] != '-')) return false;
  *more = i < rest.size();
  rest.remove_prefix(*more ? i + 1 : i);
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool ORXSID::fromString(std::string_view text) {
  bool standard;
  return fromString(text, &standard);
}

bool ORXSID::fromString(std::string_view text, bool* standardForm) {
  std::string_view rest(text);
  bool standard = true, more = false;
  uint64_t authority = 0;
  // Nearly every SID: "S-1-" and a decimal authority below 2^32, which the sub-authorities' parser
  // reads as it reads them (it takes the same fields parseField does, up to that value).
  uint32_t decimal = 0;
  std::string_view afterAuthority = text.size() > 4 ? text.substr(4) : std::string_view();
  if (text.starts_with("S-1-") && nextSubAuthority(afterAuthority, text.data(), &decimal, &more) &&
      more) {
    const size_t digits = text.size() - 4 - afterAuthority.size() - 1;
    standard = digits == 1 || text[4] != '0';
    authority = decimal;
    rest = afterAuthority;
  } else {
    if (rest.size() < 2 || (rest[0] != 'S' && rest[0] != 's') || rest[1] != '-') return false;
    standard = rest[0] == 'S';
    rest.remove_prefix(2);
    uint64_t revision = 0;
    const std::string_view revisionField = nextField(rest, &more);
    if (!parseField(revisionField, 255, false, &revision) || revision != 1 || !more) return false;
    standard = standard && revisionField.size() == 1;
    const std::string_view authorityField = nextField(rest, &more);
    if (!parseField(authorityField, kMaxAuthority, true, &authority) || !more) return false;
    // toChars prints an authority below 2^32 in decimal, any other as "0x" and 12 lower-case
    // digits.
    if (authority < (uint64_t{1} << 32)) {
      standard = standard && (authorityField.size() == 1 || authorityField[0] != '0');
    } else {
      standard = standard && authorityField.size() == 14 && authorityField[1] == 'x' &&
                 std::none_of(authorityField.begin() + 2, authorityField.end(),
                              [](char c) { return c >= 'A' && c <= 'F'; });
    }
  }
  std::array<uint32_t, kMaxSubAuthorities> subs{};
  size_t count = 0;
  do {
    standard = standard && (rest.size() < 2 || rest[0] != '0' || rest[1] == '-');
    if (count == kMaxSubAuthorities || !nextSubAuthority(rest, text.data(), &subs[count], &more))
      return false;
    ++count;
  } while (more);
  m_revision = 1;  // the only revision parsed
  m_count = static_cast<uint8_t>(count);
  m_authority = authority;
  m_subAuthorities = subs;
  *standardForm = standard;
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

}  // namespace ORX
