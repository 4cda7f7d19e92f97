#include "ORXLibLocal/IPAutoAllocation.h"

#include "ORXCommon/ORXError.h"
#include "ORXCore/ORXConfiguration.h"
#include "ORXCore/ORXToken.h"

namespace ORX::IPAutoAllocation {

int Utility::allocateFromMaster(int count, std::vector<ORXIPPoolAllocation>& result) const {
  // Declared first so that it ends last: the request and the agent are gone before the thread
  // gets its own token back.
  ORXTokenHolder holder(ORXToken::getAgentToken());
  ORXIPPoolMAgent agent(ORXEID::EID_INVALID, m_access);
  ORXIPPoolAllocateRequest request;
  request.m_count = count;
  request.m_secondId = ORXGUID();
  request.m_envs.insert(ORXConfiguration::getLocalEID());

  boost::intrusive_ptr<ORXIPPoolM> master =
      agent.remote(ORXAgentConnectionInfo::masterConnectionInfo().getDestination(), false);
  int status = master->call(nullptr, std::string())->allocate(result, request);
  if (status != 0) {
    setErrorMessage("Cannot allocate IP address from IP pool: %s", getErrorMessage());
    return -1;
  }
  if (result.size() != static_cast<std::size_t>(count)) {
    setErrorMessage("IP pool returns invalid number of items. Needed: %i, returned: %zu", count,
                    result.size());
    return -1;
  }
  return 0;
}

const char* Utility::mark() {
  return "0.0.0.0";
}

}  // namespace ORX::IPAutoAllocation
