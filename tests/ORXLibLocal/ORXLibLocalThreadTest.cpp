#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "AccessFixtures.h"
#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXTLS.h"
#include "ORXLibLocal/ORXAuditor.h"
#include "ORXLibLocal/internal/ORXLibLocalEntry.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using test::ScriptedChecker;
using test::scriptedFactory;
using test::TestFactory;
using test::userToken;

// Runs with a factory of scripted delegates that refuse everything, none kept by the test.
class PerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedChecker::resetCounts();
    m_previous = TestFactory::install(
        scriptedFactory([](ORXEIDSet&, const std::vector<int>&) { return 5; }, nullptr));
  }
  void TearDown() override {
    ORXAccessChecker::getClientContext().reconfigure(nullptr);
    TestFactory::install(m_previous);
  }

  // A check that makes the calling thread's delegate.
  static void checkOnce() {
    ORXTokenHolder holder(userToken());
    EXPECT_EQ(ORXAccessChecker::getClientContext().accessCheck(ORXEID(ORXGUID()), 1), 5);
  }

 private:
  std::shared_ptr<ORXAccessCheckerDataFactory> m_previous;
};

TEST_F(PerThreadTest, ThreadsGetTheirOwnCheckerAndAuditor) {
  ORXAccessChecker* checker = &ORXAccessChecker::getClientContext();
  ORXAuditor* auditor = &ORXAuditor::get();
  EXPECT_EQ(&ORXAccessChecker::getClientContext(), checker);
  EXPECT_EQ(&ORXAuditor::get(), auditor);
  ORXAccessChecker* otherChecker = nullptr;
  ORXAuditor* otherAuditor = nullptr;
  // Both threads live at once, so the two instances cannot share an address by reuse.
  std::thread other([&] {
    otherChecker = &ORXAccessChecker::getClientContext();
    otherAuditor = &ORXAuditor::get();
    EXPECT_NE(otherChecker, checker);
    EXPECT_NE(otherAuditor, auditor);
  });
  other.join();
  EXPECT_NE(otherChecker, nullptr);
}

TEST_F(PerThreadTest, DelegateEndsWithItsThread) {
  std::thread([] {
    checkOnce();
    EXPECT_EQ(ScriptedChecker::made, 1);
    EXPECT_EQ(ScriptedChecker::destroyed, 0);
  }).join();
  EXPECT_EQ(ScriptedChecker::destroyed, 1);
}

TEST_F(PerThreadTest, DetachThenThreadEndDeletesNothingTwice) {
  std::thread([] {
    checkOnce();
    EXPECT_TRUE(moduleEntryPoint(ORXModuleNotification::threadDetach));
    EXPECT_EQ(ScriptedChecker::destroyed, 1);
    EXPECT_TRUE(moduleEntryPoint(ORXModuleNotification::threadDetach)) << "nothing left";
    checkOnce();  // a fresh checker, a fresh delegate
    EXPECT_EQ(ScriptedChecker::made, 2);
    EXPECT_TRUE(moduleEntryPoint(ORXModuleNotification::processDetach));
    EXPECT_EQ(ScriptedChecker::destroyed, 2);
    checkOnce();
    EXPECT_TRUE(moduleEntryPoint(ORXModuleNotification::threadAttach));
    EXPECT_TRUE(moduleEntryPoint(ORXModuleNotification::processAttach));
    EXPECT_EQ(ScriptedChecker::destroyed, 2) << "attach does nothing";
  }).join();  // the thread's own detach and the platform's cleanup run now
  EXPECT_EQ(ScriptedChecker::made, 3);
  EXPECT_EQ(ScriptedChecker::destroyed, 3);

  std::thread([] { moduleEntryPoint(ORXModuleNotification::threadDetach); }).join();
  EXPECT_EQ(ScriptedChecker::destroyed, 3) << "a thread without a checker deletes nothing";
}

// A delegate destroyed by its thread's detach may still read the thread's token.
TEST(ThreadDetachTest, DelegateDestructorSeesTheThreadsToken) {
  static std::atomic<int> seenUser{-1};
  class Delegate : public ORXAccessChecker {
   public:
    ~Delegate() override { seenUser = ORXToken::getCurrent().getUser().isValid() ? 1 : 0; }
  };
  auto previous = TestFactory::install(
      std::make_shared<TestFactory>([] { return std::make_shared<Delegate>(); }));
  std::thread([] {
    ORXAccessChecker& checker = ORXAccessChecker::getClientContext();
    (void)ORXToken::getCurrent();  // the thread's default token, made after the checker
    ORXTokenHolder holder(userToken());
    EXPECT_EQ(checker.accessCheck(ORXEID(ORXGUID()), 1), 5);
  }).join();
  TestFactory::install(previous);
  EXPECT_EQ(seenUser.load(), 1);
}

