/*
 * Moves index entries with one shared loop, compiled for three instruction sets. The first call
 * picks the widest set the processor supports, and later calls reuse that choice. Keys are copied
 * unchanged, while links are corrected for the distance moved, which is the same for the whole
 * call.
 */
#include "ORXCore/internal/ORXIndexMoves.h"

#include <cstring>

namespace ORX::detail {
namespace {

constexpr int32_t kNull = 1;              // pointer_type's null
constexpr int32_t kOutside = INT32_MIN;   // pointer_type's word that leads outside any region

[[gnu::always_inline]] inline void moveOne(char* to, const char* from, intptr_t moved) {
  std::memcpy(to, from, kMovedKeyBytes);
  int32_t link;
  std::memcpy(&link, from + kMovedKeyBytes, sizeof link);
  // A link counts from its own address, so moving it up one entry (132 bytes) turns 1000 into 868.
  // A link of 133 would become 1 and read as null, so it turns into kOutside instead.
  if (link != kNull) {
    const int64_t diff = int64_t{link} - moved;
    link = diff < INT32_MIN || diff > INT32_MAX || diff == kNull ? kOutside
                                                                 : static_cast<int32_t>(diff);
  }
  std::memcpy(to + kMovedKeyBytes, &link, sizeof link);
  // The next entry's stores stay after this one's.
  asm volatile("" : : : "memory");
}

// Forced inlining lets the loop be compiled for each caller's own target.
[[gnu::always_inline]] inline void moveAll(char* to, const char* from, uint32_t count,
                                           bool descending) {
  const intptr_t moved = to - from;
  // Shifting up by one slot, entry 0 lands on entry 1, which must have moved already.
  if (descending) {
    for (size_t i = count; i-- > 0;)
      moveOne(to + i * kMovedEntryBytes, from + i * kMovedEntryBytes, moved);
  } else {
    for (size_t i = 0; i < count; ++i)
      moveOne(to + i * kMovedEntryBytes, from + i * kMovedEntryBytes, moved);
  }
}

// The same moves compiled for each width of vector: the key goes in two, four or eight moves.
[[gnu::target("avx512f")]] void moveWide(char* to, const char* from, uint32_t count,
                                         bool descending) noexcept {
  moveAll(to, from, count, descending);
}
[[gnu::target("avx2")]] void moveMedium(char* to, const char* from, uint32_t count,
                                        bool descending) noexcept {
  moveAll(to, from, count, descending);
}
void moveNarrow(char* to, const char* from, uint32_t count, bool descending) noexcept {
  moveAll(to, from, count, descending);
}

using Moves = void (*)(char*, const char*, uint32_t, bool) noexcept;

Moves movesForThisProcessor() {
  __builtin_cpu_init();
  // Processors with AVX-512F also report AVX2, so the wider test comes first.
  if (__builtin_cpu_supports("avx512f")) return moveWide;
  if (__builtin_cpu_supports("avx2")) return moveMedium;
  return moveNarrow;
}

}  // namespace

void moveIndexEntries(char* to, const char* from, uint32_t count, bool descending) noexcept {
  static const Moves moves = movesForThisProcessor();
  moves(to, from, count, descending);
}

}  // namespace ORX::detail
