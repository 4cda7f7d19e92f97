#include "ORXLibLocal/ORXLibLocalEntry.h"

#include "ORXCore/ORXToken.h"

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
  // The thread's default token is made before the guard, so it is destroyed after it: a
  // delegate's destructor that runs in the detach may still ask for the thread's token.
  (void)ORXToken::getCurrent();
  // Made on the thread's first call; its destructor runs when the thread ends.
  thread_local ThreadDetach guard;
  (void)guard;
}

}  // namespace ORX
