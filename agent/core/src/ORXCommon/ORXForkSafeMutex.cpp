#include "ORXCommon/ORXForkSafeMutex.h"

#include <pthread.h>

#include <mutex>

namespace ORX {

// The list of every live ORXForkSafeMutex and its lock, which fork()'s prepare handler takes so
// that no thread is between the links when the child is made. Never destroyed: mutexes of
// objects destroyed during static destruction still leave it.
struct ORXForkSafeMutexList {
  std::mutex mutex;
  ORXForkSafeMutex* first = nullptr;

  static ORXForkSafeMutexList& get() {
    static ORXForkSafeMutexList* list = [] {
      auto* made = new ORXForkSafeMutexList;
      ::pthread_atfork(prepare, parent, child);
      return made;
    }();
    return *list;
  }
  static void prepare() { get().mutex.lock(); }
  static void parent() { get().mutex.unlock(); }
  // Only the forking thread runs here.
  static void child() {
    ORXForkSafeMutexList& list = get();
    for (ORXForkSafeMutex* m = list.first; m != nullptr; m = m->m_next) m->remake();
    list.mutex.unlock();
  }
};

ORXForkSafeMutex::ORXForkSafeMutex() {
  ORXForkSafeMutexList& list = ORXForkSafeMutexList::get();
  std::lock_guard guard(list.mutex);
  m_next = list.first;
  if (m_next != nullptr) m_next->m_prev = this;
  list.first = this;
}

ORXForkSafeMutex::~ORXForkSafeMutex() {
  ORXForkSafeMutexList& list = ORXForkSafeMutexList::get();
  std::lock_guard guard(list.mutex);
  if (m_prev != nullptr) m_prev->m_next = m_next;
  else list.first = m_next;
  if (m_next != nullptr) m_next->m_prev = m_prev;
}

}  // namespace ORX
