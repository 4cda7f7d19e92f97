// The SID cache: the record kept for one SID (ORXSIDItem), and the service that records, for
// the SID of a principal or group, the SIDs its holders also count as having
// (ORXSIDCachePrototype, sidCache, initSIDCache).
//
// Layout of an ORXSIDItem (little-endian, packed; stored in the cache file byte for byte):
//   0    int32      m_refs      reference count word, managed by the cache
//   4    128 bytes  m_keySid    limited_length_string<128,char>: the SID this record belongs to
//   132  uint32     m_sidCount  texts in m_sids
//   136  128 bytes  m_sids[m_sidCount]: the implied SID texts, in the order they were added
// The type declares one text, so sizeof is 264; a record of n texts takes 136 + 128 * n bytes
// and is always handled through a pointer to a buffer of that size.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCore/ORXContainers.h"
#include "ORXCore/ORXRefCounter.h"
#include "ORXCore/ORXSID.h"

namespace ORX {

#pragma pack(push, 1)

// A record in ordinary memory belongs to one thread at a time; a stored record is read and
// written only under the cache's lock and is never changed in place. Holds no pointer, so it is
// copied with a plain byte copy.
struct ORX_LIBLOCAL_API ORXSIDItem {
  using text_type = limited_length_string<128, char>;

  static constexpr uint32_t kHeaderBytes = 136;
  static constexpr uint32_t kTextBytes = sizeof(text_type);

  // Bytes of a record with `texts` texts. A count too large for 32 bits (only a damaged file
  // holds one) gives UINT32_MAX, which no view holds, instead of a wrapped small size.
  static constexpr uint32_t sizeFor(uint32_t texts) noexcept {
    return texts > (UINT32_MAX - kHeaderBytes) / kTextBytes ? UINT32_MAX
                                                             : kHeaderBytes + kTextBytes * texts;
  }
  // Bytes of this record.
  uint32_t size() const noexcept { return sizeFor(m_sidCount); }

  // Hands out the record's own bytes for the cache to store. `replaced` (the stored record this
  // one replaces, or null) is not used. Returns 0.
  int getRawData(const void*& data, uint32_t& size, const void* replaced) const noexcept;

  // Index of the first text equal to `text`, or kNotFound.
  static constexpr int kNotFound = -1;
  int findSID(text_type text) const noexcept;

  // A new record: this one with `text` appended (no duplicate check; callers use findSID
  // first). This record is unchanged. The caller owns the result; its deleter frees the buffer.
  // Throws std::bad_alloc when memory runs out or the record would pass 4 GiB.
  std::shared_ptr<ORXSIDItem> addSID(text_type text) const;

  // A new record: this one without the first text equal to `text` (order kept; may hold no
  // text at all, its m_refs word not written), or an empty pointer when `text` is not here.
  std::shared_ptr<ORXSIDItem> removeSID(text_type text) const;

