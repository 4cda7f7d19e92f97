/*
 * Checks tokens, configuration, the environment cache, named parameters and event delivery through
 * their public calls. The token checks return a number, so the same function serves a thread in
 * this process and a child process that has changed its credentials, where the number becomes the
 * child's result. The configuration, master connection and environment list are shared by the
 * whole process, so the tests that set them put back an empty value before they end.
 */
#include <grp.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ORXCore/ORXConfiguration.h"
#include "ORXCore/ORXEnv.h"
#include "ORXCore/ORXEvent.h"
#include "ORXCore/ORXToken.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

// The callers use kind 1 for a user and 2 for a group: sidOf(1, 1000) gives "S-1-22-1-1000".
std::string sidOf(int kind, unsigned long id) {
  return "S-1-22-" + std::to_string(kind) + "-" + std::to_string(id);
}

// Checks the thread's default token against the credentials read here; 0 when it matches.
int checkDefaultToken() {
  const ORXToken token = ORXToken::getCurrent();
  if (token.isEmpty()) return 1;
  if (token.getUser().toString() != sidOf(1, ::geteuid())) return 2;
  // With size 0, getgroups only returns the count. The second call fills the vector, and its
  // result trims it to the entries written.
  std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  // The system need not list the effective group among the supplementary ones, so it is added
  // here; a duplicate only repeats a lookup.
  groups.push_back(::getegid());
  for (gid_t gid : groups) {
    if (token.getGroups().count(ORXSID(sidOf(2, gid))) == 0) return 3;
  }
  // Compared both ways: root must be an administrator and every other user must not.
  if (token.isLocalAdministrators() != (::geteuid() == 0)) return 4;
  if (!(token == ORXToken::getAgentToken())) return 5;
  return 0;
}

TEST(ORXTokenTest, DefaultTokenComesFromTheCredentials) {
  EXPECT_EQ(checkDefaultToken(), 0);
  std::thread([] { EXPECT_EQ(checkDefaultToken(), 0); }).join();
}

// Drops to an unprivileged user, then checks the token a new thread gets.
ORX_TEST_CHILD(unprivileged_token) {
  (void)args;
  const gid_t group = 65534;
  // Groups go first and the user last, because giving up root also gives up the right to change
  // groups. A failure returns 10, apart from the check results 1 to 7.
  if (::setgroups(1, &group) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
      ::setresuid(65534, 65534, 65534) != 0) {
    return 10;
  }
  int result = -1;
  std::thread([&] {
    const ORXToken token = ORXToken::getCurrent();
    result = checkDefaultToken();
    // Later checks run only while result is 0, so the first failure is the one reported.
    if (result == 0 && token.isLocalAdministrators()) result = 6;
    if (result == 0 && token.getUser().toString() != "S-1-22-1-65534") result = 7;
  }).join();
  return result;
}

TEST(ORXTokenTest, UnprivilegedCredentialsAreNoAdministrators) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change its credentials";
  // Setting the real, effective and saved ids leaves no way back to root, so this happens in a
  // child process.
  EXPECT_EQ(test::waitChild(test::spawnChild("unprivileged_token")), 0);
}

TEST(ORXTokenTest, KindsOfTokens) {
  const ORXEID env(ORXGUID{});
  const ORXToken empty;
  const ORXToken admins(ORXSID("S-1-22-1-1000"), {ORXToken::localAdministratorsSID()});
  const ORXToken envAdmin(ORXSID("S-1-22-1-1000"), {ORXSID("S-1-22-2-1000")}, {env});
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_FALSE(empty.isLocalAdministrators());
  EXPECT_FALSE(admins.isEmpty());
  EXPECT_TRUE(admins.isLocalAdministrators());
  EXPECT_FALSE(envAdmin.isLocalAdministrators());
  EXPECT_TRUE(envAdmin.isEnvAdministrators(env));
  // Needs each ORXGUID{} to give a different identifier, as the other tests here do.
  EXPECT_FALSE(envAdmin.isEnvAdministrators(ORXEID(ORXGUID{})));
  EXPECT_FALSE(envAdmin.isEnvAdministrators(ORXEID::EID_INVALID));
  EXPECT_FALSE(ORXToken(ORXSID(), {}, {env}).isEmpty()) << "an administered environment is an entry";
}

TEST(ORXTokenTest, HoldersNestPerThread) {
  const ORXToken outer(ORXSID("S-1-22-1-1"), {});
  const ORXToken inner;
  const ORXToken base = ORXToken::getCurrent();
  {
    ORXTokenHolder h1(outer);
    EXPECT_TRUE(ORXToken::getCurrent() == outer);
    {
      ORXTokenHolder h2(inner);
      // The empty token hides outer and does not fall back to the default, so a held empty token
      // differs from having no holder.
      EXPECT_TRUE(ORXToken::getCurrent().isEmpty());
      std::thread([&] { EXPECT_TRUE(ORXToken::getCurrent() == base); }).join();
    }
    EXPECT_TRUE(ORXToken::getCurrent() == outer);
  }
  EXPECT_TRUE(ORXToken::getCurrent() == base);
}

