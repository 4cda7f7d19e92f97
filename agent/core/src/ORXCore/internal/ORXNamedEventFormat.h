// Layout of a named event's file in the events folder.
//
//   offset  size  field
//        0     4  magic     kNamedEventMagic ("ORXE")
//        4     4  version   kNamedEventVersion
//        8     4  state     0 not signalled, 1 signalled; through a mapping only loaded and
//                           stored atomically, else read or written whole by pread/pwrite
//       12     4  idLength  length in bytes of the task id that follows
//       16     n  id        the full task id, not NUL-terminated
//
// The file is exactly 16 + idLength bytes. All fields are little-endian.
//
// Invariants:
//   - A file is written whole before any handle takes its record lock: the creator writes it
//     under the folder's exclusive lock and only then takes the lock. Whoever sees a holder's
//     lock on a file may read it without the folder lock.
//   - Every live file is held under a shared open-file-description record lock (fcntl
//     F_OFD_SETLK, F_RDLCK, the whole file) by each open handle; a file on which no record lock
//     is held has no live handle and is stale. A write lock is only ever taken under the folder
//     lock, by the last handle just before it unlinks the file.
//   - A file's inode belongs to one event for its whole life: files are made with O_EXCL and
//     never rewritten for another id.
//   - `state` only ever changes from 0 to 1 (manual-reset event that is never reset).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace ORX {

inline constexpr uint32_t kNamedEventMagic = 0x4558524Fu;  // bytes "ORXE"
inline constexpr uint32_t kNamedEventVersion = 1;

#pragma pack(push, 1)
struct ORXNamedEventHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t state;
  uint32_t idLength;
};
#pragma pack(pop)

static_assert(std::endian::native == std::endian::little, "named event files are little-endian");
static_assert(offsetof(ORXNamedEventHeader, magic) == 0);
static_assert(offsetof(ORXNamedEventHeader, version) == 4);
static_assert(offsetof(ORXNamedEventHeader, state) == 8);
static_assert(offsetof(ORXNamedEventHeader, idLength) == 12);
static_assert(sizeof(ORXNamedEventHeader) == 16);
// The state word is accessed with std::atomic_ref, which needs natural alignment; the mapping is
// page-aligned, so the offset must be a multiple of 4.
static_assert(offsetof(ORXNamedEventHeader, state) % alignof(uint32_t) == 0);

}  // namespace ORX
