// Pipes to child environments, typed by the environment's configuration.
#pragma once

#include <memory>

#include "ORXCommon/ORXExport.h"
#include "ORXCore/ORXEnv.h"
#include "ORXCore/ORXPipeFactory.h"

namespace ORX {

// Safe for concurrent use as far as the registered pipe makers are. Value type.
class ORX_LIBLOCAL_API ORXChildEnvPipeFactory {
 public:
  // A new pipe to `env`, owned by the caller: null when `env` is empty, else what the platform
  // factory makes for the environment's type, with the environment as the pipe's parameter.
  // The type is that of env->virtualConfig(), or, when that is empty, of env->getConfig(). The
  // pipe gets a plain pointer to the environment; the caller keeps the environment alive for as
  // long as the pipe needs it.
  ORXEventLoopPipePtr create(std::shared_ptr<ORXEnv> env) const;

 private:
  ORXPipeFactory m_factory;
};

// The process-wide child-environment pipe factory, made by the first call. Safe for concurrent
// use.
ORX_LIBLOCAL_API ORXChildEnvPipeFactory& getChildEnvPipeFactory();

}  // namespace ORX
