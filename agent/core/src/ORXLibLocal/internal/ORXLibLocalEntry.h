// The module's entry point: the notifications of threads and of the process that load it.
//
// On Linux nothing calls the entry point by itself: a thread that used its access checker runs
// the thread-detach duty from a thread_local guard (whose destructor glibc runs before the
// thread-storage cleanups), and the process-detach duty runs from a static object made after
// every other static of the module, so it is destroyed, at unload or exit, before any of them.
#pragma once

namespace ORX {

enum class ORXModuleNotification { processAttach, threadAttach, threadDetach, processDetach };

// Per thread only: acts on the calling thread. On both detach notifications it destroys the
// calling thread's access checker (and with it the checker's delegate); attach notifications
// do nothing. Always reports success (true).
bool moduleEntryPoint(ORXModuleNotification notification);

namespace detail {
// Arranges for the calling thread's detach to reach moduleEntryPoint when the thread ends.
// Does nothing once the thread's storage is being cleaned up: what is made from then on is
// destroyed by that cleanup.
void armThreadDetach();
// The access-checker holder's destroyInstance() for the calling thread.
void destroyClientContext();
}  // namespace detail

}  // namespace ORX
