// The result codes of the cache logic, and the module, source and function names its log and
// fatal records carry.
#pragma once

namespace ORX {

// Result codes of the cache logic.
namespace cachelogic {
inline constexpr int kOk = 0;
inline constexpr int kMapFailed = -2;       // the file could not be mapped (initialize)
inline constexpr int kTooLarge = -3;        // the record is larger than the maximum item size
inline constexpr int kExists = -5;          // insert: the key is present
inline constexpr int kMissing = -6;         // update, remove: the key is absent
inline constexpr int kNotInitialized = -7;  // the cache is not initialised
inline constexpr int kLockFailed = -9;      // the lock, or the remap after taking it, failed
inline constexpr int kNoRoom = -10;         // the file could not grow, or no index copy
// Validation failures, one per header field. validate() tests them in the order m_valid (-14),
// m_headerSize (-11), m_keySize (-13), m_magic (-12), m_valueTag (-15), m_itemSize (-16), and
// the first that fails gives the code.
inline constexpr int kBadHeaderSize = -11;
inline constexpr int kBadMagic = -12;
inline constexpr int kBadKeySize = -13;
inline constexpr int kInvalidated = -14;
inline constexpr int kBadValueTag = -15;
inline constexpr int kBadItemSize = -16;
// The header passed validation but the structure is not sound: a link, count or size leads
// outside the file or the heap, or the index is out of order. Treated like a failed validation.
inline constexpr int kDamaged = -17;
// bulkLoad: the records are not in strictly ascending key order (a key out of place or twice).
inline constexpr int kUnsorted = -18;
// cacheSID, uncacheSID: a SID that does not parse (ORXSID::isValid() is false), whose text would
// be an empty key; nothing is stored or removed.
inline constexpr int kBadSID = -19;

inline constexpr const char* kModule = "ORXLibLocal";
inline constexpr const char* kSource = "agent/core/src/ORXCore/ORXCacheLogic";
// The line of decRef's fatal record (a count below 0 about to be lowered); fixed, since readers
// of the log know it. The cache logic's own lines are in the class.
inline constexpr int kLineDecRefBelowZero = 66;
}  // namespace cachelogic

// Function names for the fatal records of one cache logic instance: the template's name, unless
// the module that owns an instance specialises this with the instance's full name (the SID
// cache does, in ORXLibLocal/ORXSIDCacheLogic.h).
template <typename Logic>
struct ORXCacheLogicNames {
  static constexpr const char* kPrefix = "ORX::ORXCacheLogic::";
};

}  // namespace ORX
