/*
 * Sets and prints an error message holding the library version, exercising headers and linking.
 */
#include <cstdio>

#include <ORXCommon/ORXError.h>
#include <ORXCore/ORXGUID.h>
#include <ORXLibLocal/ORXLibLocal.h>

int main() {
  ORX::setErrorMessage("linked %s", ORX::libraryVersion());
  std::printf("%s %d\n", ORX::getErrorMessage(), ORX::ORXGUID().isValid() ? 1 : 0);
  return 0;
}
