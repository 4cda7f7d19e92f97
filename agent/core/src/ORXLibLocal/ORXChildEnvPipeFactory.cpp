/*
 * Chooses a pipe type from the environment's configurations and delegates the making.
 */
#include "ORXLibLocal/ORXChildEnvPipeFactory.h"

#include <string>

namespace ORX {

ORXEventLoopPipePtr ORXChildEnvPipeFactory::create(std::shared_ptr<ORXEnv> env) const {
  if (!env) return nullptr;
  std::string type = env->virtualConfig().getType().c_str();
  if (type.empty()) type = env->getConfig().getType().c_str();
  return m_factory.create(type, env.get());
}

ORXChildEnvPipeFactory& getChildEnvPipeFactory() {
  // Initialised once, even when several threads race on the first call.
  static ORXChildEnvPipeFactory s_factory;
  return s_factory;
}

}  // namespace ORX
