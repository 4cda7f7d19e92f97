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

// This source is linked after every other source of the module, so this object is made after
// all of the module's load-time statics and destroyed before any of them: the unloading
// thread's checker goes while the factory still exists.
struct ProcessDetach {
  ProcessDetach() { moduleEntryPoint(ORXModuleNotification::processAttach); }
  ~ProcessDetach() { moduleEntryPoint(ORXModuleNotification::processDetach); }
} s_processDetach;

}  // namespace

void detail::armThreadDetach() {
  // The thread's token and error message outlive this guard by construction (they are
  // ORXOutlivingThreadLocal values), so the detach may still use them.
  // Made on the thread's first call; its destructor runs when the thread ends.
  thread_local ThreadDetach guard;
  (void)guard;
}

}  // namespace ORX
