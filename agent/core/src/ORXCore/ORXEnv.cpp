/*
 * Builds identifier-keyed snapshots of environments and publishes them through a mutex-guarded,
 * process-wide cache; a reader's shared pointer keeps its snapshot alive after a replacement.
 */
#include "ORXCore/ORXEnv.h"

namespace ORX {

const limited_length_string<16> ORXEnv::type("environment");

EnvValuesList::EnvValuesList(const std::vector<std::shared_ptr<const ORXEnv>>& envs) {
  for (const auto& env : envs) {
    if (env) m_envs[env->getEID()] = env;
  }
}

std::shared_ptr<const ORXEnv> EnvValuesList::getEnv(const ORXEID& eid) const {
  auto it = m_envs.find(eid);
  return it == m_envs.end() ? nullptr : it->second;
}

std::shared_ptr<const EnvValuesList> ORXEnvCache::getEnvList() const {
  ORXMutexLock lock(m_mutex);
  return m_list;
}

void ORXEnvCache::setEnvList(std::shared_ptr<const EnvValuesList> list) {
  std::shared_ptr<const EnvValuesList> previous;
  {
    ORXMutexLock lock(m_mutex);
    // The swap leaves m_list null, so the move assignment below has no old list to destroy while
    // the mutex is held.
    previous.swap(m_list);
    m_list = std::move(list);
  }
  // The previous list, if this was its last holder, is destroyed outside the lock.
}

ORXEnvCache& envCache() {
  static ORXEnvCache cache;
  return cache;
}

}  // namespace ORX
