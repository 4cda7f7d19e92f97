/*
 * Checks how the child environment factory picks a pipe type from an environment and passes the
 * request on to the platform's pipe factory. The tests register their own makers under chosen type
 * names; each maker returns a pipe that records the type and parameter it was called with.
 * Registrations are process-wide, so they are tied to a scope and taken out when it ends.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXLibLocal/ORXChildEnvPipeFactory.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

// A pipe that remembers what it was made for.
class RecordingPipe : public ORXEventLoopPipePrototype {
 public:
  RecordingPipe(std::string type, void* param) : m_type(std::move(type)), m_param(param) {}
  const std::string m_type;
  // A bare pointer that is only compared, never followed; it keeps no environment alive.
  void* const m_param;
};

// Registers a recording maker for each given type name for a scope, and counts the calls.
class RecordingTypes {
 public:
  explicit RecordingTypes(std::vector<std::string> types) : m_types(std::move(types)) {
    // The makers capture this, so they must not stay registered longer than the object lives.
    for (const std::string& type : m_types)
      ORXPipeFactory::registerType(type, [this, type](void* param) {
        std::lock_guard lock(m_mutex);
        ++m_calls;
        return ORXEventLoopPipePtr(new RecordingPipe(type, param));
      });
  }
  ~RecordingTypes() {
    // Registering null takes the type out again, after which creating it yields no pipe.
    for (const std::string& type : m_types) ORXPipeFactory::registerType(type, nullptr);
  }
  int calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

 private:
  std::vector<std::string> m_types;
  std::mutex m_mutex;
  int m_calls = 0;
};

// A null virtualType stands for a virtual configuration whose type was never set.
std::shared_ptr<ORXEnv> makeEnv(const char* virtualType, const char* ownType) {
  auto env = std::make_shared<ORXEnv>(ORXEID(ORXGUID()));
  env->setVirtualConfig(ORXEnvConfig(virtualType));
  env->getConfig().setType(ownType);
  return env;
}

TEST(ORXChildEnvPipeFactoryTest, TypeComesFromTheVirtualConfigurationFirst) {
  // The empty name is registered too, because the last case expects a call with an empty type.
  RecordingTypes types({"vz", "ct", ""});
  const struct {
    const char* virtualType;
    const char* ownType;
    const char* expected;
  } cases[] = {
      {"vz", "ct", "vz"}, {"vz", "", "vz"}, {"", "ct", "ct"}, {nullptr, "ct", "ct"},  // never set
      {"", "", ""},  // the platform factory still gets the call, with an empty type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::shared_ptr<ORXEnv> env = makeEnv(c.virtualType, c.ownType);
    ORXEventLoopPipePtr pipe = getChildEnvPipeFactory().create(env);
    // The cast succeeds only for a pipe from a recording maker, which proves that the registered
    // type was used.
    auto* recorded = dynamic_cast<RecordingPipe*>(pipe.get());
    ASSERT_NE(recorded, nullptr);
    EXPECT_EQ(recorded->m_type, c.expected);
    EXPECT_EQ(recorded->m_param, env.get());
    EXPECT_EQ(env.use_count(), 1);  // the factory kept no reference
  }
  // One call for each of the five cases, so no type is tried first and then replaced by another.
  EXPECT_EQ(types.calls(), 5);
}

// An environment kind that works out its virtual configuration itself.
class ComputedEnv : public ORXEnv {
 public:
  ComputedEnv() : ORXEnv(ORXEID(ORXGUID())) {}
  // Nothing is stored in the base object, so the factory finds "vz" only if it calls this virtual
  // method.
  ORXEnvConfig virtualConfig() const override { return ORXEnvConfig("vz"); }
};

TEST(ORXChildEnvPipeFactoryTest, OverriddenVirtualConfigurationIsUsed) {
  RecordingTypes types({"vz"});
  // The environment is a temporary and is gone after this statement, which leaves the recorded
  // parameter dangling; only the type is looked at below.
  ORXEventLoopPipePtr pipe = ORXChildEnvPipeFactory().create(std::make_shared<ComputedEnv>());
  ASSERT_TRUE(pipe);
  EXPECT_EQ(dynamic_cast<RecordingPipe&>(*pipe).m_type, "vz");
}

TEST(ORXChildEnvPipeFactoryTest, EmptyEnvironmentMakesNoCall) {
  // With the empty name registered, a call made for a missing environment would be counted instead
  // of going unnoticed.
  RecordingTypes types({"vz", ""});
  EXPECT_FALSE(getChildEnvPipeFactory().create(nullptr));
  EXPECT_EQ(types.calls(), 0);
}

TEST(ORXChildEnvPipeFactoryTest, UnknownTypeYieldsNullWithAReason) {
  // Clears the message first, so the text below must come from this attempt.
  clearErrorMessage();
  EXPECT_FALSE(getChildEnvPipeFactory().create(makeEnv("no-such-type", "")));
  EXPECT_STREQ(getErrorMessage(), "Unknown pipe type 'no-such-type'");
  RecordingTypes types({"gone"});
  // A type that was registered and then removed behaves like one that never existed.
  ORXPipeFactory::registerType("gone", nullptr);
  EXPECT_FALSE(ORXPipeFactory().create("gone", nullptr));
}

TEST(ORXChildEnvPipeFactoryTest, ProcessFactoryIsOneObject) {
  EXPECT_EQ(&getChildEnvPipeFactory(), &getChildEnvPipeFactory());
}

}  // namespace
}  // namespace ORX
