/*
 * Keeps information parameters unique by name through a linear search, and turns an audit event
 * into such a record: values gather in m_parameters until toInfo copies them out.
 */
#include "ORXCore/ORXEvent.h"

#include "ORXCore/ORXConfiguration.h"

namespace ORX {

void ORXInfo::setParameter(const ORXInfo& info) {
  for (ORXInfo& p : m_parameters) {
    if (p.m_name == info.m_name) {
      // Assigning in place keeps the first-set order: setting a, b, then a again leaves a ahead of
      // b.
      p = info;
      return;
    }
  }
  m_parameters.push_back(info);
}

const ORXInfo* ORXInfo::getParameter(const std::string& name) const {
  for (const ORXInfo& p : m_parameters) {
    if (p.m_name == name) return &p;
  }
  return nullptr;
}

ORXEvent::ORXEvent(const std::string& source)
    : m_source(source), m_eid(ORXConfiguration::getLocalEID()) {}

const std::string ORXAuditEvent::category = "audit";

void ORXAuditEvent::setParameter(const std::string& name, const std::string& value) {
  m_parameters.setParameter(ORXInfo(name, value));
}

void ORXAuditEvent::toInfo(ORXInfo& info) const {
  info.setParameter(ORXInfo("operation", m_operationName));
  for (const ORXInfo& p : m_parameters.getParameters()) info.setParameter(p);
}

void ORXAuditEvent::addSubscriptionName(ORXMessage& /*message*/) {}

}  // namespace ORX
