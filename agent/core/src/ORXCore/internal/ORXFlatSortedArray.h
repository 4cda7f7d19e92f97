// A fixed-capacity array of key/value entries kept sorted by key, laid out to live inside one
// block of an ORXSharedMemoryManager region, and the array block that carries it.
//
// Layout (little-endian, packed), for key limited_length_string<128,char> and a 4-byte value:
//   entry   0  key (128 bytes)   128  value (int32 offset pointer; 1 = null)     = 132 bytes
//   array   0  uint32 m_count    4    uint32 m_spare    8  entries[m_count + m_spare]
//   block   0  int32  m_uses     4    array
// The declared array holds one entry (140 bytes); n entries take (n - 1) * 132 + 140 bytes.
// The block's head (m_uses, m_count, m_spare) is kHeadBytes = 12 bytes, so a block of n entries
// takes bytesFor(n) = 12 + 132 * n. A fresh block (144 bytes) holds m_uses 0, m_count 0,
// m_spare 1 and one entry with an all-zero key and a null value. These numbers are named once,
// below, and checked against the structs' own offsets; readers of a region use the names.
//
// Invariants:
//   - entries [0, m_count) are in non-descending key order; equal keys may repeat;
//   - m_count + m_spare is the number of slots the block was sized for;
//   - slots from m_count on are unused and keep whatever they held;
//   - values are offset pointers: every entry copy re-relativises the value, never a raw copy.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <functional>

#include "ORXCommon/ORXLog.h"
#include "ORXCore/ORXContainers.h"
#include "ORXCore/internal/ORXIndexMoves.h"
#include "ORXCore/internal/ORXSharedMemoryManager.h"

namespace ORX {

// Function names for the fatal records of one array instance: the template's name, unless the
// module that owns an instance specialises this with the instance's full name (the SID cache
// does, in ORXLibLocal/ORXSIDCacheLogic.h).
// What a look-up in an array found; kBroken when the entries are out of order at the key (an
// array in a file that another process damaged).
enum class ORXLookup { kAbsent, kFound, kBroken };

namespace detail {
// Test seam: when set, called after each entry an insert or a remove has moved, with the number
// moved so far (a test's child ends itself there, leaving a shift half done).
inline void (*g_orxShiftHook)(uint32_t moved) = nullptr;
}  // namespace detail

template <typename Array>
struct ORXFlatSortedArrayNames {
  static constexpr const char* at = "ORX::ORXFlatSortedArray::at";
  static constexpr const char* findIndex = "ORX::ORXFlatSortedArray::findIndex";
  static constexpr const char* insert = "ORX::ORXFlatSortedArray::insert";
  static constexpr const char* remove = "ORX::ORXFlatSortedArray::remove";
  static constexpr const char* update = "ORX::ORXFlatSortedArray::update";
};

#pragma pack(push, 1)

// Lives inside a mapped region and is used only in place (never constructed or copied as an
// object). One thread at a time, under the owner's exclusive lock on the region.
template <typename Key, typename Value, typename Compare = std::less<Key>,
          typename Traits = ORXSharedMemoryManager::traits_type>
class ORXFlatSortedArray {
 public:
  using key_type = Key;
  using value_type = Value;
  using element_type = typename Value::element_type;  // what a value points to

  struct entry_type {
    Key key;
    Value value;
  };

  static constexpr const char* kModule = "ORXLibLocal";
  static constexpr const char* kSource = "agent/core/src/ORXCore/ORXFlatSortedArray";
  // The lines of the fatal records, one per check; fixed, since readers of the log know them.
  static constexpr int kLineAtPastEnd = 91;           // at: index > m_count
  static constexpr int kLineOrderBroken = 160;        // findIndex: the lower bound is below the key
  static constexpr int kLineInsertWithoutRoom = 173;  // insert: m_spare == 0
  static constexpr int kLineRemovePastEnd = 205;      // remove: index >= m_count
  static constexpr int kLineUpdatePastEnd = 239;      // update: index >= m_count

  // Bytes before the first entry slot (m_count, m_spare), and of one slot.
  static constexpr uint32_t kHeadBytes = 8;
  static constexpr uint32_t kEntryBytes = sizeof(entry_type);

  // Bytes of an array with `slots` entry slots: (slots - 1) * sizeof(entry) + sizeof(array).
  static constexpr uint32_t bytesFor(uint32_t slots) noexcept {
    return kHeadBytes + kEntryBytes * slots;
  }

