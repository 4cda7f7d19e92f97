// ORXHashSlots: open addressing over positions in a sequence that its owner keeps.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ORX {

// Each slot holds the high half of a key's hash and the key's position in the owner's sequence;
// the owner says, for a position, whether it holds the key sought. So the table stores no key
// and may be made from a sequence that has changed since: find() only returns a position the
// owner confirmed.
//
// Invariants: m_slots is empty or a power of two in size; at most half the slots are used; a
// slot with check 0 is free.
class ORXHashSlots {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Empties the table and sizes it for `count` positions. May throw std::bad_alloc.
  void reset(size_t count) {
    m_slots.assign(std::bit_ceil(count * 2 < 16 ? size_t{16} : count * 2), Slot{});
    m_mask = m_slots.size() - 1;
    m_used = 0;
  }
  // Empties the table and gives its memory back.
  void release() {
    std::vector<Slot>().swap(m_slots);
    m_mask = 0;
    m_used = 0;
  }
  // True when another add() would need a reset() to a larger count first.
  bool full() const { return (m_used + 1) * 2 > m_slots.size(); }

  // The first position recorded under `hash` for which `holds(position)` is true, or kNone.
  template <typename Holds>
  uint32_t find(uint64_t hash, Holds&& holds) const {
    if (m_slots.empty()) return kNone;
    const uint32_t check = checkOf(hash);
    for (size_t i = hash & m_mask; m_slots[i].check != 0; i = (i + 1) & m_mask) {
      const Slot slot = m_slots[i];
      if (slot.check == check && holds(slot.position)) return slot.position;
    }
    return kNone;
  }
  // Records `position` under `hash`. REQUIRES: !full().
  void add(uint64_t hash, uint32_t position) {
    size_t i = hash & m_mask;
    while (m_slots[i].check != 0) i = (i + 1) & m_mask;
    m_slots[i] = {checkOf(hash), position};
    ++m_used;
  }

 private:
  struct Slot {
    uint32_t check = 0;  // the hash's high half, never 0 in a used slot
    uint32_t position = 0;
  };
  static uint32_t checkOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 32) | 1; }

  std::vector<Slot> m_slots;
  size_t m_mask = 0;
  size_t m_used = 0;
};

}  // namespace ORX
