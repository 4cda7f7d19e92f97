/*
 * Drives the calling thread's access checker with chosen tokens, factories and delegates, and
 * checks the returned code, the environment set that each check narrows in place, and the thread's
 * error message. A test installs a factory, puts a token on the thread with a holder, and then
 * checks; the checker asks the factory for a delegate when it first needs one and keeps it until
 * reconfigure(). Environments the token administers are granted by the checker itself, and the
 * delegate decides about the rest. Factory, local configuration, environment list, counters and
 * message outlive a single test, so the fixture sets them all before each one.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "AccessFixtures.h"
#include "ORXCommon/ORXError.h"
#include "ORXLibLocal/ORXAccessChecker.h"

namespace ORX {
namespace {

using test::installEnvs;
using test::newEID;
using test::ScriptedChecker;
using test::scriptedFactory;
using test::TestFactory;
using test::userToken;

// Preset as the thread's error message, so a check that leaves the message alone can be told from
// one that sets it.
constexpr const char* kSentinel = "untouched";

ORXAccessChecker& checker() { return ORXAccessChecker::getClientContext(); }

// Every test starts on a thread without a delegate, with the module's default factory, a local
// environment, no master and no list of environments.
class AccessCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // install() hands back the factory it replaces, so installing null reads out the current one;
    // the next line puts it back at once.
    m_defaultFactory = TestFactory::install(nullptr);
    TestFactory::install(m_defaultFactory);
    ORXConfiguration::setLocalConfig(ORXConfiguration(local, ORXEID()));
    envCache().setEnvList(nullptr);
    // Has to come before resetCounts(): a delegate left over from an earlier test is released here
    // and would otherwise count as destroyed in the new one.
    checker().reconfigure(nullptr);
    ScriptedChecker::resetCounts();
    setErrorMessage("%s", kSentinel);
  }
  void TearDown() override {
    // Some scripted decisions capture a test's locals by reference. Dropping the delegate here
    // keeps a later check on this thread from calling into them.
    checker().reconfigure(nullptr);
    TestFactory::install(m_defaultFactory);
    ORXConfiguration::setLocalConfig(ORXConfiguration());
    envCache().setEnvList(nullptr);
  }

  // Installs a factory of scripted delegates; the newest is in `delegate`.
  void useDelegate(ScriptedChecker::Decision decide) {
    TestFactory::install(scriptedFactory(std::move(decide), &delegate));
  }

  const ORXEID local = newEID();
  const ORXEID a = newEID(), b = newEID(), c = newEID();
  // Shares ownership with the checker, so a delegate seen here stays alive even after
  // reconfigure() lets go of it.
  std::shared_ptr<ScriptedChecker> delegate;

 private:
  std::shared_ptr<ORXAccessCheckerDataFactory> m_defaultFactory;
};

TEST_F(AccessCheckerTest, EmptyTokenIsRefusedWithoutADelegate) {
  // This factory yields no delegate but counts its calls, which shows whether the checker got as
  // far as asking for one.
  auto factory = std::make_shared<TestFactory>([] { return nullptr; });
  TestFactory::install(factory);
  ORXTokenHolder holder{ORXToken()};
  ORXEIDSet envs{a, b};
  // Partial success is allowed here, yet the refusal covers the whole request: the set keeps both
  // a and b instead of being emptied.
  EXPECT_EQ(checker().accessCheck(envs, 1, true), 5);
  EXPECT_STREQ(getErrorMessage(), "Access is denied");
  EXPECT_EQ(envs, (ORXEIDSet{a, b}));

  setErrorMessage("%s", kSentinel);
  // Even a request for nothing is refused under an empty token, whereas a user token gets 0 for an
  // empty set.
  ORXEIDSet none;
  EXPECT_EQ(checker().accessCheck(none, 1, false), 5);
  EXPECT_STREQ(getErrorMessage(), "Access is denied");
  EXPECT_EQ(checker().accessCheck(a, 1), 5);
  EXPECT_FALSE(checker().hasFullAccess());
  EXPECT_EQ(factory->calls(), 0);
}

TEST_F(AccessCheckerTest, AdministratorsPassWithoutADelegate) {
  const ORXEID master = newEID();
  struct Case {
    const char* name;
    ORXToken token;
    bool withMaster;
  } cases[] = {
      {"local administrators", test::localAdministratorsToken(), false},
      {"master's administrators", userToken({master}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // If the checker asked this factory, it would get no delegate and deny, so the zeros below can
    // only come from the administrator shortcut.
    auto factory = std::make_shared<TestFactory>([] { return nullptr; });
    TestFactory::install(factory);
    ORXConfiguration::setLocalConfig(
        ORXConfiguration(local, c.withMaster ? master : ORXEID::EID_INVALID));
    ORXTokenHolder holder(c.token);
    // In the second case the token administers only the master, but a and b pass as well:
    // administering the configured master grants everything.
    ORXEIDSet envs{a, b, c.withMaster ? master : local};
    const ORXEIDSet before = envs;
    EXPECT_EQ(checker().accessCheck(envs, 1, false), 0);
    EXPECT_EQ(envs, before);
    EXPECT_EQ(checker().accessCheck(a, 1), 0);
    // This overload names no environment and checks the local one.
    EXPECT_EQ(checker().accessCheck(std::vector<int>{1, 2}), 0);
    EXPECT_TRUE(checker().hasFullAccess());
    EXPECT_EQ(factory->calls(), 0) << "no delegate is made";
    EXPECT_STREQ(getErrorMessage(), kSentinel);
  }
}

TEST_F(AccessCheckerTest, AdministeringTheMasterCountsOnlyWhenItIsTheMaster) {
  // The token stays the same throughout and only the configured master changes, from none to
  // another one to the matching one. The answer must therefore be worked out from the current
  // configuration on each call.
  const ORXEID master = newEID();
  ORXTokenHolder holder(userToken({master}));
  EXPECT_FALSE(checker().hasFullAccess()) << "no master configured";
  ORXConfiguration::setLocalConfig(ORXConfiguration(local, newEID()));
  EXPECT_FALSE(checker().hasFullAccess()) << "another master";
  ORXConfiguration::setLocalConfig(ORXConfiguration(local, master));
  EXPECT_TRUE(checker().hasFullAccess());
}

TEST_F(AccessCheckerTest, ParentAdministration) {
  const ORXEID parent = newEID(), child = newEID(), grandchild = newEID();
  // Refuses by its return value alone and leaves the set as it was. The checker has to treat a
  // nonzero result as granting none of the environments it asked about.
  useDelegate([](ORXEIDSet&, const std::vector<int>&) { return 5; });
  ORXTokenHolder holder(userToken({parent}));

  // Without a list of environments only direct administration counts.
  ORXEIDSet envs{parent, child};
  // The parent is administered directly and set aside, so the delegate is asked about the child
  // alone and answers 5. With partial success allowed, the parent that remains is enough for 0.
  EXPECT_EQ(checker().accessCheck(envs, 1, true), 0);
  EXPECT_EQ(envs, (ORXEIDSet{parent}));
  EXPECT_EQ(delegate->lastAsked, (ORXEIDSet{child}));

  // Each entry pairs an environment with its parent, giving the chain parent, child, grandchild.
  installEnvs({{parent, ORXEID()}, {child, parent}, {grandchild, child}});
  // The check above already reached the delegate once, so the count restarts for the claim below.
  ScriptedChecker::calls = 0;
  envs = {parent, child};
  EXPECT_EQ(checker().accessCheck(envs, 1, false), 0);
  EXPECT_EQ(envs, (ORXEIDSet{parent, child}));
  EXPECT_EQ(ScriptedChecker::calls, 0) << "administered through the parent: no delegate call";

  // Only the direct parent is consulted.
  envs = {child, grandchild};
  EXPECT_EQ(checker().accessCheck(envs, 1, true), 0);
  EXPECT_EQ(envs, (ORXEIDSet{child}));
  EXPECT_EQ(delegate->lastAsked, (ORXEIDSet{grandchild}));
  EXPECT_EQ(checker().accessCheck(grandchild, 1), 5);
}

TEST_F(AccessCheckerTest, DefaultFactoryGrantsOnlyAdministeredEnvironments) {
  ORXTokenHolder holder(userToken({a}));
  // The set shrinks to what is granted even when the check fails: {a, b} without partial success
  // gives 5 and still leaves {a}. In these cases the message appears only when partial success is
  // not allowed and something was refused, so {b, c} gives 5 both times but a message only the
  // second time. An empty request is fully granted.
  struct Case {
    ORXEIDSet in;
    bool allowPartial;
    int result;
    ORXEIDSet out;
    bool denialMessage;
  } cases[] = {
      {{a, b}, true, 0, {a}, false},
      {{a, b}, false, 5, {a}, true},
      {{b, c}, true, 5, {}, false},
      {{b, c}, false, 5, {}, true},
      {{a}, false, 0, {a}, false},
      {{}, false, 0, {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "size " << k.in.size() << " partial " << k.allowPartial);
    setErrorMessage("%s", kSentinel);
    ORXEIDSet envs = k.in;
    EXPECT_EQ(checker().accessCheck(envs, 1, k.allowPartial), k.result);
    EXPECT_EQ(envs, k.out);
    EXPECT_STREQ(getErrorMessage(), k.denialMessage ? "Access is denied" : kSentinel);
  }
  setErrorMessage("%s", kSentinel);
  EXPECT_EQ(checker().accessCheck(b, 1), 5);
  EXPECT_STREQ(getErrorMessage(), kSentinel) << "the delegate's refusal sets no message";
  EXPECT_EQ(checker().accessCheck(a, 1), 0);
  EXPECT_FALSE(checker().hasFullAccess());
}

TEST_F(AccessCheckerTest, DelegateThatReturnsZeroButRemovesTheEnvironment) {
  // Reports success while taking the environment away. The single-environment check must look at
  // what is left in the set as well as at the returned code, and it sets the message itself in
  // this case.
  useDelegate([](ORXEIDSet& envs, const std::vector<int>&) {
    envs.clear();
    return 0;
  });
  ORXTokenHolder holder(userToken());
  EXPECT_EQ(checker().accessCheck(b, 1), 5);
  EXPECT_STREQ(getErrorMessage(), "Access is denied");
}

TEST_F(AccessCheckerTest, DelegateThatKeepsSome) {
  // Grants b and d, refuses c; a is administered and never reaches the delegate.
  const ORXEID d = newEID();
  // The init-capture copies the id into the lambda; a plain use of the member would capture the
  // fixture's this pointer instead.
  useDelegate([c = c](ORXEIDSet& envs, const std::vector<int>&) {
    envs.erase(c);
    return 0;
  });
  ORXTokenHolder holder(userToken({a}));
  ORXEIDSet envs{a, b, c, d};
  // Of {a, b, c, d}, a is set aside as administered, the delegate gets {b, c, d} and erases c, and
  // the checker joins the rest with a to give {a, b, d}.
  EXPECT_EQ(checker().accessCheck(envs, std::vector<int>{1, 2}, true), 0);
  EXPECT_EQ(envs, (ORXEIDSet{a, b, d}));
  EXPECT_EQ(delegate->lastAsked, (ORXEIDSet{b, c, d}));
  EXPECT_STREQ(getErrorMessage(), kSentinel);

  // The set has to be filled again because the previous check removed c from it.
  envs = {a, b, c, d};
  EXPECT_EQ(checker().accessCheck(envs, 1, false), 5);
  EXPECT_EQ(envs, (ORXEIDSet{a, b, d}));
  EXPECT_STREQ(getErrorMessage(), "Access is denied");
  EXPECT_EQ(checker().accessCheck(c, 1), 5);
  EXPECT_EQ(checker().accessCheck(d, 1), 0);
  EXPECT_EQ(ScriptedChecker::made, 1) << "one delegate per thread";
}

TEST_F(AccessCheckerTest, DelegateResultPassesThroughWhenNothingIsGranted) {
  // A distinctive code, so that a result passed on from the delegate cannot be mistaken for the
  // checker's own 5.
  useDelegate([](ORXEIDSet&, const std::vector<int>&) { return 1314; });
  ORXTokenHolder holder(userToken({a}));
  ORXEIDSet envs{b, c};
  EXPECT_EQ(checker().accessCheck(envs, 1, true), 1314);
  // The delegate did not touch the set; the checker emptied it because of the nonzero result.
  EXPECT_TRUE(envs.empty());
  envs = {a, b};
  // With a granted by administration, partial success outweighs the delegate's code and the result
  // is 0.
  EXPECT_EQ(checker().accessCheck(envs, 1, true), 0);
  EXPECT_EQ(envs, (ORXEIDSet{a}));
  setErrorMessage("%s", kSentinel);
  // The single-environment overload turns the delegate's code into a plain 5 and leaves the
  // message alone.
  EXPECT_EQ(checker().accessCheck(b, 1), 5);
  EXPECT_STREQ(getErrorMessage(), kSentinel);
}

TEST_F(AccessCheckerTest, OverloadsCheckTheirEnvironmentWithTheirRights) {
  std::vector<std::vector<int>> rightsSeen;
  useDelegate([&](ORXEIDSet&, const std::vector<int>& rights) {
    rightsSeen.push_back(rights);
    return 0;
  });
  ORXTokenHolder holder(userToken());
  // Without an environment argument the local one is checked, and a single right reaches the
  // delegate as a list of one.
  EXPECT_EQ(checker().accessCheck(7), 0);
  EXPECT_EQ(delegate->lastAsked, (ORXEIDSet{local}));
  EXPECT_EQ(checker().accessCheck(std::vector<int>{8, 9}), 0);
  EXPECT_EQ(delegate->lastAsked, (ORXEIDSet{local}));
  EXPECT_EQ(checker().accessCheck(std::make_shared<const ORXEnv>(b), 10), 0);
  EXPECT_EQ(delegate->lastAsked, (ORXEIDSet{b}));
  EXPECT_EQ(checker().accessCheck(std::make_shared<const ORXEnv>(c), std::vector<int>{11}), 0);
  EXPECT_EQ(delegate->lastAsked, (ORXEIDSet{c}));
  EXPECT_EQ(rightsSeen, (std::vector<std::vector<int>>{{7}, {8, 9}, {10}, {11}}));

  EXPECT_EQ(checker().accessCheck(std::shared_ptr<const ORXEnv>(), 1), 5);
  EXPECT_EQ(ScriptedChecker::calls, 4) << "an empty environment is refused before any check";
}

TEST_F(AccessCheckerTest, FactoryWithoutADelegateDeniesAndRetries) {
  auto factory = std::make_shared<TestFactory>([] { return nullptr; });
  TestFactory::install(factory);
  // The token administers a, but the checker needs its delegate before it looks at administration,
  // so a missing delegate denies that too.
  ORXTokenHolder holder(userToken({a}));
  ORXEIDSet envs{a};
  EXPECT_EQ(checker().accessCheck(envs, 1, true), 5) << "even an administered environment";
  EXPECT_EQ(envs, (ORXEIDSet{a}));
  EXPECT_EQ(checker().accessCheck(a, 1), 5);
  EXPECT_FALSE(checker().hasFullAccess());
  // Two access checks and one full-access query each asked the factory again: a failed attempt is
  // not remembered.
  EXPECT_EQ(factory->calls(), 3);
}

TEST_F(AccessCheckerTest, ChecksWhileTheDelegateIsMadePass) {
  // Starts at a value no check here returns, so a 0 later proves that the inner check ran.
  int innerResult = -1;
  bool innerFullAccess = false;
  auto inner = scriptedFactory([](ORXEIDSet&, const std::vector<int>&) { return 5; }, &delegate);
  TestFactory::install(std::make_shared<TestFactory>([&] {
    // Runs on the same thread while its delegate is still being made. The token does not
    // administer b, so the 0 can only come from the checker knowing that creation is under way;
    // asking for a delegate here would start the creation again.
    innerResult = checker().accessCheck(b, 1);
    innerFullAccess = checker().hasFullAccess();
    return inner->createNew();
  }));
  ORXTokenHolder holder(userToken());
  EXPECT_EQ(checker().accessCheck(c, 1), 5);
  EXPECT_EQ(innerResult, 0);
  EXPECT_TRUE(innerFullAccess);
  EXPECT_EQ(ScriptedChecker::made, 1);
  EXPECT_EQ(ScriptedChecker::calls, 1) << "only the outer check reaches the delegate";
  EXPECT_FALSE(checker().hasFullAccess());
}

TEST_F(AccessCheckerTest, ThrowingFactoryLeavesNoCreatingStateBehind) {
  bool fail = true;
  auto good = scriptedFactory([](ORXEIDSet&, const std::vector<int>&) { return 5; }, &delegate);
  // Reads the flag by reference, so the same installed factory fails first and works once the flag
  // is cleared.
  TestFactory::install(std::make_shared<TestFactory>([&]() -> std::shared_ptr<ORXAccessChecker> {
    if (fail) throw std::runtime_error("no rights service");
    return good->createNew();
  }));
  ORXTokenHolder holder(userToken());
  ORXEIDSet envs{b};
  EXPECT_THROW(checker().accessCheck(envs, 1, true), std::runtime_error);
  // The exception comes before any environment is judged, so the caller's set is untouched.
  EXPECT_EQ(envs, (ORXEIDSet{b}));
  fail = false;
  // This query does not ask the delegate, so the count of 1 below belongs to the check that
  // follows it.
  EXPECT_FALSE(checker().hasFullAccess()) << "a later check must not pass as made during creation";
  EXPECT_EQ(checker().accessCheck(b, 1), 5);
  EXPECT_EQ(ScriptedChecker::calls, 1) << "the next check makes the delegate and asks it";
}

TEST_F(AccessCheckerTest, ThrowingDelegateGrantsNothing) {
  // The return type must be spelled out: with no return statement it would be deduced as void.
  useDelegate([](ORXEIDSet& envs, const std::vector<int>&) -> int {
    envs.clear();
    throw std::runtime_error("lookup failed");
  });
  ORXTokenHolder holder(userToken({a}));
  ORXEIDSet envs{a, b, c};
  EXPECT_THROW(checker().accessCheck(envs, 1, true), std::runtime_error);
  // The token's own environment was set aside before the delegate ran, while b and c were still
  // undecided when it threw.
  EXPECT_EQ(envs, (ORXEIDSet{a})) << "only the administered environment is left";
  EXPECT_THROW(checker().accessCheck(b, 1), std::runtime_error);
  // A delegate that throws is kept, and the second check asks the same one.
  EXPECT_EQ(ScriptedChecker::made, 1);
}

TEST_F(AccessCheckerTest, ReconfigureSwitchesToTheNewlyInstalledFactory) {
  std::shared_ptr<ScriptedChecker> first, second;
  TestFactory::install(scriptedFactory([](ORXEIDSet&, const std::vector<int>&) { return 0; }, &first));
  ORXTokenHolder holder(userToken());
  EXPECT_EQ(checker().accessCheck(b, 1), 0);

  TestFactory::install(
      scriptedFactory([](ORXEIDSet&, const std::vector<int>&) { return 5; }, &second));
  EXPECT_EQ(checker().accessCheck(b, 1), 0) << "the thread keeps its delegate";
  EXPECT_EQ(second, nullptr);

  ORXToken releasedAs;
  ScriptedChecker::onDestroy = [&](const ORXToken& t) { releasedAs = t; };
  // Gives up the test's own reference so that reconfigure() releases the last one and the
  // destructor runs inside that call.
  first.reset();
  EXPECT_EQ(checker().reconfigure(nullptr), 0);
  EXPECT_EQ(ScriptedChecker::destroyed, 1);
  EXPECT_TRUE(releasedAs == ORXToken::getAgentToken()) << "released as the agent";
  EXPECT_TRUE(ORXToken::getCurrent() == userToken()) << "the thread's token is back";
  // The callback writes to a local of this test, and the second delegate is destroyed only in
  // TearDown, when that local is gone.
  ScriptedChecker::onDestroy = nullptr;

  EXPECT_EQ(checker().accessCheck(b, 1), 5);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(ScriptedChecker::made, 2);
}

TEST_F(AccessCheckerTest, ReconfigureWithoutADelegateDoesNothing) {
  auto factory = std::make_shared<TestFactory>([] { return nullptr; });
  TestFactory::install(factory);
  EXPECT_EQ(checker().reconfigure(nullptr), 0);
  EXPECT_EQ(checker().reconfigure(nullptr), 0);
  EXPECT_EQ(factory->calls(), 0);
}

TEST_F(AccessCheckerTest, DelegateMayReconfigureItsCheckerFromItsCheck) {
  // The checker holds the only reference to its delegate.
  TestFactory::install(scriptedFactory(
      [](ORXEIDSet&, const std::vector<int>&) {
        // The running check must hold a reference of its own, or this lambda would be destroyed
        // while it executes. The answer of the dropped delegate still counts.
        checker().reconfigure(nullptr);  // drops the delegate that is running
        return 0;
      },
      nullptr));
  ORXTokenHolder holder(userToken());
  EXPECT_EQ(checker().accessCheck(b, 1), 0);
  EXPECT_EQ(ScriptedChecker::destroyed, 1) << "released once its check returned";
}

using AccessCheckerDeathTest = AccessCheckerTest;

TEST_F(AccessCheckerDeathTest, EmptyFactoryEndsTheProcess) {
  // The statement runs in a child process, so the null factory installed there never reaches the
  // other tests.
  EXPECT_DEATH(
      {
        TestFactory::install(nullptr);
        ORXTokenHolder holder(userToken());
        checker().accessCheck(b, 1);
      },
      "ORXLibLocal: fatal abort at agent/core/src/ORXLibLocal/ORXAccessChecker:178 in "
      "ORX::ORXAccessCheckerDataFactory::getInstance");
}

}  // namespace
}  // namespace ORX
