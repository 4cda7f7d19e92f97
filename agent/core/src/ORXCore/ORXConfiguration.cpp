#include "ORXCore/ORXConfiguration.h"

#include <mutex>
#include <shared_mutex>

namespace ORX {

namespace {

// The registered records; each guarded by its registry's mutex. Function-local, so they exist
// for whoever registers first, whatever the order of static initialisation.
struct Registry {
  std::shared_mutex mutex;
  ORXConfiguration config;       // guarded by mutex
  ORXAgentConnectionInfo master;  // guarded by mutex
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

ORXEID ORXConfiguration::getLocalEID() {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  return r.config.m_localEID;
}

ORXConfiguration ORXConfiguration::getLocalConfig() {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  return r.config;
}

void ORXConfiguration::setLocalConfig(const ORXConfiguration& config) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.config = config;
}

int ORXConfiguration::getMaster(ORXEID& eid) const {
  eid = m_master;
  return m_master.isValid() ? 0 : 1;
}

ORXAgentConnectionInfo ORXAgentConnectionInfo::masterConnectionInfo() {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  return r.master;
}

void ORXAgentConnectionInfo::setMasterConnectionInfo(const ORXAgentConnectionInfo& info) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.master = info;
}

}  // namespace ORX
