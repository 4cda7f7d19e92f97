// The performance data cache: naming of the per-environment ring files, the writer that
// publishes samples into one, and the reader that walks them from the newest backwards. The
// file's layout and its publication order are in ORXPerfDataCacheFile.h. Neither side creates
// a file; the producer makes it and renames it into place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCore/ORXGUID.h"
#include "ORXCore/ORXMemoryMappedFile.h"
#include "ORXLibLocal/ORXPerfDataCacheFile.h"

namespace ORX {

namespace detail {
class PerfFileDescriptor;
}

// Naming of the cache files. No state; safe for concurrent use.
struct ORX_LIBLOCAL_API ORXPerfDataLayout {
  ORXPerfDataLayout& operator=(const ORXPerfDataLayout&) { return *this; }

  // "<uploads>/perfdata".
  static std::string getFolder();
  // "<uploads>/perfdata/<EID text>", or "<...>/<EID text>.<name>" for a non-empty name. The
  // empty string for an invalid EID, and for a name that could name another file: one holding
  // '/' or a NUL byte, or one that is "." or "..".
  static std::string getCacheFile(const ORXEID& eid, const std::string& name);
};

// The writer side of a cache file: claims the lock word, walks the classes, hands out the slot
// of each class's next sample and publishes it. One thread at a time per object.
//
// A writer holds the file from a successful lock() to unlock() (or destruction): its value is
// in the lock word, and it holds an exclusive flock on a descriptor of its own, which the kernel
// drops if the process dies. A second writer, in this process or another, that finds the flock
// taken leaves the file alone; one that finds the lock word set but the flock free knows the
// holder died and removes the file, for the producer to make afresh (only while the path still
// names that file). The flock stays with the process that took it: a forked child's copy of a
// locked writer holds nothing, and its unlock() leaves the lock word to the parent.
class ORX_LIBLOCAL_API ORXPerfDataCacheWriter : private boost::noncopyable {
 public:
  ORXPerfDataCacheWriter(const ORXEID& eid, const std::string& name);
  explicit ORXPerfDataCacheWriter(const std::string& path);
  ~ORXPerfDataCacheWriter();

  // 0: the file is held with `value` in its lock word. 1: not held, because the file is
  // missing or cannot be mapped, is damaged or cut short (logged at level 1), is held by a live
  // writer (logged at level 1), or was left locked by a dead writer (logged, and the file
  // removed). A file without a ring's shape (the reader's check) is refused as damaged and kept,
  // whatever its bytes where the lock word would be.
  // The reason is in the thread's error message. REQUIRES: not locked (fatal otherwise).
  int lock(int value);
  // Clears the lock word and releases the file. Always 0; harmless when not locked.
  int unlock();

  // Moves to the class `skip` places after the first (or the last class when there are fewer)
  // and hands out its description and the slot of its next record: 0. Each call (once per round
  // of samples) first checks that the file still holds what is mapped: 1 when it was cut short
  // since lock() (logged once at level 1, the reason in the thread's error message, nothing
  // stored); the writer then hands out nothing more until unlock(), and nextClass() gives -1.
  // REQUIRES: locked.
  int firstClass(ORXPerfClassInfoCached** info, ORXPerfClassCached** record, unsigned skip);
  // Moves to the next class: 0, or -1 with nothing changed when the current class is the last.
  // REQUIRES: locked.
  int nextClass(ORXPerfClassInfoCached** info, ORXPerfClassCached** record);
  // Publishes the current class's record, which the caller has filled completely: readers may
  // read it as soon as this starts. Does not move to another slot. REQUIRES: locked.
  void nextRecord();

  // The start of the mapping while locked, else null. Owned by this writer.
  ORXPerfClassHeaderCached* getHeader() const { return m_header; }
  void getPath(std::string& path) const { path = m_path; }

  // True when `address` lies strictly inside the mapping; otherwise the process is ended.
  bool checkAddress(const void* address) const;

 private:
  ORXPerfClassCached* slotOf(const ORXPerfClassInfoCached* info, uint32_t rowOffset) const;
  void release();

