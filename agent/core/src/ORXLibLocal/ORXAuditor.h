// The auditor: publishes audit events to the receivers subscribed on the auditing thread.
#pragma once

#include <set>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCore/ORXEvent.h"

namespace ORX {

class ORXMessage;

// Per thread only: every thread has its own auditor (get()), so subscriptions belong to one
// thread and nothing is locked.
class ORX_LIBLOCAL_API ORXAuditor : private boost::noncopyable {
 public:
  using ReceiverPtr = boost::intrusive_ptr<ORXReceiver<ORXEvent>>;

  ORXAuditor();
  virtual ~ORXAuditor();

  // The calling thread's auditor, made on its first use there; the thread keeps ownership and
  // the auditor ends with the thread.
  static ORXAuditor& get();

  // Wraps a copy of `event` in an ORXEvent from "agent" and delivers it to this thread's
  // receivers. The event's data (the copy) lives as long as anyone holds it. Exceptions (memory,
  // a receiver's handler) pass to the caller.
  void audit(const ORXAuditEvent& event);

  // Makes `receiver` the only subscriber.
  void setSubscriber(const ReceiverPtr& receiver);
  void subscribe(const ReceiverPtr& receiver);
  void unsubscribe(const ReceiverPtr& receiver);

  // Adds (`enable`) or removes the name of an audit source.
  void auditSource(const std::string& source, bool enable);
  // The audit sources' names, in byte order. Valid until the next auditSource on this thread.
  const std::set<std::string>& sources() const { return m_sources; }

  // Does nothing; `message` is not read. Returns 0.
  int reconfigure(ORXMessage* message);

 private:
  std::set<std::string> m_sources;
  ORXEventDispatcher m_dispatcher;
};

}  // namespace ORX
