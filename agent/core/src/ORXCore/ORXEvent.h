// Events, their information records, receivers and dispatchers.
//
// An event names where it came from (a source text and the environment identifier), what
// happened (an operation and a category text), carries an information record (a tree of named
// values) and may hold a data record shared with whoever keeps the event or its data.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "ORXCommon/ORXExport.h"
#include "ORXCore/ORXGUID.h"
#include "ORXCore/ORXRefCounter.h"

namespace ORX {

class ORXMessage;

// Value type: a name, a value text and named parameters (information records themselves).
// Invariants: no two parameters share a name.
class ORX_CORE_API ORXInfo {
 public:
  ORXInfo() = default;
  ORXInfo(std::string name, std::string value)
      : m_name(std::move(name)), m_value(std::move(value)) {}
  virtual ~ORXInfo() = default;
  ORXInfo(const ORXInfo&) = default;
  ORXInfo& operator=(const ORXInfo&) = default;

  const std::string& getName() const { return m_name; }
  void setName(const std::string& name) { m_name = name; }
  const std::string& getValue() const { return m_value; }
  void setValue(const std::string& value) { m_value = value; }

  // Adds `info` as a parameter under its name, replacing a parameter of the same name.
  void setParameter(const ORXInfo& info);
  // The parameter named `name`; null when there is none. Valid until this record changes.
  const ORXInfo* getParameter(const std::string& name) const;
  // The parameters in the order they were first set.
  const std::vector<ORXInfo>& getParameters() const { return m_parameters; }

 private:
  std::string m_name;
  std::string m_value;
  std::vector<ORXInfo> m_parameters;
};

// The information record of an environment: named "env" until renamed, its value the
// identifier's text form.
class ORX_CORE_API ORXEnvInfo : public ORXInfo {
 public:
  explicit ORXEnvInfo(const ORXEID& eid) : ORXInfo("env", eid.toString()) {}
};

// Base of the data records events carry; held by shared pointers.
class ORX_CORE_API ORXEventData {
 public:
  ORXEventData() = default;
  ORXEventData(const ORXEventData&) = default;
  ORXEventData& operator=(const ORXEventData&) = default;
  virtual ~ORXEventData() = default;
};

// Value type; copies share the data record.
class ORX_CORE_API ORXEvent {
 public:
  // An event from `source`, coming from the local environment (ORXConfiguration::getLocalEID()
  // at the time of construction); no operation, category, information or data yet.
  explicit ORXEvent(const std::string& source);

  const std::string& getSource() const { return m_source; }
  const std::string& getOperation() const { return m_operation; }
  void setOperation(const std::string& operation) { m_operation = operation; }
  const std::string& getCategory() const { return m_category; }
  void setCategory(const std::string& category) { m_category = category; }
  ORXInfo& getInfo() { return m_info; }
  const ORXInfo& getInfo() const { return m_info; }
  // The data record; the event shares its ownership.
  const std::shared_ptr<ORXEventData>& getData() const { return m_data; }
  void setData(std::shared_ptr<ORXEventData> data) { m_data = std::move(data); }
  const ORXEID& getEID() const { return m_eid; }
  void setEID(const ORXEID& eid) { m_eid = eid; }

 private:
  std::string m_source;
  std::string m_operation;
  std::string m_category;
  ORXInfo m_info;
  std::shared_ptr<ORXEventData> m_data;
  ORXEID m_eid;
};

// An audited operation: its name and the named values that describe it. Everything an audit
// event reports lives in this record, so a copy of it (as the auditor keeps) reports the same.
class ORX_CORE_API ORXAuditEvent : public ORXEventData {
 public:
  // The category text of every audit event: "audit".
  static const std::string category;

  explicit ORXAuditEvent(const std::string& operationName) : m_operationName(operationName) {}
  ORXAuditEvent(const ORXAuditEvent&) = default;
  ORXAuditEvent& operator=(const ORXAuditEvent&) = default;

  const std::string& operationName() const { return m_operationName; }
  // Adds a named value; a value of the same name is replaced.
  void setParameter(const std::string& name, const std::string& value);

  // Writes this event's information into `info`: a parameter "operation" holding the operation
  // name, then one parameter per named value.
  virtual void toInfo(ORXInfo& info) const;
  ~ORXAuditEvent() override = default;
  // Names the subscription this event belongs to in `message`; the base adds nothing.
  virtual void addSubscriptionName(ORXMessage& message);

 private:
  std::string m_operationName;
  ORXInfo m_parameters;
};

// A receiver of events of type E. Reference counted; its thread-safety is the subclass's.
template <class E>
class ORXReceiver : public virtual ORXRefCounter {
 public:
  // Called on the dispatching thread, once per event.
  virtual void handleEvent(const E& event) = 0;
};

// One thread at a time. Delivers each event to its subscribers, on the calling thread, in the
// order they subscribed.
// Invariants: no receiver is subscribed twice; no null receiver is subscribed.
template <class E>
class ORXDispatcher {
 public:
  using ReceiverPtr = boost::intrusive_ptr<ORXReceiver<E>>;

  ORXDispatcher() = default;
  ORXDispatcher(const ORXDispatcher&) = delete;
  ORXDispatcher& operator=(const ORXDispatcher&) = delete;
  // Receivers that the destructors of released ones subscribe are released in turn.
  virtual ~ORXDispatcher() {
    while (!m_subscribers.empty()) unsubscribeAll();
  }

  // Adds `receiver`; the dispatcher shares its ownership. `flags` are kept with the
  // subscription (0 is the only value defined). 0 on success, 1 for a null or an already
  // subscribed receiver.
  int subscribe(const ReceiverPtr& receiver, int flags) {
    if (!receiver || find(receiver) != m_subscribers.end()) return 1;
    m_subscribers.push_back({receiver, flags});
    return 0;
  }
  // Removes `receiver`; 0 when it was subscribed, 1 otherwise.
  //
  // Releasing a receiver may run its destructor, which may subscribe or unsubscribe: every
  // receiver is therefore released only after it left the list, never while the list changes.
  int unsubscribe(const ReceiverPtr& receiver) {
    auto it = find(receiver);
    if (it == m_subscribers.end()) return 1;
    const ReceiverPtr released = std::move(it->receiver);
    m_subscribers.erase(it);
    return 0;
  }
  // Removes every receiver. A receiver that a released one's destructor subscribes came after
  // the call and stays subscribed.
  void unsubscribeAll() {
    std::vector<Subscription> released;
    released.swap(m_subscribers);
  }
  size_t subscriberCount() const { return m_subscribers.size(); }

  // Delivers `event` to the receivers subscribed when the call starts; a receiver may subscribe
  // or unsubscribe receivers from its handler. An exception from a handler ends the delivery
  // and passes to the caller.
  void handleEvent(const E& event) {
    std::vector<Subscription> receivers = m_subscribers;
    for (const Subscription& s : receivers) s.receiver->handleEvent(event);
  }

 private:
  struct Subscription {
    ReceiverPtr receiver;
    int flags;
  };

  typename std::vector<Subscription>::iterator find(const ReceiverPtr& receiver) {
    return std::find_if(m_subscribers.begin(), m_subscribers.end(),
                        [&](const Subscription& s) { return s.receiver == receiver; });
  }

  std::vector<Subscription> m_subscribers;
};

// The dispatcher of agent events.
class ORX_CORE_API ORXEventDispatcher : public ORXDispatcher<ORXEvent> {};

}  // namespace ORX