  ORXFlatSortedArray() = delete;
  ORXFlatSortedArray(const ORXFlatSortedArray&) = delete;
  ORXFlatSortedArray& operator=(const ORXFlatSortedArray&) = delete;

  // One empty array with one unused slot whose key is all zero and whose value is null.
  void initialize() noexcept {
    static_assert(offsetof(ORXFlatSortedArray, m_entries) == kHeadBytes);
    static_assert(sizeof(ORXFlatSortedArray) == bytesFor(1));
    m_count = 0;
    m_spare = 1;
    std::memset(static_cast<void*>(&m_entries[0].key), 0, sizeof(Key));
    m_entries[0].value = nullptr;
  }

  uint32_t count() const noexcept { return m_count; }
  uint32_t spare() const noexcept { return m_spare; }

  // Entry [index]; index == m_count gives the address just past the last entry.
  entry_type* at(uint32_t index) noexcept {
    if (index > m_count) fatal(kLineAtPastEnd, Names::at);
    return entries() + index;
  }
  const entry_type* at(uint32_t index) const noexcept {
    return const_cast<ORXFlatSortedArray*>(this)->at(index);
  }
  entry_type* begin() noexcept { return entries(); }
  entry_type* end() noexcept { return entries() + m_count; }
  const entry_type* begin() const noexcept { return entries(); }
  const entry_type* end() const noexcept { return entries() + m_count; }