// What the destructors below saw of their thread while it ended.
struct SeenAtThreadEnd {
  std::mutex mutex;
  std::string message;
  std::string user;
};

void noteThreadState(SeenAtThreadEnd& seen, const char* message) {
  // Long enough to live on the heap: a message freed before this runs would be freed twice.
  setErrorMessage("%s, reported while the thread ends", message);
  std::lock_guard lock(seen.mutex);
  seen.message = getErrorMessage();
  seen.user = ORXToken::getCurrent().getUser().toString();
}

// The error message and the token outlive the thread-detach guard: a delegate destroyed there
// after a denied check (which set the thread's message) may still set and read both.
TEST(ThreadDetachTest, DelegateDestructorMaySetTheErrorMessageAfterADeniedCheck) {
  static SeenAtThreadEnd seen;
  class Delegate : public ORXAccessChecker {
   public:
    ~Delegate() override { noteThreadState(seen, "delegate ended"); }
  };
  auto previous = TestFactory::install(
      std::make_shared<TestFactory>([] { return std::make_shared<Delegate>(); }));
  std::thread([] {
    ORXAccessChecker& checker = ORXAccessChecker::getClientContext();
    ORXEIDSet envs{ORXEID(ORXGUID())};
    ORXTokenHolder holder(userToken());
    EXPECT_EQ(checker.accessCheck(envs, 1, false), 5);
    EXPECT_STREQ(getErrorMessage(), "Access is denied");
  }).join();
  TestFactory::install(previous);
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.message, "delegate ended, reported while the thread ends");
  EXPECT_EQ(seen.user, ORXToken::fromProcessCredentials().getUser().toString());
}

// The auditor holder's cleanup runs after the thread's thread_locals are gone; a receiver that
// the auditor releases there may still ask for the thread's token and set its message.
TEST(AuditorThreadTest, ReceiverDestroyedWithItsThreadsAuditorSeesTheThreadsToken) {
  static SeenAtThreadEnd seen;
  class Receiver : public ORXReceiver<ORXEvent> {
   public:
    ~Receiver() override { noteThreadState(seen, "receiver ended"); }
    void handleEvent(const ORXEvent&) override {}
  };
  std::thread([] {
    EXPECT_TRUE(ORXToken::getCurrent().getUser().isValid());  // the thread's default token
    setErrorMessage("a message of this thread, long enough for the heap");
    ORXAuditor::get().subscribe(boost::intrusive_ptr<Receiver>(new Receiver));  // its last owner
  }).join();
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.message, "receiver ended, reported while the thread ends");
  EXPECT_EQ(seen.user, ORXToken::fromProcessCredentials().getUser().toString());
}

// A delegate whose destructor checks rights on its own thread, as the thread ends: the check
// finds a fresh checker, never the one being destroyed. Only the first such delegate checks, so
// that the chain of delegates made at thread end stays short.
TEST(ThreadDetachTest, DelegateDestructorMayCheckOnItsThread) {
  static std::atomic<int> made{0};
  static std::atomic<int> checked{0};
  static std::atomic<int> destroyed{0};
  class Delegate : public ORXAccessChecker {
   public:
    Delegate() { ++made; }
    ~Delegate() override {
      ++destroyed;
      if (checked.exchange(1) != 0) return;
      ORXTokenHolder holder(userToken());
      EXPECT_EQ(ORXAccessChecker::getClientContext().accessCheck(ORXEID(ORXGUID()), 1), 5);
    }
  };
  auto previous = TestFactory::install(
      std::make_shared<TestFactory>([] { return std::make_shared<Delegate>(); }));
  std::thread([] {
    ORXTokenHolder holder(userToken());
    EXPECT_EQ(ORXAccessChecker::getClientContext().accessCheck(ORXEID(ORXGUID()), 1), 5);
  }).join();
  TestFactory::install(previous);
  EXPECT_EQ(checked.load(), 1);
  EXPECT_EQ(made.load(), 2) << "the check at the end made a delegate of its own";
  EXPECT_EQ(destroyed.load(), 2) << "and the thread's storage cleanup released it";
}

