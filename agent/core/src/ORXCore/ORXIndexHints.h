// ORXIndexHints: where the keys of one sorted index were, for one thread's look-ups.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace ORX {

// A hash table from a key to the position its entry had in one array of entries (each with a
// `key` that has hash() and ==) when the table was made. Only a hint: find() returns an entry
// only after it checked that entry's key, so a table made from an array that has changed since,
// or that a writer changed while it was read, costs its caller a binary search and never gives
// a wrong answer. Its caller keeps it per thread, so it takes no lock.
//
// Invariants: m_slots is empty or a power of two in size and at most half full; a slot with
// check 0 is free.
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
    const uint32_t check = checkOf(hash);
    for (size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
      const Slot slot = m_slots[i];
      if (slot.check == 0) return nullptr;
      if (slot.check == check && slot.index < count && first[slot.index].key == key)
        return first + slot.index;
    }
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
  struct Slot {
    uint32_t check = 0;  // the hash's high half, never 0 in a used slot
    uint32_t index = 0;  // of the entry when the table was made
  };
  static uint32_t checkOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 32) | 1; }

  void rebuild(const Entry* first, uint32_t count) {
    m_first = nullptr;
    if (count < kMinEntries || count > kMaxEntries) {
      std::vector<Slot>().swap(m_slots);
      return;
    }
    const size_t slots = std::bit_ceil(size_t{count} * 2);
    try {
      m_slots.assign(slots, Slot{});
    } catch (const std::bad_alloc&) {
      std::vector<Slot>().swap(m_slots);  // look-ups go on without hints
      return;
    }
    m_mask = slots - 1;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t hash = first[i].key.hash();
      size_t at = hash & m_mask;
      while (m_slots[at].check != 0) at = (at + 1) & m_mask;
      m_slots[at] = {checkOf(hash), i};
    }
    m_first = first;
  }

  const Entry* m_first = nullptr;  // the array the table was made from; only compared
  std::vector<Slot> m_slots;
  size_t m_mask = 0;
  uint32_t m_misses = 0;
};

}  // namespace ORX
