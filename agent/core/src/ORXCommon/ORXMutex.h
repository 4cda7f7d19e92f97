// std::mutex and std::condition_variable as clang's thread-safety analysis sees them:
// libstdc++ does not annotate its locks, so members guarded by a plain std::mutex cannot say so.
// ORXMutex is the lock, ORXMutexLock holds it for a scope, ORXCondVar waits on it.
#pragma once

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "ORXCommon/ORXThreadAnnotations.h"

namespace ORX {

// A mutual-exclusion lock within the process; not recursive. Safe for concurrent use. Constant
// initialised, like std::mutex, so a static one is usable before any constructor runs.
class ORX_CAPABILITY("mutex") ORXMutex {
 public:
  constexpr ORXMutex() noexcept = default;
  ORXMutex(const ORXMutex&) = delete;
  ORXMutex& operator=(const ORXMutex&) = delete;

  void lock() ORX_ACQUIRE() { m_mutex.lock(); }
  void unlock() ORX_RELEASE() { m_mutex.unlock(); }
  bool try_lock() ORX_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
  // Waits for the lock until `deadline` on the system clock (pthread_mutex_timedlock, which the
  // sanitizers know); false when it passed.
  bool try_lock_until(std::chrono::system_clock::time_point deadline) ORX_TRY_ACQUIRE(true) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    struct timespec at;
    at.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
    at.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
    return ::pthread_mutex_timedlock(m_mutex.native_handle(), &at) == 0;
  }

 protected:
  // The lock made anew, unlocked, whoever held it: only for a forked child, where no thread of
  // the parent runs (ORXForkSafeMutex).
  void remake() noexcept { new (&m_mutex) std::mutex(); }

 private:
  friend class ORXCondVar;
  std::mutex m_mutex;
};

// Holds an ORXMutex from construction to destruction, and in between from lock() to unlock().
// Per thread only.
class ORX_SCOPED_CAPABILITY ORXMutexLock {
 public:
  explicit ORXMutexLock(ORXMutex& mutex) ORX_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~ORXMutexLock() ORX_RELEASE() {
    if (m_held) m_mutex.unlock();
  }
  ORXMutexLock(const ORXMutexLock&) = delete;
  ORXMutexLock& operator=(const ORXMutexLock&) = delete;

  // Lets the mutex go for a while (a call that must not run under it) and takes it again.
  // REQUIRES: unlock() only while held, lock() only while not.
  void unlock() ORX_RELEASE() {
    m_mutex.unlock();
    m_held = false;
  }
  void lock() ORX_ACQUIRE() {
    m_mutex.lock();
    m_held = true;
  }

 private:
  ORXMutex& m_mutex;
  bool m_held = true;
};

// A condition variable whose waits name the ORXMutex they release and take back, so the
// analysis checks the caller's condition under it. Safe for concurrent use. A wait may return
// without a notification: callers wait in a loop on their own condition,
//   while (!m_done) m_finished.wait(m_mutex);
// which the analysis then sees read under the mutex (a predicate lambda it would not).
class ORXCondVar {
 public:
  ORXCondVar() = default;
  ORXCondVar(const ORXCondVar&) = delete;
  ORXCondVar& operator=(const ORXCondVar&) = delete;

  // Releases `mutex`, waits for a notification and takes `mutex` again.
  void wait(ORXMutex& mutex) ORX_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
    m_cv.wait(lock);
    lock.release();  // the caller's hold, which it keeps
  }
  // As wait(), until `deadline` at the latest: false when the deadline passed.
  bool waitUntil(ORXMutex& mutex, std::chrono::steady_clock::time_point deadline)
      ORX_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
    const bool notified = m_cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }

  void notifyOne() noexcept { m_cv.notify_one(); }
  void notifyAll() noexcept { m_cv.notify_all(); }

 private:
  std::condition_variable m_cv;
};

}  // namespace ORX
