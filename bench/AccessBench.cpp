// Access checks: one settled by an administrator short cut, one that asks the delegate.
#include <benchmark/benchmark.h>

#include <memory>

#include "ORXCore/ORXConfiguration.h"
#include "ORXCore/ORXEnv.h"
#include "ORXCore/ORXToken.h"
#include "ORXLibLocal/ORXAccessChecker.h"

namespace ORX::bench {
namespace {

// Grants every environment it is asked about.
class GrantingChecker : public ORXAccessChecker {
 protected:
  // Leaves the set as it came and returns at once, so the timed cost is that of the code around
  // the delegate.
  int accessCheckInternal(ORXEIDSet&, const std::vector<int>&) override { return 0; }
};

class GrantingFactory : public ORXAccessCheckerDataFactory {
 public:
  std::shared_ptr<ORXAccessChecker> createNew() const override {
    return std::make_shared<GrantingChecker>();
  }
  // After the swap the parameter holds the factory that was in place before, and that one is
  // returned. m_factory is a static shared by the whole process, so a caller keeps the result and
  // installs it again when done.
  static std::shared_ptr<ORXAccessCheckerDataFactory> install(
      std::shared_ptr<ORXAccessCheckerDataFactory> factory) {
    std::swap(m_factory, factory);
    return factory;
  }
};

void adminShortCut(benchmark::State& state) {
  ORXConfiguration::setLocalConfig(ORXConfiguration(ORXEID(ORXGUID()), ORXEID()));
  ORXToken admin(ORXSID("S-1-22-1-0"), {ORXToken::localAdministratorsSID()});
  ORXTokenHolder holder(admin);
  ORXAccessChecker& checker = ORXAccessChecker::getClientContext();
  ORXEID env(ORXGUID{});
  for (auto _ : state) benchmark::DoNotOptimize(checker.accessCheck(env, 1));
}
BENCHMARK(adminShortCut)->Name("access.admin_shortcut/orx");

// 100 environments, none administered, with an environment list: each check walks the parent
// rule for all 100 and hands them to the delegate.
void delegate100(benchmark::State& state) {
  auto previous = GrantingFactory::install(std::make_shared<GrantingFactory>());
  ORXConfiguration::setLocalConfig(ORXConfiguration(ORXEID(ORXGUID()), ORXEID()));
  ORXEID host(ORXGUID{});
  std::vector<std::shared_ptr<const ORXEnv>> envs;
  ORXEIDSet set;
  for (int i = 0; i < 100; ++i) {
    auto env = std::make_shared<ORXEnv>(ORXEID(ORXGUID()), host);
    set.insert(env->getEID());
    envs.push_back(env);
  }
  envCache().setEnvList(std::make_shared<EnvValuesList>(envs));
  // The group list lacks the administrators SID that adminShortCut puts in its token, so that
  // short cut cannot settle these checks.
  ORXToken user(ORXSID("S-1-22-1-1000"), {ORXSID("S-1-22-2-1000")});
  ORXTokenHolder holder(user);
  ORXAccessChecker& checker = ORXAccessChecker::getClientContext();
  checker.reconfigure(nullptr);
  for (auto _ : state) {
    // Each pass gets a fresh copy because the delegate takes the set by non-const reference, so a
    // check may change it. Copying the 100 ids is inside the timed loop and counts in the result.
    ORXEIDSet copy = set;
    benchmark::DoNotOptimize(checker.accessCheck(copy, std::vector<int>{1, 2}, false));
  }
  // Undoes the set-up, so that benchmarks run later in this process see neither the 100
  // environments nor the granting factory.
  checker.reconfigure(nullptr);
  envCache().setEnvList(nullptr);
  GrantingFactory::install(previous);
}
BENCHMARK(delegate100)->Name("access.delegate_100/orx");

}  // namespace
}  // namespace ORX::bench
