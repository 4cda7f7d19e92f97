// The library's version.
#pragma once

namespace ORX {

// "MAJOR.MINOR.PATCH" of the loaded library.
const char* libraryVersion();

}  // namespace ORX
