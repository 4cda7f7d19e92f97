// Named events: a named, process-wide, manual-reset signal.
//
// Each event is a small file in the events folder (see folder()), made 0700 when missing and
// refused when it is a symbolic link, not a folder, owned by another user or writable by group
// or others (logged once per process, with the folder's owner and mode). An event exists
// while some process holds a handle to it: each handle maps the file and holds a shared record
// lock on it (an open-file-description lock, fcntl F_OFD_SETLK); the last close unlinks the
// file, and a file whose holders were all killed (no record lock is left on it) reads as absent
// and is removed by whoever meets it, or by the sweep that a process's creates make now and
// then. Create, open and the unlink on close run under an exclusive lock on the folder, so they
// never race each other.
//
// A handle polls through a shared mapping of the file, one load and no system call, so a file
// cut to length 0 under a live handle (only the user itself or root can write the folder) makes
// the handle's next poll fault with SIGBUS: Linux offers no way to keep a process of the same
// user from cutting a tmpfs file short that does not cost a system call on every poll.
//
// Record locks rather than flock(): a record lock can be tested without being taken
// (F_OFD_GETLK), so the light probes below, which run without the folder lock, learn whether a
// file has live holders without ever holding a lock that a creator, an opener or a closer could
// stumble over.
//
// The event's name (a task id of any bytes and length) becomes a file name that cannot leave the
// folder; the file stores the full name, so two different names never share an event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ORXCommon/ORXExport.h"
#include "ORXCore/ORXHandle.h"

namespace ORX {

// set() and isSet()/poll() are safe for concurrent use from any thread or process; creating and
// closing handles, and the light probes, are safe for concurrent use too.
class ORX_CORE_API ORXNamedEvent final : public ORXKernelObject {
 public:
  // Creates the event `name`, not signalled, or opens it when it exists (it keeps its state).
  // The caller owns the returned handle. On failure: null, with errno and the thread's error
  // message set (EINVAL for an empty name, ENAMETOOLONG for one longer than kMaxNameLength,
  // EPERM/ELOOP/ENOTDIR for a refused folder, EEXIST when the file of that name belongs to
  // another event or something that is no event file stands there and cannot be removed: a
  // folder that is not empty, or another user's). Anything else of ours standing under the file
  // name (a FIFO, a symbolic link, an empty folder) is stale and removed.
  // `existed`, when given, tells whether an existing event was opened.
  static std::unique_ptr<ORXNamedEvent> create(const std::string& name, bool* existed = nullptr);

  // Opens the existing event `name`. The caller owns the returned handle. On failure: null, with
  // errno (ENOENT when there is no such event) and the thread's error message set.
  static std::unique_ptr<ORXNamedEvent> open(const std::string& name);

  // What a light probe found.
  enum class State { absent, notSet, set };

  // Tests the existing event `name` without taking a handle to it: `set` or `notSet`, or
  // `absent` (with errno and the thread's error message set: ENOENT when there is no such event,
  // another value on a system failure). No mapping and, when the event has live holders, no lock
  // of any kind. Never waits: a file without holders (stale, or being made right now) is decided
  // under the folder lock only when that lock is free at once (the stale file is removed then);
  // otherwise it reads as absent and is left to whoever meets it next.
  static State pollExisting(const std::string& name);
  // Signals the existing event `name` without taking a handle to it: `set`, or `absent` as
  // pollExisting says.
  static State signalExisting(const std::string& name);

  // Closes the handle; the last handle of all processes removes the event. A copy that a
  // forked child inherited only closes: the event stays with the process that opened it. When
  // the folder lock cannot be had (see EventsFolderLock), the file stays for whoever meets it
  // next, who finds it stale.
  ~ORXNamedEvent() override;

  // Signals the event (a release store); it stays signalled.
  void set() noexcept { std::atomic_ref<uint32_t>(*m_state).store(1, std::memory_order_release); }
  // One acquire load of the mapped state word; no system call.
  bool isSet() const noexcept {
    return std::atomic_ref<uint32_t>(*m_state).load(std::memory_order_acquire) != 0;
  }
  ORXWaitResult poll() const noexcept override {
    return isSet() ? ORXWaitResult::signalled : ORXWaitResult::timeout;
  }

  // One live event found by listLive().
  struct Listed {
    std::string name;  // the full name (task id)
    bool set = false;
  };
  // The events of the folder that some handle holds, in file name order, read without taking a
  // handle or a lock of any kind (as the light probes do); stale files are left to whoever opens
  // them. 0 with `out` filled, or an errno value with the thread's error message set (ENOENT when
  // the folder does not exist: then there is no event).
  static int listLive(std::vector<Listed>& out);

  // The events folder this process uses now, decided on every call: $ORX_EVENT_DIR; else
  // /run/tekagent-events for root; else $XDG_RUNTIME_DIR/tekagent-events when that is an
  // absolute path; else /run/user/<euid>/tekagent-events when /run/user/<euid> is the user's
  // private folder; else "events" in the agent folder (getTEKAgentDir()), which must be the
  // user's private folder. Never a predictable name in a folder that others can write.
  static std::string folder();
  // The file name, inside the folder, of the event `name`: "e." followed by the name with every
  // byte outside [A-Za-z0-9._-] written as "%XX" when that is at most kMaxEscapedName bytes long,
  // else "h." followed by the SHA-256 of the name in hex. Never empty, never "." or "..", never
  // containing '/'.
  static std::string fileName(const std::string& name);
  static constexpr size_t kMaxEscapedName = 200;
  // The longest name, in bytes, of an event: longer ones are refused with ENAMETOOLONG.
  static constexpr size_t kMaxNameLength = 65536;

  // What one handle holds (its folder, file, lock and mapping); defined in the source.
  struct Parts;

 private:
  explicit ORXNamedEvent(std::unique_ptr<Parts> parts) noexcept;
  // open(), waiting for the folder lock (bounded) or, with `wait` false, only taking it when it
  // is free; a handle opened without waiting also closes without waiting.
  static std::unique_ptr<ORXNamedEvent> openHandle(const std::string& name, bool wait);
  // The light probes: the lock-free look, then openHandle(name, false) for a file without holders.
  static State probe(const std::string& name, bool signal);

  std::unique_ptr<Parts> m_parts;
  uint32_t* m_state;  // the mapped state word, owned by m_parts' mapping
};

// Bounds the waits for the events folder of the calling thread's event calls while it lives:
// every create, open and close on this thread meanwhile gives up by one deadline, a folder
// wait (3 s) after the bound began, or an enclosing bound's when that is earlier. A call made of
// several event steps (make the new event, close the old one) so waits once at most; a step
// that finds the deadline spent tries once and gives up. Per thread only; bounds nest.
class ORX_CORE_API ORXEventWaitBound : private boost::noncopyable {
 public:
  ORXEventWaitBound() noexcept;
  ~ORXEventWaitBound();

 private:
  std::chrono::steady_clock::time_point m_previous;  // the enclosing deadline, restored at the end
};

}  // namespace ORX
