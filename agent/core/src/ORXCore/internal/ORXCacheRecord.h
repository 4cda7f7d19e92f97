// What the cache logic, its structure check (ORXCacheCheck.h) and its mend (ORXCacheMend.h) need
// of the record type they store: the ORXCacheRecord concept, and the stored-record check that
// the module owning a record type provides (ORXStoredRecordCheck).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "ORXCore/internal/ORXSharedMemoryCheck.h"

namespace ORX {

// What a stored record must lie inside, for ORXStoredRecordCheck<Record>::check.
struct ORXStoredRecordLimits {
  // When given, a live block of this heap large enough for the record (the structure check);
  // else the region, at an 8-aligned offset (the mend and the salvage, which trust no heap).
  const ORXHeapReport* heap = nullptr;
  // The most bytes the record may claim.
  uint32_t maxSize = UINT32_MAX;
};

// The check of one record as the file stores it (outside input), specialised by the module that
// owns the record type:
//   static bool check(const ORXRegionReader& region, uint32_t payload, const text_type& key,
//                     const ORXStoredRecordLimits& limits, uint32_t* size,
//                     std::vector<std::string>* problems);
// Whether the record at region offset `payload` is intact: it lies inside what `limits` says,
// its m_refs is at least 1, its key is `key`, and its own fields are sound. `*size` receives its
// bytes when it is intact. With `problems` every fault found is appended in words, else the check
// ends at the first. Reads only inside `region`.
//   static uint32_t storedSize(const void* stored) noexcept;
// The bytes the record at `stored` claims (its size()), from one read of the fields it depends
// on, which may be any value (others may write them meanwhile): a look-up copies that many bytes
// and then checks that its copy claims as many.
template <typename Record>
struct ORXStoredRecordCheck;

// A record the cache stores: a fixed head that the file holds byte for byte, followed by as many
// bytes as size() says, in one buffer.
//   - trivially copyable (copied with memcpy in and out of the file) and default constructible,
//     with a standard layout (fields found by offset);
//   - m_refs, an int32 at offset 0: the count of index blocks that name the stored record, kept
//     by the cache alone (a record in ordinary memory may hold anything there);
//   - m_keySid, its key, of the type text_type that the index is keyed by;
//   - size(), the record's bytes, never below sizeof(Record) for a sound record;
//   - getRawData(data, size, replaced), the bytes to store (told of the stored record it
//     replaces, or null), 0 on success;
//   - a stored-record check, ORXStoredRecordCheck<Record>::check and ::storedSize.
template <typename R>
concept ORXCacheRecord = std::is_trivially_copyable_v<R> && std::is_default_constructible_v<R> &&
    std::is_standard_layout_v<R> && std::same_as<decltype(R::m_refs), int32_t> &&
    offsetof(R, m_refs)
== 0 && std::same_as<decltype(R::m_keySid), typename R::text_type>&& requires(
            const R& record, const void*& data, uint32_t& size, const ORXRegionReader& region,
            uint32_t payload, const typename R::text_type& key, const ORXStoredRecordLimits& limits,
            uint32_t* bytes, std::vector<std::string>* problems) {
  { record.size() }
  noexcept->std::same_as<uint32_t>;
  { record.getRawData(data, size, &record) } -> std::same_as<int>;
  {
    ORXStoredRecordCheck<R>::check(region, payload, key, limits, bytes, problems)
    } -> std::same_as<bool>;
  { ORXStoredRecordCheck<R>::storedSize(data) }
  noexcept->std::same_as<uint32_t>;
};

}  // namespace ORX
