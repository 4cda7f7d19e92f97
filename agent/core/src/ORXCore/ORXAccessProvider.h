// The access provider a request or utility is made with.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "ORXCore/ORXRefCounter.h"

namespace ORX {

// Opaque to the module: requests and utilities only store it and pass it on. Each derived
// provider states its own thread-safety contract.
class ORXAccessProviderPrototype : public virtual ORXRefCounter {
 protected:
  ~ORXAccessProviderPrototype() override = default;
};

}  // namespace ORX
