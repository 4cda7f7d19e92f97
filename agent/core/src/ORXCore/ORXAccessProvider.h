// The access provider a request or a utility is made with.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCore/ORXRefCounter.h"

namespace ORX {

// Safe for concurrent use (it holds nothing of its own). Requests only store it and pass it on;
// what it grants is for the agent's modules to define in derived classes.
class ORX_CORE_API ORXAccessProviderPrototype : public virtual ORXRefCounter {
 public:
  ORXAccessProviderPrototype() = default;

 protected:
  ~ORXAccessProviderPrototype() override = default;
};

using ORXAccessProviderPtr = boost::intrusive_ptr<ORXAccessProviderPrototype>;

}  // namespace ORX
