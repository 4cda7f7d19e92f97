// ORXIndexHints: where the keys of one sorted index were, for one thread's look-ups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "ORXCore/internal/ORXHashSlots.h"

namespace ORX {

// A hash table from a key to the position its entry had in one array of entries (each with a
// `key` that has hash() and ==) when the table was made. Only a hint: find() returns an entry
// only after it checked that entry's key, so a table made from an array that has changed since,
// or that a writer changed while it was read, costs its caller a binary search and never gives
// a wrong answer. Its caller keeps it per thread, so it takes no lock.
//
// Invariant: m_first is null unless m_slots was made from the entries at m_first.
template <typename Entry>
class ORXIndexHints {
 public:
  // A smaller array is searched about as fast as a key is hashed; a larger one would make each
  // thread's table too large (8 bytes a slot, two slots an entry).
  static constexpr uint32_t kMinEntries = 512;
  static constexpr uint32_t kMaxEntries = uint32_t{1} << 18;

  // The entry among the `count` from `first` whose key equals `key` (of hash `hash`), if the
  // table was made from the array at `first` and its slot for the key still leads to it; null
  // when it does not know (the key may still be there).
  template <typename Key>
  const Entry* find(const Entry* first, uint32_t count, const Key& key, uint64_t hash) const {
    if (first != m_first) return nullptr;
    const uint32_t at = m_slots.find(
        hash, [&](uint32_t index) { return index < count && first[index].key == key; });
    return at == ORXHashSlots::kNone ? nullptr : first + at;
  }

  // Tells the table that a key it could not lead to is among the `count` entries from `first`
  // after all. Once such misses would have paid for it, the table is made again from those
  // entries: a rebuild costs about as much as count / 8 binary searches.
  void missed(const Entry* first, uint32_t count) {
    if (++m_misses < count / 8 + 16) return;
    m_misses = 0;
    rebuild(first, count);
  }

 private:
  void rebuild(const Entry* first, uint32_t count) {
    m_first = nullptr;
    if (count < kMinEntries || count > kMaxEntries) {
      m_slots.release();
      return;
    }
    try {
      m_slots.reset(count);
    } catch (const std::bad_alloc&) {
      m_slots.release();  // look-ups go on without hints
      return;
    }
    for (uint32_t i = 0; i < count; ++i) m_slots.add(first[i].key.hash(), i);
    m_first = first;
  }

  const Entry* m_first = nullptr;  // the array the table was made from; only compared
  ORXHashSlots m_slots;
  uint32_t m_misses = 0;
};

}  // namespace ORX
