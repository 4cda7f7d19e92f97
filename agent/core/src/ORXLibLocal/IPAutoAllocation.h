// Addresses for the local host from the IP pools of the master server.
#pragma once

#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCore/ORXAccessProvider.h"
#include "ORXCore/ORXIPPool.h"

namespace ORX::IPAutoAllocation {

// Safe for concurrent use: each call is one synchronous request on the calling thread, and the
// only state is the shared, reference-counted access provider. Value type.
struct ORX_LIBLOCAL_API Utility {
  explicit Utility(boost::intrusive_ptr<ORXAccessProviderPrototype> access)
      : m_access(std::move(access)) {}
  Utility(const Utility&) = default;
  Utility& operator=(const Utility&) = default;
  ~Utility() = default;

  // Asks the master's IP pool service, as the agent, for `count` addresses for the local
  // environment, appending them to `result` (pass it empty). 0 when exactly `count` came
  // back; -1 otherwise, with the reason in the thread's error message. Allocations that did
  // come back stay in `result` either way.
  int allocateFromMaster(int count, std::vector<ORXIPPoolAllocation>& result) const;

  // The address text that marks an address to be allocated automatically: "0.0.0.0".
  static const char* mark();

 private:
  boost::intrusive_ptr<ORXAccessProviderPrototype> m_access;
};

}  // namespace ORX::IPAutoAllocation
