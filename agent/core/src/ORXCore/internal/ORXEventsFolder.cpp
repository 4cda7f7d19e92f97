#include "ORXCore/internal/ORXEventsFolder.h"

#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXFiles.h"
#include "ORXCommon/ORXLog.h"

namespace ORX::detail {
namespace {

constexpr const char* kLockFunction = "ORX::detail::EventsFolderLock::lock";

// g_sectionMutex is held for the whole of every folder-locked section of this process, and for
// each single attempt at one, never across a wait; g_cacheMutex guards g_cached. Both are taken
// around fork() (sections first), so a child never inherits one locked by a thread that no
// longer exists.
std::mutex g_sectionMutex;
std::mutex g_cacheMutex;
EventsFolderPtr g_cached;  // guarded by g_cacheMutex

thread_local std::chrono::steady_clock::time_point t_waitDeadline =
    std::chrono::steady_clock::time_point::max();

void forkPrepare() {
  g_sectionMutex.lock();
  g_cacheMutex.lock();
}
void forkParent() {
  g_cacheMutex.unlock();
  g_sectionMutex.unlock();
}
void forkChild() {
  // The folder's descriptor is a ForkSafeFd: the child already has a description of its own,
  // so a flock the parent holds, or takes later, is never the child's.
  g_cacheMutex.unlock();
  g_sectionMutex.unlock();
}

// Registered when the library loads, before the application can have threads: a handler
// registered lazily, by the first use on one thread while another forks, may miss the prepare
// step of that fork and leave its child a mutex held. Sections open and close event files:
// fork() must take the section mutex before the descriptor registry's lock, so the registry's
// handlers are registered first.
const bool g_forkHandlersRegistered = [] {
  ForkSafeFd::registerForkHandlers();
  return ::pthread_atfork(forkPrepare, forkParent, forkChild) == 0;
}();

// A refused folder makes every task of this process uncancellable, so the first refusal is
// logged for the operator, with what is wrong with the folder; later ones only fail.
void logRefusalOnce(const std::string& path) {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  struct stat st {};
  const bool known = ::lstat(path.c_str(), &st) == 0;
  constexpr const char* kFunction = "ORX::detail::acquireEventsFolder";
  Log2("ORXCore", "agent/core/src/ORXCore/ORXEventsFolder", __LINE__, kFunction, kFunction)
      .put(1,
           "events folder '%s' (owner uid %ld, mode %04o) refused, so named events and task "
           "cancellation are unavailable: %s",
           path.c_str(), known ? static_cast<long>(st.st_uid) : -1L,
           known ? static_cast<unsigned>(st.st_mode & 07777) : 0u, getErrorMessage());
}

}  // namespace

std::chrono::steady_clock::time_point threadWaitDeadline() noexcept {
  return t_waitDeadline;
}

void setThreadWaitDeadline(std::chrono::steady_clock::time_point deadline) noexcept {
  t_waitDeadline = deadline;
}

int acquireEventsFolder(const std::string& path, uid_t euid, EventsFolderPtr& out,
                        bool privateParent) {
  if (path.empty()) {
    setErrorMessage(
        "no events folder: there is no runtime folder and no agent folder of this user's own; "
        "set ORX_EVENT_DIR or XDG_RUNTIME_DIR");
    return ENOENT;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && ORXOwnedFolder::isPrivate(st, euid)) {
    std::lock_guard<std::mutex> guard(g_cacheMutex);
    if (g_cached && g_cached->dev() == st.st_dev && g_cached->ino() == st.st_ino &&
        g_cached->path() == path) {
      // The application may have closed or reused the number (close_range, dup2): a folder
      // descriptor that no longer names the folder is never used again, so nothing is made in
      // a folder that is not ours.
      PreservedErrorMessage preserved;
      if (g_cached->check() == 0) {
        out = g_cached;
        return 0;
      }
      g_cached.reset();
    }
  }
  EventsFolderPtr folder;
  if (int rc = ORXOwnedFolder::open(path, euid, "events folder", privateParent, folder); rc != 0) {
    if (rc == ELOOP || rc == ENOTDIR || rc == EPERM) logRefusalOnce(path);
    return rc;
  }
  {
    std::lock_guard<std::mutex> guard(g_cacheMutex);
    g_cached = folder;
  }
  out = std::move(folder);
  return 0;
}

int EventsFolderLock::attempt(const EventsFolder& folder, bool& byThread) {
  byThread = !g_sectionMutex.try_lock();
  if (byThread) return EWOULDBLOCK;
  // Never a flock on a number the application took over (message set by check()).
  if (int rc = folder.check(); rc != 0) {
    g_sectionMutex.unlock();
    return rc;
  }
  if (int rc = lockFile(folder.fd(), LOCK_EX | LOCK_NB); rc != 0) {
    g_sectionMutex.unlock();
    return rc;
  }
  m_folder = &folder;
  return 0;
}

int EventsFolderLock::lock(const EventsFolder& folder) {
  assert(m_folder == nullptr);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      std::min(start + std::chrono::milliseconds(kWaitMs), threadWaitDeadline());
  // Neither half has a timed form that every tool understands (ThreadSanitizer does not know
  // timed mutex waits), and the section mutex must not be held across the wait (fork() takes
  // it), so both are tried together and retried after pauses that grow from a few microseconds
  // (the usual hold time) to a few milliseconds.
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    bool byThread = false;
    const int rc = attempt(folder, byThread);
    if (rc == 0) return 0;
    if (rc == ESTALE) return rc;
    if (rc != EWOULDBLOCK) return setSystemError(rc, "lock events folder", folder.path().c_str());
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
  // What this call was allowed to wait: a deadline already spent by earlier calls of the same
  // bound leaves 0, and the call tried once.
  const long long allowedMs =
      deadline > start ? std::chrono::ceil<std::chrono::milliseconds>(deadline - start).count() : 0;
  setErrorMessage(
      "lock events folder '%s': still held by another thread or process after %lld ms; gave up",
      folder.path().c_str(), allowedMs);
  Log2("ORXCore", "agent/core/src/ORXCore/ORXEventsFolder", __LINE__, kLockFunction, kLockFunction)
      .put(1, "%s", getErrorMessage());
  return ETIMEDOUT;
}

int EventsFolderLock::tryLock(const EventsFolder& folder) {
  assert(m_folder == nullptr);
  bool byThread = false;
  const int rc = attempt(folder, byThread);
  if (rc == EWOULDBLOCK) {
    setErrorMessage("events folder '%s' is locked by another %s", folder.path().c_str(),
                    byThread ? "thread" : "process");
  } else if (rc != 0 && rc != ESTALE) {
    setSystemError(rc, "lock events folder", folder.path().c_str());
  }
  return rc;
}

EventsFolderLock::~EventsFolderLock() {
  if (m_folder == nullptr) return;
  {
    // A number lost meanwhile is left alone: its flock went with our description.
    PreservedErrorMessage preserved;
    if (m_folder->check() == 0) lockFile(m_folder->fd(), LOCK_UN);
  }
  g_sectionMutex.unlock();
}

}  // namespace ORX::detail