  // Lower bound of `key`: true with its index when an equal key is present, else false with
  // the index where it would go. O(log n), no allocation, no copy.
  // An order found broken at the key ends the process (see lookup for an array others write).
  bool findIndex(const Key& key, uint32_t& index) const noexcept {
    const ORXLookup found = lookup(key, index);
    if (found == ORXLookup::kBroken) fatal(kLineOrderBroken, Names::findIndex);
    return found == ORXLookup::kFound;
  }
  // findIndex that reports an order found broken at the key instead of ending the process.
  ORXLookup lookup(const Key& key, uint32_t& index) const noexcept {
    return lookupIn(entries(), m_count, key, index);
  }
  // lookup over the `count` entries from `base`, which need not be this array's own (an index
  // read without the lock passes the count it read once).
  static ORXLookup lookupIn(const entry_type* base, uint32_t count, const Key& key,
                            uint32_t& index) noexcept {
    Compare less;
    uint32_t first = 0;
    uint32_t n = count;
    while (n > 0) {
      uint32_t half = n / 2;
      uint32_t mid = first + half;
      if (less(base[mid].key, key)) {
        first = mid + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    index = first;
    if (first >= count) return ORXLookup::kAbsent;
    if (less(key, base[first].key)) return ORXLookup::kAbsent;
    // The search guarantees the entry is not below the key unless the order is broken.
    if (less(base[first].key, key)) return ORXLookup::kBroken;
    return ORXLookup::kFound;
  }

  // The target of the value stored for `key`, or null when the key is absent. The address is
  // valid while the region keeps its base address.
  element_type* find(const Key& key) const noexcept {
    uint32_t index;
    return findIndex(key, index) ? entries()[index].value.get() : nullptr;
  }

  // Inserts (key, value) at the key's lower bound, before any entries with an equal key
  // (callers look the key up first). Returns the new entry.
  // REQUIRES: m_spare > 0 (fatal otherwise).
  //
  // The stores are ordered for a writer killed between any two of them: m_count + m_spare
  // never exceeds the slots, the slot taken into [0, m_count) holds a null value until the
  // shift fills it, and the shift copies whole entries one at a time from the end, so every
  // entry the array held stays whole in [0, m_count) (beside at most one copy of itself and one
  // torn slot, whose key is paired with another key's item, which a mend can tell). So every
  // old entry survives and the new one is either whole or recognisably not there.
  entry_type* insert(Key key, element_type* value) noexcept {
    uint32_t pos;
    findIndex(key, pos);
    return insertAt(pos, key, value);
  }
  // The same at `pos`, the key's lower bound as a lookup just found it (the array unchanged
  // since, or copied whole).
  entry_type* insertAt(uint32_t pos, Key key, element_type* value) noexcept {
    if (m_spare == 0) fatal(kLineInsertWithoutRoom, Names::insert);
    if (pos > m_count) fatal(kLineAtPastEnd, Names::at);
    entry_type* e = entries();
    e[m_count].value = nullptr;
    storeOrder();
    --m_spare;
    storeOrder();
    ++m_count;
    storeOrder();
    if (detail::g_orxShiftHook == nullptr) {
      moveEntries(e + pos + 1, e + pos, m_count - 1 - pos, true);
    } else {
      for (uint32_t i = m_count - 1; i > pos; --i) {
        moveEntry(e[i], e[i - 1]);
        detail::g_orxShiftHook(m_count - i);
      }
    }
    storeOrder();
    e[pos].value = value;
    e[pos].key = key;
    return e + pos;
  }

  // Removes entry [index] and returns the address of slot [index] after the shift. The item
  // the value pointed to is the caller's to release; the vacated last slot is not cleared.
  // Ordered like insert, whole entries one at a time from [index]: until m_count drops, the
  // entries after [index] stay whole in [0, m_count).
  entry_type* remove(uint32_t index) noexcept {
    if (index >= m_count) fatal(kLineRemovePastEnd, Names::remove);
    entry_type* e = entries();
    if (detail::g_orxShiftHook == nullptr) {
      moveEntries(e + index, e + index + 1, m_count - 1 - index, false);
    } else {
      for (uint32_t i = index; i + 1 < m_count; ++i) {
        moveEntry(e[i], e[i + 1]);
        detail::g_orxShiftHook(i + 1 - index);
      }
    }
    storeOrder();
    --m_count;
    storeOrder();
    ++m_spare;
    return e + index;
  }

  void update(uint32_t index, element_type* value) noexcept {
    if (index >= m_count) fatal(kLineUpdatePastEnd, Names::update);
    entries()[index].value = value;
  }

  // Entry [to] := entry [from], re-relativising the value (the mend's compaction).
  void moveEntryAt(uint32_t to, uint32_t from) noexcept {
    moveEntry(entries()[to], entries()[from]);
  }

  // Takes the source's counts and copies its entries, re-relativising each value.
  // REQUIRES: this array has room for source.m_count entries; the owner then corrects m_spare.
  void copy(const ORXFlatSortedArray& source) noexcept {
    m_count = source.m_count;
    m_spare = source.m_spare;
    moveEntries(entries(), source.entries(), m_count, false);
  }

  uint32_t m_count;
  uint32_t m_spare;
  entry_type m_entries[1];  // m_count + m_spare slots in the block

 private:
  using Names = ORXFlatSortedArrayNames<ORXFlatSortedArray>;

  [[noreturn]] static void fatal(int line, const char* function) noexcept {
    ORX::abort(kModule, kSource, line, function, function);
  }
  // Keeps the compiler from moving stores across: a process killed in between leaves them in
  // program order (the array lives in a file other processes map).
  static void storeOrder() noexcept { std::atomic_signal_fence(std::memory_order_seq_cst); }
  // to = from, for a shift or a copy of the array: the key byte for byte, the value moved by
  // the distance between the two entries. Entry by entry in program order, so that a writer
  // killed inside a shift leaves at most the one entry it was writing torn.
  static void moveEntry(entry_type& to, const entry_type& from) noexcept {
    std::memcpy(static_cast<void*>(&to.key), &from.key, sizeof(Key));
    to.value.assignMoved(from.value,
                         reinterpret_cast<const char*>(&to) - reinterpret_cast<const char*>(&from));
    storeOrder();
  }
  // The `count` entries at `from` to `to`, as moveEntry moves each, from the last one down when
  // `descending`: for the entries of cache files, with the processor's widest vector moves.
  static void moveEntries(entry_type* to, const entry_type* from, uint32_t count,
                          bool descending) noexcept {
    if constexpr (sizeof(Key) == detail::kMovedKeyBytes &&
                  sizeof(entry_type) == detail::kMovedEntryBytes &&
                  std::is_same_v<Value, ORXSharedMemoryManager::pointer_type<element_type>>) {
      static_assert(offsetof(entry_type, value) == detail::kMovedKeyBytes);
      detail::moveIndexEntries(reinterpret_cast<char*>(to), reinterpret_cast<const char*>(from),
                               count, descending);
    } else if (descending) {
      for (uint32_t i = count; i-- > 0;) moveEntry(to[i], from[i]);
    } else {
      for (uint32_t i = 0; i < count; ++i) moveEntry(to[i], from[i]);
    }
  }
  // The slots run past the declared one, up to the block's end.
  entry_type* entries() noexcept { return reinterpret_cast<entry_type*>(&m_entries[0]); }
  const entry_type* entries() const noexcept {
    return reinterpret_cast<const entry_type*>(&m_entries[0]);
  }
};

// The heap block that carries an array: a use count (one for the region's root, one for each
// reader that holds the block) followed by the array. Lives in place like the array.
template <typename Array>
struct ORXFlatSortedArrayBlock {
  using key_type = typename Array::key_type;
  using entry_type = typename Array::entry_type;

  // Payload offsets of the head's counts, the head's size (the offset of entry 0) and the size
  // of one entry: the one statement of the block's layout that readers of raw bytes use.
  static constexpr uint32_t kCountAt = 4;
  static constexpr uint32_t kSpareAt = 8;
  static constexpr uint32_t kHeadBytes = 12;
  static constexpr uint32_t kEntryBytes = Array::kEntryBytes;
  static constexpr uint32_t kValueAt = offsetof(entry_type, value);  // inside an entry

  // Payload offset of entry [index], in 64 bits (it cannot wrap); entryAt(n) is also the bytes
  // of a block with n slots, for sizes that may exceed 32 bits.
  static constexpr uint64_t entryAt(uint64_t index) noexcept {
    return kHeadBytes + static_cast<uint64_t>(kEntryBytes) * index;
  }
  // Bytes of a block with `slots` entry slots.
  static constexpr uint32_t bytesFor(uint32_t slots) noexcept {
    return kHeadBytes + kEntryBytes * slots;
  }
  // A fresh block: one slot.
  static constexpr uint32_t kFreshBytes = bytesFor(1);

  ORXFlatSortedArrayBlock() = delete;
  ORXFlatSortedArrayBlock(const ORXFlatSortedArrayBlock&) = delete;
  ORXFlatSortedArrayBlock& operator=(const ORXFlatSortedArrayBlock&) = delete;

  // Formats kFreshBytes bytes at `payload` as a fresh block (m_uses 0) and returns it.
  static ORXFlatSortedArrayBlock* initialize(void* payload) noexcept {
    static_assert(offsetof(ORXFlatSortedArrayBlock, m_uses) == 0);
    static_assert(offsetof(ORXFlatSortedArrayBlock, m_array) + offsetof(Array, m_count) ==
                  kCountAt);
    static_assert(offsetof(ORXFlatSortedArrayBlock, m_array) + offsetof(Array, m_spare) ==
                  kSpareAt);
    static_assert(offsetof(ORXFlatSortedArrayBlock, m_array) + Array::kHeadBytes == kHeadBytes);
    static_assert(sizeof(ORXFlatSortedArrayBlock) == kFreshBytes);
    auto* block = static_cast<ORXFlatSortedArrayBlock*>(payload);
    block->m_uses = 0;
    block->m_array.initialize();
    return block;
  }

  uint32_t bytesInUse() const noexcept { return bytesFor(m_array.m_count); }
  uint32_t bytesForOneMore() const noexcept { return bytesFor(m_array.m_count + 1); }
  // Sets m_spare from the byte size the block was requested with (not the heap's rounded size).
  // A size below bytesInUse() leaves no spare slot.
  void setCapacity(uint32_t blockBytes) noexcept {
    uint32_t inUse = bytesInUse();
    m_array.m_spare = blockBytes >= inUse ? (blockBytes - inUse) / kEntryBytes : 0;
  }
  bool isShared() const noexcept { return m_uses > 1; }
  // Adds one use, unless the count is below 0 or at INT32_MAX (a damaged file): false, unchanged.
  [[nodiscard]] bool addUse() noexcept {
    if (m_uses < 0 || m_uses == INT32_MAX) return false;
    ++m_uses;
    return true;
  }
  // Copies the source's array (see ORXFlatSortedArray::copy) and its use count.
  void copy(const ORXFlatSortedArrayBlock& source) noexcept {
    m_array.copy(source.m_array);
    m_uses = source.m_uses;
  }

  int32_t m_uses;
  Array m_array;
};

#pragma pack(pop)

static_assert(std::endian::native == std::endian::little, "index arrays are stored little-endian");

}  // namespace ORX
