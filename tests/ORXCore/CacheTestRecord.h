// The record the cache logic tests store: what ORXCacheRecord asks of a record and nothing more,
// laid out as the SID cache's record is, so that the byte-level tests keep their offsets.
//
// Layout (little-endian, packed):
//   0    int32      m_refs      the cache's reference count word
//   4    128 bytes  m_keySid    the key
//   132  uint32     m_sidCount  texts in m_sids
//   136  128 bytes  m_sids[m_sidCount]
// sizeof is 264 (one text); a record of n texts takes 136 + 128 * n bytes in one buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ORXCommon/ORXLog.h"
#include "ORXCore/ORXContainers.h"
#include "ORXCore/internal/ORXCacheRecord.h"
#include "ORXCore/internal/ORXSharedMemoryCheck.h"

namespace ORX::test {

#pragma pack(push, 1)

// Value type; one thread at a time.
struct TestRecord {
  using text_type = limited_length_string<128, char>;

  static constexpr uint32_t kHeaderBytes = 136;
  static constexpr uint32_t kTextBytes = sizeof(text_type);

  static constexpr uint32_t sizeFor(uint32_t texts) noexcept {
    return texts > (UINT32_MAX - kHeaderBytes) / kTextBytes ? UINT32_MAX
                                                             : kHeaderBytes + kTextBytes * texts;
  }
  // UINT32_MAX for a count too large for 32 bits (only a damaged file holds one).
  uint32_t size() const noexcept { return sizeFor(m_sidCount); }
  int getRawData(const void*& data, uint32_t& bytes, const void* /*replaced*/) const noexcept {
    data = this;
    bytes = size();
    return 0;
  }

  int32_t m_refs = 0;
  text_type m_keySid;
  uint32_t m_sidCount = 0;
  text_type m_sids[1];
};

#pragma pack(pop)

static_assert(offsetof(TestRecord, m_keySid) == 4 && offsetof(TestRecord, m_sidCount) == 132 &&
              offsetof(TestRecord, m_sids) == 136 && sizeof(TestRecord) == 264);

}  // namespace ORX::test

namespace ORX {

// The stored test record is intact when it lies inside the limits, counts at least one
// reference, holds 1 or more texts and its key, and every text ends within its field.
template <>
struct ORXStoredRecordCheck<test::TestRecord> {
  using Record = test::TestRecord;
  static bool check(const ORXRegionReader& region, uint32_t payload, const Record::text_type& key,
                    const ORXStoredRecordLimits& limits, uint32_t* size,
                    std::vector<std::string>* problems) {
    std::vector<std::string> found;
    auto fits = [&](uint64_t bytes) {
      return limits.heap != nullptr ? limits.heap->holdsPayload(payload, bytes)
                                    : payload % 8 == 0 && region.contains(payload, bytes);
    };
    if (!fits(Record::kHeaderBytes)) {
      found.push_back(formatString("item at %u lies outside its block", payload));
    } else {
      const uint32_t count = *region.u32(payload + offsetof(Record, m_sidCount));
      const uint64_t bytes = uint64_t{Record::kTextBytes} * count + Record::kHeaderBytes;
      if (*region.i32(payload + offsetof(Record, m_refs)) < 1)
        found.push_back(formatString("item at %u has no reference", payload));
      if (count == 0 || !fits(bytes) || bytes > limits.maxSize) {
        found.push_back(formatString("item at %u: %u texts", payload, count));
      } else {
        const unsigned char* keyBytes = region.bytes(payload + offsetof(Record, m_keySid));
        Record::text_type stored;
        std::memcpy(static_cast<void*>(&stored), keyBytes, Record::kTextBytes);
        if (keyBytes[Record::kTextBytes - 1] != 0 || !(stored == key))
          found.push_back(formatString("item at %u holds another key", payload));
        for (uint32_t i = 0; i < count; ++i)
          if (region.bytes(payload + Record::sizeFor(i))[Record::kTextBytes - 1] != 0)
            found.push_back(formatString("item at %u: text %u does not end", payload, i));
        if (found.empty()) *size = static_cast<uint32_t>(bytes);
      }
    }
    if (problems != nullptr) problems->insert(problems->end(), found.begin(), found.end());
    return found.empty();
  }
  static uint32_t storedSize(const void* stored) noexcept {
    uint32_t count;
    std::memcpy(&count, static_cast<const char*>(stored) + offsetof(Record, m_sidCount),
                sizeof count);
    return Record::sizeFor(count);
  }
};

static_assert(ORXCacheRecord<test::TestRecord>);

}  // namespace ORX
