#include "ORXLibLocal/ORXLibLocalEntry.h"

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
  // The thread's token and error message outlive this guard by construction (they are
  // ORXOutlivingThreadLocal values), so the detach may still use them.
  // Made on the thread's first call; its destructor runs when the thread ends.
  thread_local ThreadDetach guard;
  (void)guard;
}

}  // namespace ORX
