#include "ORXLibLocal/internal/ORXLibLocalEntry.h"

#include "ORXCommon/ORXThreads.h"

namespace ORX {

bool moduleEntryPoint(ORXModuleNotification notification) {
  switch (notification) {
    case ORXModuleNotification::threadDetach:
    case ORXModuleNotification::processDetach:
      detail::destroyClientContext();
      break;
    case ORXModuleNotification::processAttach:
    case ORXModuleNotification::threadAttach:
      break;
  }
  return true;
}

namespace {

struct ThreadDetach {
  ~ThreadDetach() { moduleEntryPoint(ORXModuleNotification::threadDetach); }
};

}  // namespace

void detail::armThreadDetach() {
  // Once the thread's storage is being cleaned up its thread_local destructors have run, and
  // one registered now would never run (its record would leak): the checker's own key cleanup
  // destroys a checker made from here on.
  if (inThreadStorageCleanup()) return;
  // The thread's token and error message outlive this guard by construction (they are
  // ORXOutlivingThreadLocal values), so the detach may still use them.
  // Made on the thread's first call; its destructor runs when the thread ends.
  thread_local ThreadDetach guard;
  (void)guard;
}

}  // namespace ORX
