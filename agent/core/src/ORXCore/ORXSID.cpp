#include "ORXCore/ORXSID.h"

#include <charconv>
#include <string_view>
#include <tuple>

namespace ORX {
namespace {

constexpr size_t kMaxSubAuthorities = 15;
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

}  // namespace

bool ORXSID::fromString(const std::string& text) {
  std::string_view rest(text);
  if (rest.size() < 2 || (rest[0] != 'S' && rest[0] != 's') || rest[1] != '-') return false;
  rest.remove_prefix(2);
  std::vector<std::string_view> fields;
  while (true) {
    size_t dash = rest.find('-');
    fields.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  // Revision and authority, then one to fifteen sub-authorities.
  if (fields.size() < 3 || fields.size() > 2 + kMaxSubAuthorities) return false;
  uint64_t revision = 0, authority = 0;
  if (!parseField(fields[0], 255, false, &revision) || revision != 1) return false;
  if (!parseField(fields[1], kMaxAuthority, true, &authority)) return false;
  std::vector<uint32_t> subs;
  for (size_t i = 2; i < fields.size(); ++i) {
    uint64_t v = 0;
    if (!parseField(fields[i], UINT32_MAX, false, &v)) return false;
    subs.push_back(static_cast<uint32_t>(v));
  }
  m_revision = static_cast<uint8_t>(revision);
  m_authority = authority;
  m_subAuthorities = std::move(subs);
  return true;
}

std::string ORXSID::toString() const {
  if (!isValid()) return std::string();
  std::string out = "S-" + std::to_string(m_revision) + "-";
  if (m_authority >= (uint64_t{1} << 32)) {
    char hex[20];
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, m_authority, 16);
    (void)ec;
    std::string digits(hex, end);
    out += "0x" + std::string(12 - digits.size(), '0') + digits;
  } else {
    out += std::to_string(m_authority);
  }
  for (uint32_t sub : m_subAuthorities) out += "-" + std::to_string(sub);
  return out;
}

ORXSID ORXSID::createWellKnownSID(int kind) {
  switch (kind) {
    case kNull: return ORXSID("S-1-0-0");
    case kWorld: return ORXSID("S-1-1-0");
    case kLocal: return ORXSID("S-1-2-0");
    case kCreatorOwner: return ORXSID("S-1-3-0");
    case kCreatorGroup: return ORXSID("S-1-3-1");
    case kAdministrators: return ORXSID("S-1-5-32-544");
    default: return ORXSID();
  }
}

bool operator<(const ORXSID& a, const ORXSID& b) {
  return std::tie(a.m_revision, a.m_authority, a.m_subAuthorities) <
         std::tie(b.m_revision, b.m_authority, b.m_subAuthorities);
}

}  // namespace ORX
