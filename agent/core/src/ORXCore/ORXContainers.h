// Fixed-capacity strings stored inline, for records inside mapped files.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace ORX {

// limited_length_string<N, CharT>: N characters of storage, the terminating NUL included, and
// nothing else, so the object can live inside a mapped record and be copied byte for byte.
// Value type; one thread at a time.
//
// States (by the first two bytes):
//   unset       all N bytes 0                  no value; made from a null character pointer
//   set, empty  byte 0 is 0, byte 1 is 1       the empty text
//   set, text   byte 0 is not 0                NUL-terminated text of 1 to N-1 characters
//
// Invariants (after any assignment): byte N-1 is 0. Bytes after the terminating NUL are not
// cleared; they hold whatever the field held before.
//
// Texts that do not fit. A text of N-1 characters is the longest that fits. An assignment of a
// longer text is refused: it neither cuts the text short nor writes past the field. Instead the
// value becomes unset (all bytes 0), and assign() returns false. A caller that assigned a
// non-null text can therefore tell a refusal by isSet() being false afterwards; the SID cache
// turns that into an error code where a text is stored, and into "no record" where a text is
// looked up, since an unset key never names a stored record.
//
// Order: unset equals unset and sorts before every set value; set values compare as strcmp does
// (unsigned bytes, case-sensitive). The comparison never reads past the N bytes of the field,
// even when a damaged field holds no NUL.
template <std::size_t N, typename CharT = char>
class limited_length_string {
  static_assert(N >= 3, "the empty-text mark and the final NUL need their own bytes");
  static_assert(sizeof(CharT) == 1, "stored byte for byte");

 public:
  using value_type = CharT;
  static constexpr std::size_t capacity = N;  // bytes, the NUL included
  static constexpr std::size_t max_length = N - 1;

  // Unset.
  limited_length_string() noexcept { std::memset(m_text, 0, N); }
  // Unset for a null pointer; refused (unset) when the text does not fit.
  limited_length_string(const CharT* text) noexcept {  // NOLINT: implicit by design
    std::memset(m_text, 0, N);
    assign(text);
  }
  limited_length_string(const std::basic_string<CharT>& text) noexcept {  // NOLINT
    std::memset(m_text, 0, N);
    assign(text);
  }

  limited_length_string& operator=(const CharT* text) noexcept {
    assign(text);
    return *this;
  }
  limited_length_string& operator=(const std::basic_string<CharT>& text) noexcept {
    assign(text);
    return *this;
  }

  // Assigns `text` (null makes the value unset). Returns false, leaving the value unset, when
  // the text has more than N-1 characters and so does not fit.
  bool assign(const CharT* text) noexcept {
    if (text == nullptr) {
      std::memset(m_text, 0, N);
      return true;
    }
    return store(text, strnlen(text, N));
  }
  // Copies length() + 1 bytes of the string's text; refused as above when it does not fit.
  bool assign(const std::basic_string<CharT>& text) noexcept {
    return store(text.c_str(), text.size());
  }

  // True when a text of `length` characters fits.
  static constexpr bool fits(std::size_t length) noexcept { return length < N; }

  // The address of byte 0. For a set value, a NUL-terminated text.
  const CharT* c_str() const noexcept { return m_text; }
  const CharT* data() const noexcept { return m_text; }
  // Characters before the NUL, at most N-1 even in a damaged field.
  std::size_t length() const noexcept { return strnlen(m_text, N - 1); }

  bool isSet() const noexcept { return m_text[0] != 0 || m_text[1] == 1; }

  // A hash of the text before the NUL (of all N bytes when there is none), so keys that compare
  // equal hash alike; bytes after the NUL do not count. Eight bytes at a time.
  uint64_t hash() const noexcept {
    static_assert(std::endian::native == std::endian::little && N % 8 == 0);
    constexpr uint64_t kLow = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    uint64_t h = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < N; i += 8) {
      uint64_t x;
      std::memcpy(&x, m_text + i, 8);
      // The lowest flagged byte is the first NUL; flags above it may be wrong but do not count.
      const uint64_t nul = (x - kLow) & ~x & kHigh;
      if (nul != 0) {
        const int keep = std::countr_zero(nul) / 8 * 8;  // bits below the NUL
        x = keep == 0 ? 0 : x & (~uint64_t{0} >> (64 - keep));
      }
      h = (h ^ x) * 0xbf58476d1ce4e5b9ull;
      h ^= h >> 31;
      if (nul != 0) break;
    }
    h *= 0x94d049bb133111ebull;
    return h ^ (h >> 29);
  }

  // < 0, 0 or > 0, as the order above.
  [[gnu::always_inline]] static int compare(const limited_length_string& a,
                                            const limited_length_string& b) noexcept {
    bool aSet = a.isSet();
    bool bSet = b.isSet();
    if (!aSet || !bSet) return static_cast<int>(aSet) - static_cast<int>(bSet);
    return compareTexts(a.m_text, b.m_text);
  }
  [[gnu::always_inline]] friend bool operator<(const limited_length_string& a,
                                               const limited_length_string& b) noexcept {
    return compare(a, b) < 0;
  }
  // Inline, as the comparisons: a look-up checks the key it was led to with it.
  [[gnu::always_inline]] friend bool operator==(const limited_length_string& a,
                                                const limited_length_string& b) noexcept {
    const bool aSet = a.isSet();
    if (aSet != b.isSet()) return false;
    return !aSet || compareTexts(a.m_text, b.m_text) == 0;
  }

 private:
  static std::size_t strnlen(const CharT* text, std::size_t limit) noexcept {
    const void* nul = std::memchr(text, 0, limit);
    return nul ? static_cast<std::size_t>(static_cast<const CharT*>(nul) - text) : limit;
  }

  // strncmp(a, b, N), eight bytes at a time and inline: the index search compares a key with
  // a dozen or more stored keys, which share long prefixes. Reads only the N bytes of each.
  [[gnu::always_inline]] static int compareTexts(const CharT* a, const CharT* b) noexcept {
    constexpr uint64_t kLow = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
      for (; i + 8 <= N; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        // The lowest byte that differs or ends a's text (a NUL) decides; bytes above the first
        // NUL may be flagged wrongly, but never below it.
        const uint64_t stop = (x ^ y) | ((x - kLow) & ~x & kHigh);
        if (stop != 0) {
          const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(stop)) / 8;
          return static_cast<int>(static_cast<unsigned char>(a[at])) -
                 static_cast<int>(static_cast<unsigned char>(b[at]));
        }
      }
    }
    for (; i < N; ++i) {
      const auto x = static_cast<unsigned char>(a[i]);
      const auto y = static_cast<unsigned char>(b[i]);
      if (x != y || x == 0) return static_cast<int>(x) - static_cast<int>(y);
    }
    return 0;
  }

  bool store(const CharT* text, std::size_t length) noexcept {
    if (!fits(length)) {
      std::memset(m_text, 0, N);
      return false;
    }
    std::memmove(m_text, text, length + 1);
    m_text[N - 1] = 0;
    if (m_text[0] == 0) m_text[1] = 1;
    return true;
  }

  CharT m_text[N];
};

static_assert(sizeof(limited_length_string<128, char>) == 128);
static_assert(sizeof(limited_length_string<16, char>) == 16);

}  // namespace ORX
