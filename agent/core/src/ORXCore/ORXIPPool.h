// IP pool requests: allocating addresses from the IP pools a remote agent (the master) manages.
//
// How a request reaches its destination is an ORXIPPoolService that the agent installs (tests
// install their own). A request object is made for an environment with ORXIPPoolMAgent,
// addressed with remote(), given its call mode with call(), and invoked with allocate(), which
// hands everything to the installed service on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCore/ORXAccessProvider.h"
#include "ORXCore/ORXGUID.h"
#include "ORXCore/ORXRefCounter.h"

namespace ORX {

// One address handed out by an IP pool. Value type.
struct ORX_CORE_API ORXIPPoolAllocation {
  std::string m_address;  // the address text, "a.b.c.d" or an IPv6 form
  ORXGUIDBase m_poolId;   // the pool it came from (invalid when the service does not say)
};

// A request for addresses. Value type. The identifiers, the list and the number fields mean
// what the IP pool service makes of them; a default-constructed request leaves both
// identifiers new, the sets and lists empty and the numbers 0.
struct ORX_CORE_API ORXIPPoolAllocateRequest {
  ORXGUID m_firstId;
  ORXGUID m_secondId;
  std::set<ORXEID> m_envs;  // the environments to allocate for
  std::vector<std::string> m_list;
  std::uint64_t m_number1 = 0;
  std::uint64_t m_number2 = 0;
  int m_count = 0;  // the number of addresses asked for
};

// Everything a request carries besides its record: who made it and where it goes.
struct ORX_CORE_API ORXIPPoolCall {
  ORXEID m_eid;  // the environment of the request agent
  boost::intrusive_ptr<ORXAccessProviderPrototype> m_access;
  std::string m_destination;                      // empty: the local agent
  bool m_relay = false;                           // the destination may pass it on
  boost::intrusive_ptr<ORXRefCounter> m_handler;  // null: synchronous
  std::string m_taskId;
};

// The transport of IP pool requests. Implementations state their own contract; allocate() may
// be called on any thread.
class ORX_CORE_API ORXIPPoolService {
 public:
  virtual ~ORXIPPoolService() = default;

  // Serves `request` as described by `call`, appending the allocations to `result`: 0, or
  // non-zero with the reason in the thread's error message.
  virtual int allocate(const ORXIPPoolCall& call, std::vector<ORXIPPoolAllocation>& result,
                       const ORXIPPoolAllocateRequest& request) = 0;

  // Installs `service` for every later request (null: none) and returns the previous one. Safe
  // for concurrent use; a request already running keeps the service it started with.
  static std::shared_ptr<ORXIPPoolService> install(std::shared_ptr<ORXIPPoolService> service);
  static std::shared_ptr<ORXIPPoolService> installed();
};

// The IP pool request interface. One thread at a time; each operation returns a new object.
class ORX_CORE_API ORXIPPoolM : public virtual ORXRefCounter {
 public:
  explicit ORXIPPoolM(ORXIPPoolCall call) : m_call(std::move(call)) {}

  // The call mode: the same request, answered to `handler` (null: synchronously, on the calling
  // thread) under the task id `taskId` (may be empty).
  boost::intrusive_ptr<ORXIPPoolM> call(boost::intrusive_ptr<ORXRefCounter> handler,
                                        const std::string& taskId) const;

  // Asks for addresses: the installed service appends them to `result`. 0, or non-zero with the
  // reason in the thread's error message (also when no service is installed).
  int allocate(std::vector<ORXIPPoolAllocation>& result,
               const ORXIPPoolAllocateRequest& request) const;

  const ORXIPPoolCall& callInfo() const { return m_call; }

 protected:
  ~ORXIPPoolM() override = default;

 private:
  ORXIPPoolCall m_call;
};

// Addresses a request of interface I to a remote agent.
template <class I>
class ORXRequestModificatorImpl {
 public:
  // The request addressed to `destination`; with `relay`, the destination may pass it on. A new
  // object, owned by the caller.
  virtual boost::intrusive_ptr<I> remote(const std::string& destination, bool relay) const = 0;

 protected:
  ~ORXRequestModificatorImpl() = default;
};

// Makes IP pool requests for one environment. One thread at a time; value type.
class ORX_CORE_API ORXIPPoolMAgent : public ORXRequestModificatorImpl<ORXIPPoolM> {
 public:
  ORXIPPoolMAgent(const ORXEID& eid, boost::intrusive_ptr<ORXAccessProviderPrototype> access)
      : m_eid(eid), m_access(std::move(access)) {}
  ORXIPPoolMAgent(const ORXIPPoolMAgent&) = default;
  ORXIPPoolMAgent& operator=(const ORXIPPoolMAgent&) = default;
  ~ORXIPPoolMAgent() = default;

  boost::intrusive_ptr<ORXIPPoolM> remote(const std::string& destination,
                                          bool relay) const override;

 private:
  ORXEID m_eid;
  boost::intrusive_ptr<ORXAccessProviderPrototype> m_access;
};

}  // namespace ORX
