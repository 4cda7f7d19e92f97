/*
 * Reports the version compiled into the library, not the caller's headers.
 */
#include "ORXLibLocal/ORXLibLocal.h"

namespace ORX {

const char* libraryVersion() { return ORX_LIBRARY_VERSION; }

}  // namespace ORX
