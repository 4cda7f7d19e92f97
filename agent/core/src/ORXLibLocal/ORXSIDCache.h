// The SID cache: the record kept for one SID (ORXSIDItem).
//
// Layout of an ORXSIDItem (little-endian, packed; stored in the cache file byte for byte):
//   0    int32      m_refs      reference count word, managed by the cache
//   4    128 bytes  m_keySid    limited_length_string<128,char>: the SID this record belongs to
//   132  uint32     m_sidCount  texts in m_sids
//   136  128 bytes  m_sids[m_sidCount]: the implied SID texts, in the order they were added
// The type declares one text, so sizeof is 264; a record of n texts takes 136 + 128 * n bytes
// and is always handled through a pointer to a buffer of that size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ORXCore/ORXContainers.h"

namespace ORX {

class ORXRegionReader;
struct ORXHeapReport;

#pragma pack(push, 1)

// A record in ordinary memory belongs to one thread at a time; a stored record is read and
// written only under the cache's lock and is never changed in place. Holds no pointer, so it is
// copied with a plain byte copy.
struct ORXSIDItem {
  using text_type = limited_length_string<128, char>;

  static constexpr uint32_t kHeaderBytes = 136;
  static constexpr uint32_t kTextBytes = sizeof(text_type);

  // Bytes of a record with `texts` texts.
  static constexpr uint32_t sizeFor(uint32_t texts) noexcept {
    return kHeaderBytes + kTextBytes * texts;
  }
  uint32_t size() const noexcept { return sizeFor(m_sidCount); }

  // Hands out the record's own bytes for the cache to store. `replaced` (the stored record this
  // one replaces, or null) is not used. Returns 0.
  int getRawData(const void*& data, uint32_t& size, const void* replaced) const noexcept;

  // Index of the first text equal to `text`, or -1.
  int findSID(text_type text) const noexcept;

  // A new record: this one with `text` appended (no duplicate check; callers use findSID
  // first). This record is unchanged. The caller owns the result; its deleter frees the buffer.
  // Throws std::bad_alloc when memory runs out or the record would pass 4 GiB.
  std::shared_ptr<ORXSIDItem> addSID(text_type text) const;

  // A new record: this one without the first text equal to `text` (order kept; may hold no
  // text at all, its m_refs word not written), or an empty pointer when `text` is not here.
  std::shared_ptr<ORXSIDItem> removeSID(text_type text) const;

  // Checks a stored record at region offset `payload` (outside input): it lies in a live heap
  // block of `heap` large enough for its m_sidCount texts, holds at least one text, has a
  // positive m_refs, its key equals `key` and every text ends within its 128 bytes. Appends
  // problems, in words, to `problems`. Reads only inside `region`.
  static void checkStored(const ORXRegionReader& region, const ORXHeapReport& heap,
                          uint32_t payload, const text_type& key,
                          std::vector<std::string>& problems);

  int32_t m_refs = 0;
  text_type m_keySid;
  uint32_t m_sidCount = 0;
  text_type m_sids[1];  // m_sidCount texts in the record's buffer
};

#pragma pack(pop)

static_assert(offsetof(ORXSIDItem, m_refs) == 0);
static_assert(offsetof(ORXSIDItem, m_keySid) == 4);
static_assert(offsetof(ORXSIDItem, m_sidCount) == 132);
static_assert(offsetof(ORXSIDItem, m_sids) == 136);
static_assert(sizeof(ORXSIDItem) == 264);
static_assert(std::is_trivially_copyable_v<ORXSIDItem>);

}  // namespace ORX
