/*
 * Wraps each audit event in a generic event and passes it to the calling thread's own dispatcher,
 * so a receiver must have subscribed on the thread that audits.
 */
#include "ORXLibLocal/ORXAuditor.h"

#include <memory>

#include "ORXLibLocal/internal/ORXLibLocalStatics.h"

namespace ORX {

ORXAuditor::ORXAuditor() = default;

ORXAuditor::~ORXAuditor() = default;

ORXAuditor& ORXAuditor::get() {
  return detail::g_auditors.get();
}

void ORXAuditor::audit(const ORXAuditEvent& event) {
  ORXEvent delivered("agent");
  delivered.setOperation(event.operationName());
  // Shared ownership lets a receiver keep the data after the caller's event is gone.
  std::shared_ptr<ORXAuditEvent> copy(new ORXAuditEvent(event));
  delivered.setData(copy);
  delivered.setCategory(ORXAuditEvent::category);
  copy->toInfo(delivered.getInfo());
  ORXEnvInfo source(delivered.getEID());
  source.setName("source_env");
  delivered.getInfo().setParameter(source);
  m_dispatcher.handleEvent(delivered);
}

void ORXAuditor::setSubscriber(const ReceiverPtr& receiver) {
  // Clearing comes first; in the other order the new receiver would be dropped too.
  m_dispatcher.unsubscribeAll();
  m_dispatcher.subscribe(receiver, 0);
}

void ORXAuditor::subscribe(const ReceiverPtr& receiver) {
  m_dispatcher.subscribe(receiver, 0);
}

void ORXAuditor::unsubscribe(const ReceiverPtr& receiver) {
  m_dispatcher.unsubscribe(receiver);
}

void ORXAuditor::auditSource(const std::string& source, bool enable) {
  if (enable) {
    m_sources.insert(source);
  } else {
    m_sources.erase(source);
  }
}

int ORXAuditor::reconfigure(ORXMessage* /*message*/) {
  return 0;
}

}  // namespace ORX
