/*
 * Checks how the thread's auditor turns an audit record into an event and hands it to the
 * subscribed receivers. Most tests subscribe a receiver that stores what it gets, audit a record,
 * and then look at the stored events. The subscriber list belongs to the thread's auditor and
 * lasts from test to test, so the fixture clears it before and after each one. Several tests leave
 * the auditor as the only owner of a receiver, which makes the moment it lets go of one
 * observable.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ORXCore/ORXConfiguration.h"
#include "ORXLibLocal/ORXAuditor.h"

namespace ORX {
namespace {

// Keeps every event it receives (and with it the events' data).
class Keeper : public ORXReceiver<ORXEvent> {
 public:
  std::vector<ORXEvent> events;
  void handleEvent(const ORXEvent& event) override { events.push_back(event); }
};

boost::intrusive_ptr<Keeper> keeper() {
  return new Keeper;
}

class AuditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The delivered event reports the local environment, so its id must be known before anything
    // is audited.
    ORXConfiguration::setLocalConfig(ORXConfiguration(local, ORXEID()));
    ORXAuditor::get().setSubscriber(nullptr);  // nobody from earlier tests
  }
  void TearDown() override {
    ORXAuditor::get().setSubscriber(nullptr);
    ORXConfiguration::setLocalConfig(ORXConfiguration());
  }
  const ORXEID local{ORXGUID()};
};

TEST_F(AuditorTest, DeliveredEventCarriesItsParts) {
  auto r = keeper();
  ORXAuditor::get().subscribe(r);
  {
    // The operation given here arrives twice, as the event's own operation and as the "operation"
    // parameter of its info.
    ORXAuditEvent event("env.start");
    event.setParameter("user", "alice");
    event.setParameter("env", "web-01");
    ORXAuditor::get().audit(event);
  }  // the audited record is gone; the delivered copy must not be
  ASSERT_EQ(r->events.size(), 1u);
  const ORXEvent& e = r->events[0];
  EXPECT_EQ(e.getSource(), "agent");
  EXPECT_EQ(e.getOperation(), "env.start");
  EXPECT_EQ(e.getCategory(), ORXAuditEvent::category);
  EXPECT_EQ(e.getCategory(), "audit");
  const ORXInfo& info = e.getInfo();
  ASSERT_NE(info.getParameter("operation"), nullptr);
  EXPECT_EQ(info.getParameter("operation")->getValue(), "env.start");
  ASSERT_NE(info.getParameter("user"), nullptr);
  EXPECT_EQ(info.getParameter("user")->getValue(), "alice");
  EXPECT_EQ(info.getParameter("env")->getValue(), "web-01");
  // The test never set this parameter: audit() takes it from the local configuration and places it
  // after the caller's own.
  ASSERT_NE(info.getParameter("source_env"), nullptr);
  EXPECT_EQ(info.getParameter("source_env")->getValue(), local.toString());
  EXPECT_EQ(info.getParameters().back().getName(), "source_env") << "added last";

  auto data = std::dynamic_pointer_cast<ORXAuditEvent>(e.getData());
  ASSERT_NE(data, nullptr);
  // This also ends the life of e and info, which refer into the vector, so only data may be used
  // from here on.
  r->events.clear();  // the receiver's event goes; the data pointer kept here stays valid
  EXPECT_EQ(data->operationName(), "env.start");
  // A count of one shows that the auditor kept no reference to the data after delivery.
  EXPECT_EQ(data.use_count(), 1);
}

// A receiver whose destructor subscribes another one to its thread's auditor.
class Resubscriber : public ORXReceiver<ORXEvent> {
 public:
  explicit Resubscriber(boost::intrusive_ptr<Keeper> next) : m_next(std::move(next)) {}
  // Calls back into the auditor while that auditor is still busy dropping this receiver, so its
  // list must already be consistent by then.
  ~Resubscriber() override { ORXAuditor::get().subscribe(m_next); }
  void handleEvent(const ORXEvent&) override {}

 private:
  boost::intrusive_ptr<Keeper> m_next;
};

// The auditor is the receiver's last owner, so its destructor runs while the auditor lets it
// go; the subscription it makes then lands in a whole list.
TEST_F(AuditorTest, ReceiverSubscribingFromItsDestructorLeavesTheListWhole) {
  ORXAuditor& auditor = ORXAuditor::get();
  auto later = keeper(), replacement = keeper();
  auditor.subscribe(new Resubscriber(later));
  // Replacing the list destroys the first receiver, whose destructor adds later. The list then
  // holds both replacement and later, and each gets one event.
  auditor.setSubscriber(replacement);
  auditor.audit(ORXAuditEvent("after"));
  EXPECT_EQ(replacement->events.size(), 1u);
  EXPECT_EQ(later->events.size(), 1u) << "subscribed after the list was cleared";

  auto again = keeper();
  auditor.subscribe(new Resubscriber(again));
  // Clearing works the same way: the list is not empty afterwards but holds again, which therefore
  // receives the last event.
  auditor.setSubscriber(nullptr);
  auditor.audit(ORXAuditEvent("last"));
  EXPECT_EQ(again->events.size(), 1u);
}

TEST_F(AuditorTest, NoSubscriberNoEffect) {
  EXPECT_NO_THROW(ORXAuditor::get().audit(ORXAuditEvent("nothing")));
}

TEST_F(AuditorTest, SetSubscriberReplacesAll) {
  auto r1 = keeper(), r2 = keeper(), r3 = keeper();
  ORXAuditor& auditor = ORXAuditor::get();
  auditor.subscribe(r1);
  auditor.subscribe(r2);
  auditor.subscribe(r2);
  auditor.audit(ORXAuditEvent("one"));
  EXPECT_EQ(r1->events.size(), 1u);
  EXPECT_EQ(r2->events.size(), 1u) << "subscribed twice, delivered once";

  // Drops both earlier receivers, including the one subscribed twice, so their counts stay at 1
  // while r3 gets its first event.
  auditor.setSubscriber(r3);
  auditor.audit(ORXAuditEvent("two"));
  EXPECT_EQ(r1->events.size(), 1u);
  EXPECT_EQ(r2->events.size(), 1u);
  ASSERT_EQ(r3->events.size(), 1u);
  EXPECT_EQ(r3->events[0].getOperation(), "two");

  // Swaps the list from r3 back to r1, so the third event takes r1 from 1 to 2 and leaves r3 at 1.
  auditor.subscribe(r1);
  auditor.unsubscribe(r3);
  auditor.audit(ORXAuditEvent("three"));
  EXPECT_EQ(r1->events.size(), 2u);
  EXPECT_EQ(r3->events.size(), 1u);
}

TEST_F(AuditorTest, ReceiverExceptionPassesToTheCaller) {
  class Thrower : public ORXReceiver<ORXEvent> {
    // The override is private here, but the virtual call through the base class still reaches it.
    void handleEvent(const ORXEvent&) override { throw std::runtime_error("receiver failed"); }
  };
  ORXAuditor::get().setSubscriber(new Thrower);
  EXPECT_THROW(ORXAuditor::get().audit(ORXAuditEvent("x")), std::runtime_error);
}

TEST_F(AuditorTest, SourcesAndReconfigure) {
  ORXAuditor& auditor = ORXAuditor::get();
  auditor.auditSource("b", true);
  auditor.auditSource("a", true);
  // Sources form a set and are not counted: "a" is switched on twice, yet one switch-off below
  // removes it. Switching off a source that was never on has no effect.
  auditor.auditSource("a", true);
  auditor.auditSource("zzz", false);
  EXPECT_EQ(auditor.sources(), (std::set<std::string>{"a", "b"}));
  // The fixture does not reset sources, so the test removes its own before it ends.
  auditor.auditSource("a", false);
  auditor.auditSource("b", false);
  EXPECT_TRUE(auditor.sources().empty());
  EXPECT_EQ(auditor.reconfigure(nullptr), 0);
}

}  // namespace
}  // namespace ORX
