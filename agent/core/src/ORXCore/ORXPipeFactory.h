// Event-loop pipes and the factory that makes them by type name.
//
// Pipe types are a registry the agent fills at start (tests fill it with their own): each type
// name maps to a maker that builds a pipe from an untyped parameter.
#pragma once

#include <functional>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCore/ORXRefCounter.h"

namespace ORX {

// Base of event-loop pipes. Held by intrusive pointers; each type says its own contract.
class ORX_CORE_API ORXEventLoopPipePrototype : public virtual ORXRefCounter {
 protected:
  ~ORXEventLoopPipePrototype() override = default;
};

using ORXEventLoopPipePtr = boost::intrusive_ptr<ORXEventLoopPipePrototype>;

// Makes pipes of registered types. Safe for concurrent use; value type (copies make pipes from
// the same process-wide registry).
class ORX_CORE_API ORXPipeFactory {
 public:
  // Builds a pipe for `param`; a null result is a failure, with the reason in the thread's
  // error message.
  using Maker = std::function<ORXEventLoopPipePtr(void* param)>;

  // Registers `maker` for the type `type`, replacing any earlier maker of that name; an empty
  // maker removes the type. Makers are called under no lock and must be safe for concurrent use.
  static void registerType(const std::string& type, Maker maker);

  // A new pipe of type `type` for `param`, owned by the caller; null, with the thread's error
  // message set, when the type is not registered or its maker fails.
  ORXEventLoopPipePtr create(const std::string& type, void* param) const;
};

}  // namespace ORX