TEST(ORXConfigurationTest, RegistryHandsOutCopies) {
  const ORXEID local(ORXGUID{}), master(ORXGUID{});
  ORXConfiguration::setLocalConfig(ORXConfiguration(local, ORXEID()));
  // Starts out valid, so the check below shows that the failed getMaster cleared it.
  ORXEID eid(ORXGUID{});
  EXPECT_NE(ORXConfiguration::getLocalConfig().getMaster(eid), 0);
  EXPECT_FALSE(eid.isValid()) << "no master leaves the identifier invalid";
  EXPECT_EQ(ORXConfiguration::getLocalEID(), local);

  ORXConfiguration config = ORXConfiguration::getLocalConfig();
  config.setMaster(master);
  EXPECT_NE(ORXConfiguration::getLocalConfig().getMaster(eid), 0) << "a copy changes nothing";
  ORXConfiguration::setLocalConfig(config);
  EXPECT_EQ(ORXConfiguration::getLocalConfig().getMaster(eid), 0);
  EXPECT_EQ(eid, master);
  ORXConfiguration::setLocalConfig(ORXConfiguration());

  ORXAgentConnectionInfo::setMasterConnectionInfo(ORXAgentConnectionInfo("master.example:4433"));
  EXPECT_EQ(ORXAgentConnectionInfo::masterConnectionInfo().getDestination(),
            "master.example:4433");
  ORXAgentConnectionInfo::setMasterConnectionInfo(ORXAgentConnectionInfo());
}

TEST(ORXEnvCacheTest, ListIsASnapshot) {
  const ORXEID parent(ORXGUID{}), child(ORXGUID{});
  EXPECT_EQ(envCache().getEnvList(), nullptr);
  // Three entries go in, but the null one is dropped, hence the size of 2 below.
  envCache().setEnvList(std::make_shared<EnvValuesList>(std::vector<std::shared_ptr<const ORXEnv>>{
      std::make_shared<ORXEnv>(parent), std::make_shared<ORXEnv>(child, parent), nullptr}));
  auto list = envCache().getEnvList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(list->getEnv(child)->getParentEID(), parent);
  EXPECT_FALSE(list->getEnv(parent)->getParentEID().isValid());
  EXPECT_EQ(list->getEnv(ORXEID(ORXGUID{})), nullptr);
  envCache().setEnvList(nullptr);
  EXPECT_EQ(envCache().getEnvList(), nullptr);
  EXPECT_EQ(list->getEnv(child)->getEID(), child) << "a holder keeps its list";
}

TEST(ORXInfoTest, ParametersAreReplacedByName) {
  ORXInfo info;
  info.setParameter(ORXInfo("a", "1"));
  info.setParameter(ORXInfo("b", "2"));
  info.setParameter(ORXInfo("a", "3"));
  ASSERT_EQ(info.getParameters().size(), 2u);
  // The second "a" takes the place of the first, so the order stays a, b.
  EXPECT_EQ(info.getParameters()[0].getValue(), "3");
  EXPECT_EQ(info.getParameter("b")->getValue(), "2");
  EXPECT_EQ(info.getParameter("c"), nullptr);
  const ORXEID eid(ORXGUID{});
  EXPECT_EQ(ORXEnvInfo(eid).getValue(), eid.toString());
}

class Recorder : public ORXReceiver<int> {
 public:
  std::vector<int> seen;
  std::function<void()> onEvent;
  // Records the event before running the hook, so a hook that changes subscriptions cannot lose
  // it.
  void handleEvent(const int& event) override {
    seen.push_back(event);
    if (onEvent) onEvent();
  }
};

TEST(ORXDispatcherTest, SubscriptionsAndDelivery) {
  ORXDispatcher<int> dispatcher;
  boost::intrusive_ptr<Recorder> a(new Recorder), b(new Recorder);
  EXPECT_EQ(dispatcher.subscribe(a, 0), 0);
  EXPECT_NE(dispatcher.subscribe(a, 0), 0) << "a receiver is subscribed once";
  EXPECT_NE(dispatcher.subscribe(nullptr, 0), 0);
  EXPECT_EQ(dispatcher.subscribe(b, 0), 0);
  // A receiver that unsubscribes the other from its handler: this delivery still reaches both.
  a->onEvent = [&] { dispatcher.unsubscribe(b); };
  // Event 1 reaches a and b although a removes b meanwhile; event 2 reaches only a, whose repeated
  // unsubscribe fails and is ignored.
  dispatcher.handleEvent(1);
  dispatcher.handleEvent(2);
  EXPECT_EQ(a->seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(b->seen, (std::vector<int>{1}));
  EXPECT_NE(dispatcher.unsubscribe(b), 0);
  dispatcher.unsubscribeAll();
  dispatcher.handleEvent(3);
  EXPECT_EQ(a->seen.size(), 2u);
}

}  // namespace
}  // namespace ORX
