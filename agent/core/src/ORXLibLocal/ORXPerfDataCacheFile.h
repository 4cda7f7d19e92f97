// The performance cache file: a ring of the most recent samples of an environment, shared by
// one writer process and any number of reader processes.
//
//   offset 0                 ORXPerfClassHeaderCached (20 bytes)
//   offset 20                class descriptions, back to back, each ORXPerfClassInfoCached
//                            (24 bytes of fields, then the producer's bytes up to m_nextInfo)
//   offset m_recordsOffset   1024 rows of m_rowSize bytes; row s holds one record of every
//                            class, back to back in class order
//
// The record of class k with counter n lies at
//   m_recordsOffset + (n mod 1024) * m_rowSize + (sum of m_recordSize of classes 0..k-1)
// with the remainder taking the sign of n. All fields are 32-bit little-endian.
//
// Invariants of a sound file:
//   - m_recordsOffset >= 20 + 24, and every description's fields lie below m_recordsOffset;
//   - every m_nextInfo is at least 24; any length is allowed, so the counters of a class after
//     a description of odd length are not 4-byte aligned (see perfdata::Counter);
//   - m_rowSize is the sum of the classes' m_recordSize and is not 0;
//   - the file holds at least m_recordsOffset + 1024 * m_rowSize bytes;
//   - per class, 0 <= m_expired <= m_lastRecord and m_lastRecord - m_expired <= 1022, except
//     for the moment between the two steps of a publication, when it is 1023.
//   Valid records have counters n with m_expired < n <= m_lastRecord. The slot being filled,
//   counter m_lastRecord + 1, shares its row only with counters at or below m_expired.
//
// Publication order (one class at a time): the record's bytes, then m_lastRecord += 1 (release
// store), then m_expired += 1 when m_lastRecord - m_expired reaches 1023 (release store).
//
// The counters never pass INT32_MAX: a publication that finds m_lastRecord at
// kPerfCounterRebaseAt or above first takes kPerfCounterRebase from m_lastRecord, then from
// m_expired (release stores), and then publishes as always. The amount is a multiple of 1024,
// so every record keeps its row, and of 2^24, so each store changes only the counter's high
// byte and a torn read sees the old value or the new one. Between the two stores m_expired is
// above m_lastRecord (no valid record); a look that reads one counter before and the other
// after sees them more than 1023 apart, which readers of this format refuse. A record counter
// a reader kept from before is then far above m_expired + 1023, which this library's readers
// take as a record no longer valid (copyStillValid, and the walk).
// Readers load m_lastRecord, m_expired and the lock word with acquire loads. These words are
// accessed through std::atomic_ref over the file's bytes (byte by byte where a counter is not
// aligned); the layout does not change.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "ORXCommon/ORXExport.h"

namespace ORX {

#pragma pack(push, 1)

struct ORX_LIBLOCAL_API ORXPerfClassHeaderCached {
  int32_t m_lockWord;        // 0: no writer; else the holding writer's value (bit 1 bars readers)
  uint8_t m_producerA[4];    // the producer's; not read here
  uint32_t m_recordsOffset;  // start of the record area; the descriptions end here
  uint32_t m_rowSize;        // bytes in one row: the sum of all record sizes
  uint8_t m_producerB[4];    // the producer's; not read here
};

struct ORX_LIBLOCAL_API ORXPerfClassInfoCached {
  int32_t m_nextInfo;     // distance to the next description (this one's length)
  uint8_t m_producer[8];  // the producer's; not read here
  uint32_t m_recordSize;  // bytes of one record of this class
  int32_t m_lastRecord;   // counter of the newest published record (0: none)
  int32_t m_expired;      // counter of the newest record no longer valid
};

#pragma pack(pop)

// One record of a class: m_recordSize bytes whose content is the producer's. Only pointers to
// it are handed out; callers read and write it as bytes.
struct ORXPerfClassCached;

static_assert(std::endian::native == std::endian::little,
              "perf data cache files are little-endian");
static_assert(sizeof(ORXPerfClassHeaderCached) == 20);
static_assert(offsetof(ORXPerfClassHeaderCached, m_lockWord) == 0);
static_assert(offsetof(ORXPerfClassHeaderCached, m_producerA) == 4);
static_assert(offsetof(ORXPerfClassHeaderCached, m_recordsOffset) == 8);
static_assert(offsetof(ORXPerfClassHeaderCached, m_rowSize) == 12);
static_assert(offsetof(ORXPerfClassHeaderCached, m_producerB) == 16);

static_assert(sizeof(ORXPerfClassInfoCached) == 24);
static_assert(offsetof(ORXPerfClassInfoCached, m_nextInfo) == 0);
static_assert(offsetof(ORXPerfClassInfoCached, m_producer) == 4);
static_assert(offsetof(ORXPerfClassInfoCached, m_recordSize) == 12);
static_assert(offsetof(ORXPerfClassInfoCached, m_lastRecord) == 16);
static_assert(offsetof(ORXPerfClassInfoCached, m_expired) == 20);

inline constexpr uint32_t kPerfFirstInfoOffset = 20;
inline constexpr uint32_t kPerfRingRows = 1024;
// A publication that brings m_lastRecord - m_expired to this value also advances m_expired.
inline constexpr int32_t kPerfExpireDistance = 1023;
// The counters' rebase (see above): from m_lastRecord at or above kPerfCounterRebaseAt, the next
// publication first takes kPerfCounterRebase from both counters.
inline constexpr int32_t kPerfCounterRebase = 0x7F000000;
inline constexpr int32_t kPerfCounterRebaseAt = 0x7FFFFF00;
static_assert(kPerfCounterRebase % static_cast<int32_t>(kPerfRingRows) == 0);
static_assert(kPerfCounterRebase % (1 << 24) == 0);
static_assert(kPerfCounterRebaseAt - kPerfExpireDistance > kPerfCounterRebase);
// Bit 1 of the lock word: while set, readers stay out.
inline constexpr int32_t kPerfLockBarsReaders = 2;

namespace perfdata {

// The 32-bit word at `offset` bytes into `base`. REQUIRES: 4-byte aligned, inside the mapping.
inline std::atomic_ref<int32_t> wordAt(const void* base, size_t offset) {
  auto* p = reinterpret_cast<int32_t*>(const_cast<char*>(static_cast<const char*>(base)) + offset);
  return std::atomic_ref<int32_t>(*p);
}

inline std::atomic_ref<int32_t> lockWord(const ORXPerfClassHeaderCached* header) {
  return wordAt(header, offsetof(ORXPerfClassHeaderCached, m_lockWord));
}

// Which side a torn read of an unaligned counter may err on.
enum class TornRead {
  atMostFinal,     // never above the value at the end of the load (m_lastRecord)
  atLeastInitial,  // never below the value at the start of the load (m_expired)
};

// A counter of a class description, at any alignment. Aligned counters are one atomic word.
// An unaligned one cannot be: no instruction loads or stores 4 bytes that may straddle a cache
// line atomically. It is then read and written as 4 atomic bytes, in the orders of Lamport's
// "Concurrent reading and writing" (1977): for a value that only grows, written from one end
// and read from the other, a read that overlaps writes is bounded by the values around it.
// m_lastRecord is written from its low byte up and read from its high byte down, so a reader
// never sees it above its true value (never a record not yet published); m_expired is written
// from its high byte down and read from its low byte up, so a reader never sees it below its
// true value (never a record already reused). Either may read lower or higher than any value
// it held, which only makes a walk end early. Both counters only grow in a sound file, and
// stay in [0, INT32_MAX], except at a rebase, which changes the high byte alone. Each byte is
// accessed with acquire or release order, whatever order the caller asks for, so the order of the
// bytes holds.
template <TornRead kBound>
class Counter {
 public:
  explicit Counter(const void* at)
      : m_at(const_cast<unsigned char*>(static_cast<const unsigned char*>(at))) {}