  ORXEID m_eid;
  ORXPerfClassHeaderCached* m_header;
  ORXPerfClassInfoCached* m_info;
  ORXPerfClassCached* m_record;
  uint32_t m_nextOffset;
  ORXMemoryMappedFile m_file;
  std::string m_path;
  std::unique_ptr<detail::PerfFileDescriptor> m_descriptor;  // the flock; made by lock()
  bool m_cutShort = false;  // the file was found cut short since lock(): nothing is handed out
};

// The reader side of a cache file: maps it, finds one class, and walks its valid records from
// the newest backwards. Never writes to the file: it opens and maps it for reading only (a file
// on a read-only mount, or one this user may only read, is read), so a record it hands out must
// not be written either. One thread at a time per object.
//
// lock() waits while a writer keeps readers out (bit 1 of the lock word), for at most
// $ORX_PERF_READER_WAIT_MS milliseconds (default kDefaultWaitMs; 0 tries once; any value up to
// 9223372036854775807), so a writer that died with the bit set cannot keep readers waiting
// forever. The file is outside input: lock() checks its layout and every class's counters
// before anything follows them, and the walks never leave the ring's valid window, whatever
// the file holds.
//
// A record handed out may be reused by the writer once it has published about a thousand newer
// records of the class; a reader that copies a record out confirms the copy with
// perfdata::copyStillValid(getInfo(), currentRecord()).
class ORX_LIBLOCAL_API ORXPerfDataCacheReader : private boost::noncopyable {
 public:
  static constexpr int kDefaultWaitMs = 2000;

  // Keeps a reference to `name`, which must outlive the reader; it is read at every lock().
  ORXPerfDataCacheReader(const ORXEID& eid, int classIndex, const std::string& name);
  // A temporary name would be gone before the first lock(): refused at compile time.
  ORXPerfDataCacheReader(const ORXEID& eid, int classIndex, std::string&& name) = delete;
  ORXPerfDataCacheReader(const ORXEID& eid, int classIndex, const std::string&& name) = delete;
  ~ORXPerfDataCacheReader();

  // 0: mapped and positioned on the class. 1: the file is missing or cannot be mapped, is being
  // replaced, is damaged or cut short (counters out of range included), has no class of this
  // index, or stayed barred to readers past the wait bound (each but the first logged at level
  // 1); the reason is in the thread's error message.
  // A negative index reads class 0. REQUIRES: not locked (fatal otherwise).
  int lock();
  // Unmaps the file. Always 0; harmless when not locked.
  int unlock();

  // The newest valid record: 0 with it stored in *record, or 1 (nothing stored) when the class
  // has none, or when the file was damaged or cut short since lock() (logged at level 1, once
  // per lock()).
  // REQUIRES: locked.
  int lastRecord(ORXPerfClassCached** record);
  // The next older valid record: 0 with it stored, or 1 when there is none, or when the writer
  // has lapped the walk. REQUIRES: locked, after lastRecord().
  int prevRecord(ORXPerfClassCached** record);
  // The slot of counter `n`, valid or not. REQUIRES: locked.
  ORXPerfClassCached* getRecord(int n) const;

  // Owned by this reader; valid while locked.
  ORXPerfClassHeaderCached* getHeader() const { return m_header; }
  ORXPerfClassInfoCached* getInfo() const { return m_info; }
  int currentRecord() const { return m_current; }

  // True when `address` lies strictly inside the mapping; otherwise the process is ended.
  bool checkAddress(const void* address) const;

 private:
  int fail();

  ORXEID m_eid;
  ORXMemoryMappedFile m_file;
  ORXPerfClassHeaderCached* m_header;
  ORXPerfClassInfoCached* m_info;
  uint32_t m_rowOffset;
  int m_classIndex;
  int m_current;
  const std::string& m_name;
  int m_walkEnd = 1;             // the oldest counter the current walk may reach: the ring's window
  bool m_refusalLogged = false;  // lastRecord() logged why it refused, since lock()
  std::unique_ptr<detail::PerfFileDescriptor> m_descriptor;  // the file's size; made by lock()
};

}  // namespace ORX
