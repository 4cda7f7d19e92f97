/*
 * Builds IP pool requests in steps and hands them to one process-wide service. remote() starts a
 * call record from the agent's environment and access provider, call() derives a new request with
 * a handler and task id, and allocate() passes the record on.
 */
#include "ORXCore/ORXIPPool.h"

#include <mutex>

#include "ORXCommon/ORXError.h"

namespace ORX {
namespace {

std::mutex g_serviceMutex;
std::shared_ptr<ORXIPPoolService> g_service;  // guarded by g_serviceMutex

}  // namespace

std::shared_ptr<ORXIPPoolService> ORXIPPoolService::install(
    std::shared_ptr<ORXIPPoolService> service) {
  std::lock_guard lock(g_serviceMutex);
  // The parameter now holds the previous service, so returning it hands over ownership without
  // destroying it under the lock.
  g_service.swap(service);
  return service;
}

std::shared_ptr<ORXIPPoolService> ORXIPPoolService::installed() {
  std::lock_guard lock(g_serviceMutex);
  return g_service;
}

boost::intrusive_ptr<ORXIPPoolM> ORXIPPoolM::call(boost::intrusive_ptr<ORXRefCounter> handler,
                                                  const std::string& taskId) const {
  ORXIPPoolCall call = m_call;
  call.m_handler = std::move(handler);
  call.m_taskId = taskId;
  return new ORXIPPoolM(std::move(call));
}

int ORXIPPoolM::allocate(std::vector<ORXIPPoolAllocation>& result,
                         const ORXIPPoolAllocateRequest& request) const {
  // This shared pointer keeps the service alive if install() replaces it during the call; the
  // mutex is already released by then.
  std::shared_ptr<ORXIPPoolService> service = ORXIPPoolService::installed();
  if (!service) {
    setErrorMessage("No IP pool service is installed");
    return -1;
  }
  return service->allocate(m_call, result, request);
}

boost::intrusive_ptr<ORXIPPoolM> ORXIPPoolMAgent::remote(const std::string& destination,
                                                         bool relay) const {
  ORXIPPoolCall call;
  call.m_eid = m_eid;
  call.m_access = m_access;
  call.m_destination = destination;
  call.m_relay = relay;
  return new ORXIPPoolM(std::move(call));
}

}  // namespace ORX