  int32_t m_refs = 0;
  text_type m_keySid;
  uint32_t m_sidCount = 0;
  text_type m_sids[1];  // m_sidCount texts in the record's buffer
};

#pragma pack(pop)

static_assert(std::endian::native == std::endian::little, "SID records are stored little-endian");
static_assert(offsetof(ORXSIDItem, m_refs) == 0);
static_assert(offsetof(ORXSIDItem, m_keySid) == 4);
static_assert(offsetof(ORXSIDItem, m_sidCount) == 132);
static_assert(offsetof(ORXSIDItem, m_sids) == 136);
static_assert(sizeof(ORXSIDItem) == 264);
static_assert(std::is_trivially_copyable_v<ORXSIDItem>);

// What resolveSIDs expands: a principal and the groups it is known to hold. Value type. On
// return the groups are the principal, the groups it came with and every SID the cache's
// records reach from any of them.
struct ORX_LIBLOCAL_API ORXSIDHolder {
  ORXSID m_sid;               // the principal
  std::set<ORXSID> m_groups;  // ordered by ORXSID::operator<
};

// The SID cache service. Safe for concurrent use by any thread of any process: each cache step
// takes the file lock by itself; the look-up and write of one record are one step.
//
// Keys and texts are the SIDs' toString() forms, stored as limited_length_string<128,char>.
// SID texts of 128 characters or more (a valid SID may print up to 184) do not fit: they are
// never cut short. cacheSID refuses them with -3 (record too large) and stores nothing; the
// look-ups of resolveSIDs and uncacheSID treat them as having no record, since no record can
// name them.
class ORX_LIBLOCAL_API ORXSIDCachePrototype : public virtual ORXRefCounter,
                                              private boost::noncopyable {
 public:
  // A new instance over the cache file at `path`, owned by the caller, with the seed record
  // ("S-1-5-32-544" implies ORXSID::createWellKnownSID(2), "S-1-2-0") added unless present.
  // An empty path gives the instance a file of its own, named "<agent dir>tekagent.sid.cache.
  // private.XXXXXX", which it claims while it lives and deletes when it goes; private files left
  // by processes that died are removed on the way. Null when the file cannot be opened.
  static boost::intrusive_ptr<ORXSIDCachePrototype> createInstance(const std::string& path);

  // Replaces the holder's groups with the principal, its groups and every SID reachable from
  // any of them through the records (cycles end the walk). The walk reads one state of the
  // index, without the lock while no writer is inside a change. It never waits for a holder of
  // the lock at rest; for a writer inside a change it waits at most ORX_SID_LOOKUP_WAIT_MS
  // (default 500 ms), and past that every record counts as absent: the groups are then the
  // principal and the groups it came with, fewer SIDs than the records reach, never others (one
  // level 1 log record per such episode names the holder). A look-up that fails counts as no
  // record, and a stored text that is not a SID is skipped. Returns 0.
  virtual int resolveSIDs(ORXSIDHolder& holder) = 0;

  // Records that holders of `key` also hold `implied`, after the texts `key` already implies.
  // -19, with nothing stored, when `key` or `implied` is not a parsed SID (isValid() false,
  // e.g. ORXSID("not-a-sid")): its text would be an empty key.
  // 0 when recorded (or recorded already), -3 when a SID text does not fit, else the code of
  // the cache's insert or update: -9 when the lock was not let go within ORX_SID_LOCK_WAIT
  // (default 10 s), with the holder named in the thread's error message. The look-up and the write
  // run under one hold of the file lock, so additions from any number of threads and processes at
  // once all land.
  virtual int cacheSID(const ORXSID& key, const ORXSID& implied) = 0;

  // Removes the record of `sid` and `sid` from every record that implies it, removing records
  // left with no text. -19, with nothing removed, when `sid` is not a parsed SID. Returns 0, or
  // a negative code (with a level 1 log record) when some
  // record could not be rewritten or the index could not be walked: `sid` may then still be
  // implied by that record. When every values list the cache allows is alive, the walk goes on
  // through one list beyond the limit, with a level 1 log record.
  virtual int uncacheSID(const ORXSID& sid) = 0;

 protected:
  ORXSIDCachePrototype() = default;
  ~ORXSIDCachePrototype() override = default;
};

using ORXSIDCachePtr = boost::intrusive_ptr<ORXSIDCachePrototype>;

// Chooses the file that sidCache's next new instance uses; with `removeExisting` the file at
// `path` is deleted first (its result is not examined). An instance sidCache already made goes
// on with its file. Safe for concurrent use. Returns 0.
ORX_LIBLOCAL_API int initSIDCache(const std::string& path, bool removeExisting);

// The process-wide instance, shared with the caller; made on the first call (and remade when it
// could not be made before, or its cache is no longer initialised) over the path initSIDCache
// chose, or a file of the process's own when none was chosen. Null when the file cannot be
// opened; the next call tries again. Safe for concurrent use: one mutex guards the instance and
// the path, so threads racing on the first call get the same instance.
ORX_LIBLOCAL_API ORXSIDCachePtr sidCache();

}  // namespace ORX
