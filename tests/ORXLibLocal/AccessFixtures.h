// Fixtures of the access-control tests: scripted delegates, a factory that makes them, and the
// tokens, configuration and environments a test runs with.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ORXCore/ORXConfiguration.h"
#include "ORXCore/ORXEnv.h"
#include "ORXCore/ORXToken.h"
#include "ORXLibLocal/ORXAccessChecker.h"

namespace ORX::test {

// A delegate whose decision is a function of the test. Counts its life and its calls.
class ScriptedChecker : public ORXAccessChecker {
 public:
  using Decision = std::function<int(ORXEIDSet&, const std::vector<int>&)>;
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> destroyed{0};
  static inline std::atomic<int> calls{0};
  // Called from the destructor, with the token the thread has then.
  static inline std::function<void(const ORXToken&)> onDestroy;

  explicit ScriptedChecker(Decision decide) : m_decide(std::move(decide)) { ++made; }
  ~ScriptedChecker() override {
    ++destroyed;
    if (onDestroy) onDestroy(ORXToken::getCurrent());
  }

  static void resetCounts() {
    made = 0;
    destroyed = 0;
    calls = 0;
    onDestroy = nullptr;
  }

  ORXEIDSet lastAsked;  // the set of the latest call, as the delegate received it
  int lastResult = -1;  // the latest call's decision

 protected:
  int accessCheckInternal(ORXEIDSet& envs, const std::vector<int>& rights) override {
    ++calls;
    lastAsked = envs;
    lastResult = m_decide(envs, rights);
    return lastResult;
  }

 private:
  Decision m_decide;
};

// A factory whose createNew() runs a function of the test; counts its calls.
class TestFactory : public ORXAccessCheckerDataFactory {
 public:
  using Make = std::function<std::shared_ptr<ORXAccessChecker>()>;
  explicit TestFactory(Make make) : m_make(std::move(make)) {}

  std::shared_ptr<ORXAccessChecker> createNew() const override {
    ++m_calls;
    return m_make();
  }
  int calls() const { return m_calls; }

  // Installs `factory` (null empties the slot); returns the previous one.
  static std::shared_ptr<ORXAccessCheckerDataFactory> install(
      std::shared_ptr<ORXAccessCheckerDataFactory> factory) {
    std::swap(factory, m_factory);
    return factory;
  }

 private:
  Make m_make;
  mutable std::atomic<int> m_calls{0};
};

// A factory of scripted delegates; `last` names the newest.
inline std::shared_ptr<TestFactory> scriptedFactory(ScriptedChecker::Decision decide,
                                                    std::shared_ptr<ScriptedChecker>* last) {
  return std::make_shared<TestFactory>([decide, last]() -> std::shared_ptr<ORXAccessChecker> {
    auto checker = std::make_shared<ScriptedChecker>(decide);
    if (last) *last = checker;
    return checker;
  });
}

inline ORXEID newEID() { return ORXEID(ORXGUID()); }

// A token of an ordinary user who administers `envs`.
inline ORXToken userToken(ORXEIDSet envs = {}) {
  return ORXToken(ORXSID("S-1-22-1-1000"), {ORXSID("S-1-22-2-1000")}, std::move(envs));
}

inline ORXToken localAdministratorsToken() {
  return ORXToken(ORXSID("S-1-22-1-1000"), {ORXToken::localAdministratorsSID()});
}

// Installs a list of environments given as (environment, parent) pairs.
inline void installEnvs(const std::vector<std::pair<ORXEID, ORXEID>>& envs) {
  std::vector<std::shared_ptr<const ORXEnv>> list;
  for (const auto& [eid, parent] : envs) list.push_back(std::make_shared<ORXEnv>(eid, parent));
  envCache().setEnvList(std::make_shared<EnvValuesList>(list));
}

}  // namespace ORX::test