// A checker first used while the thread's storage is cleaned up (here by a receiver that its
// auditor releases) leaves nothing behind: run in a child, whose exit a leak checker watches
// when the build has one.
ORX_TEST_CHILD(check_in_storage_cleanup) {
  (void)args;
  class Receiver : public ORXReceiver<ORXEvent> {
   public:
    ~Receiver() override {
      ORXTokenHolder holder(userToken());
      (void)ORXAccessChecker::getClientContext().accessCheck(ORXEID(ORXGUID()), 1);
    }
    void handleEvent(const ORXEvent&) override {}
  };
  for (int i = 0; i < 20; ++i) {
    std::thread([] {
      ORXAuditor::get().subscribe(boost::intrusive_ptr<Receiver>(new Receiver));
    }).join();
  }
  return 0;
}

TEST(ThreadDetachTest, CheckerFirstUsedInStorageCleanupLeavesNothingBehind) {
  EXPECT_EQ(test::waitChild(test::spawnChild("check_in_storage_cleanup")), 0);
}

// At exit the main thread's delegate goes before the factory does. Writes with write(2):
// the test binary's own statics may already be gone when the factory is destroyed.
ORX_TEST_CHILD(exit_order) {
  (void)args;
  class Delegate : public ORXAccessChecker {
   public:
    ~Delegate() override { (void)!::write(1, "delegate\n", 9); }
  };
  class Factory : public TestFactory {
   public:
    Factory() : TestFactory([] { return std::make_shared<Delegate>(); }) {}
    ~Factory() override { (void)!::write(1, "factory\n", 8); }
  };
  TestFactory::install(std::make_shared<Factory>());
  ORXTokenHolder holder(userToken());
  return ORXAccessChecker::getClientContext().accessCheck(ORXEID(ORXGUID()), 1) == 5 ? 0 : 1;
}

TEST(ModuleExitTest, DelegateEndsBeforeTheFactory) {
  test::TempDir dir;
  const std::string out = dir.file("out");
  ASSERT_EQ(test::waitChild(test::spawnChild("exit_order", {}, out)), 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "delegate\nfactory\n");
}

class Counter : public ORXReceiver<ORXEvent> {
 public:
  std::atomic<int> seen{0};
  void handleEvent(const ORXEvent&) override { ++seen; }
};

TEST(AuditorThreadTest, ReceiversSeeOnlyTheirThreadsEvents) {
  boost::intrusive_ptr<Counter> here(new Counter), there(new Counter);
  ORXAuditor::get().setSubscriber(here);
  std::thread([&] {
    ORXAuditor::get().audit(ORXAuditEvent("elsewhere"));
    ORXAuditor::get().subscribe(there);
    ORXAuditor::get().audit(ORXAuditEvent("there"));
  }).join();
  EXPECT_EQ(here->seen, 0);
  EXPECT_EQ(there->seen, 1);
  ORXAuditor::get().audit(ORXAuditEvent("here"));
  EXPECT_EQ(here->seen, 1);
  EXPECT_EQ(there->seen, 1) << "its thread's auditor ended with the thread";
  ORXAuditor::get().setSubscriber(nullptr);
}

TEST(ORXTLSDeathTest, ModuleHoldersNameTheirTypeWhenTheSlotStaysEmpty) {
  // With every key of the process taken, a holder gets no slot and get() cannot store.
  auto exhaustKeys = [] {
    pthread_key_t key;
    while (pthread_key_create(&key, nullptr) == 0) {
    }
  };
  EXPECT_DEATH(
      {
        exhaustKeys();
        ORXTLS<ORXAccessChecker>().get();
      },
      "ORXLibLocal: fatal abort at agent/core/src/ORXCommon/ORXTLS:59 in "
      "ORX::ORXTLS<class ORX::ORXAccessChecker>::get");
  EXPECT_DEATH(
      {
        exhaustKeys();
        ORXTLS<ORXAuditor>().get();
      },
      "ORXLibLocal: fatal abort at agent/core/src/ORXCommon/ORXTLS:59 in "
      "ORX::ORXTLS<class ORX::ORXAuditor>::get");
}

}  // namespace
}  // namespace ORX