  int32_t load(std::memory_order order = std::memory_order_seq_cst) const noexcept {
    if (aligned()) return word().load(order);
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int b = kBound == TornRead::atMostFinal ? 3 - i : i;  // little-endian bytes
      value |= static_cast<uint32_t>(byte(b).load(std::memory_order_acquire)) << (8 * b);
    }
    return static_cast<int32_t>(value);
  }

  void store(int32_t value, std::memory_order order = std::memory_order_seq_cst) const noexcept {
    if (aligned()) return word().store(value, order);
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
      const int b = kBound == TornRead::atMostFinal ? i : 3 - i;
      byte(b).store(static_cast<unsigned char>(bits >> (8 * b)), std::memory_order_release);
    }
  }

 private:
  bool aligned() const noexcept { return reinterpret_cast<uintptr_t>(m_at) % 4 == 0; }
  std::atomic_ref<int32_t> word() const noexcept {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(m_at));
  }
  std::atomic_ref<unsigned char> byte(int i) const noexcept {
    return std::atomic_ref<unsigned char>(m_at[i]);
  }

  unsigned char* m_at;
};

inline Counter<TornRead::atMostFinal> lastRecord(const ORXPerfClassInfoCached* info) {
  return Counter<TornRead::atMostFinal>(reinterpret_cast<const char*>(info) +
                                        offsetof(ORXPerfClassInfoCached, m_lastRecord));
}
inline Counter<TornRead::atLeastInitial> expired(const ORXPerfClassInfoCached* info) {
  return Counter<TornRead::atLeastInitial>(reinterpret_cast<const char*>(info) +
                                           offsetof(ORXPerfClassInfoCached, m_expired));
}

// Fences between a record's plain bytes and the counters. ThreadSanitizer does not model fences
// (gcc warns about them); the processes that share a file are outside its view in any case.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#define ORX_PERF_FENCE(order)                   \
  _Pragma("GCC diagnostic push");               \
  _Pragma("GCC diagnostic ignored \"-Wtsan\""); \
  __atomic_thread_fence(order);                 \
  _Pragma("GCC diagnostic pop")
#else
#define ORX_PERF_FENCE(order) __atomic_thread_fence(order)
#endif

inline void releaseFence() {
  ORX_PERF_FENCE(__ATOMIC_RELEASE);
}
inline void acquireFence() {
  ORX_PERF_FENCE(__ATOMIC_ACQUIRE);
}

#undef ORX_PERF_FENCE

// A reader that copies a record out and wants to know that the copy is whole: after the copy,
// call this with the record's counter. True when the writer had not begun to reuse the row.
// A counter more than the ring's window above m_expired was read before a rebase, and its row may
// have been reused since.
inline bool copyStillValid(const ORXPerfClassInfoCached* info, int32_t counter) {
  acquireFence();  // the copy's loads come before the check
  const int64_t oldest = expired(info).load(std::memory_order_relaxed);
  return counter > oldest && counter - oldest <= kPerfExpireDistance;
}

// The counter the next publication of a class whose m_lastRecord is `last` gives its record
// (after the rebase it makes first, at the limit).
inline int32_t nextCounter(int32_t last) {
  return (last >= kPerfCounterRebaseAt ? last - kPerfCounterRebase : last) + 1;
}

}  // namespace perfdata
}  // namespace ORX
