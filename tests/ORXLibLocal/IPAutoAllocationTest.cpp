/*
 * Tests the utility that asks the master's IP pool for a number of addresses. A fake service is
 * installed in place of the real one; it records the call, the request and the thread's token, and
 * answers or fails as the test has set it. The fixture swaps process-wide settings for the length
 * of one test, so such tests must not run side by side in one process. The tests then compare the
 * return code, the thread's error message and what the service has recorded.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ORXCommon/ORXError.h"
#include "ORXCore/ORXConfiguration.h"
#include "ORXCore/ORXToken.h"
#include "ORXLibLocal/IPAutoAllocation.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

using IPAutoAllocation::Utility;

// Adds nothing to its base; the tests only need an object they can recognise in the recorded call.
class TestAccess : public ORXAccessProviderPrototype {};

// Answers with `m_answer` addresses, or fails with `m_failure`; keeps what it was asked.
class TestService : public ORXIPPoolService {
 public:
  int allocate(const ORXIPPoolCall& call, std::vector<ORXIPPoolAllocation>& result,
               const ORXIPPoolAllocateRequest& request) override {
    m_call = call;
    m_request = request;
    // Read during the call, because the caller's token is back on the thread by the time the test
    // can look.
    m_token = ORXToken::getCurrent();
    if (m_failure) {
      setErrorMessage("%s", m_failure->c_str());
      // Any value but 0 would do; the caller is expected to turn it into -1.
      return 7;
    }
    // Follows m_answer and ignores the count in the request, so a test can return too few or too
    // many addresses.
    for (int i = 0; i < m_answer; ++i)
      result.push_back(ORXIPPoolAllocation{"10.0.0." + std::to_string(i + 1), {}});
    return 0;
  }

  int m_answer = 0;
  std::optional<std::string> m_failure;
  std::optional<ORXIPPoolCall> m_call;
  std::optional<ORXIPPoolAllocateRequest> m_request;
  std::optional<ORXToken> m_token;
};

// Installs a service, a local environment and a master for each test, and a thread token that
// is not the agent's.
class IPAutoAllocationTest : public ::testing::Test {
 protected:
  // The old settings are saved by the initialisers, before the body replaces them. Members are
  // built in the order of their declaration, so m_callerToken must stay above m_holder, which is
  // made from it.
  IPAutoAllocationTest()
      : m_previousConfig(ORXConfiguration::getLocalConfig()),
        m_previousMaster(ORXAgentConnectionInfo::masterConnectionInfo()),
        m_callerToken(ORXSID("S-1-22-1-4242"), {ORXSID("S-1-22-2-4242")}),
        m_holder(m_callerToken) {
    ORXConfiguration::setLocalConfig(ORXConfiguration(m_local, ORXEID(ORXGUID())));
    ORXAgentConnectionInfo::setMasterConnectionInfo(ORXAgentConnectionInfo("master.test:4433"));
    m_previousService = ORXIPPoolService::install(m_service);
  }
  // Puts the globals back while the members still exist; m_holder is destroyed after this body.
  ~IPAutoAllocationTest() override {
    ORXIPPoolService::install(m_previousService);
    ORXAgentConnectionInfo::setMasterConnectionInfo(m_previousMaster);
    ORXConfiguration::setLocalConfig(m_previousConfig);
  }

  const ORXEID m_local{ORXGUID()};
  ORXConfiguration m_previousConfig;
  ORXAgentConnectionInfo m_previousMaster;
  std::shared_ptr<ORXIPPoolService> m_previousService;
  std::shared_ptr<TestService> m_service = std::make_shared<TestService>();
  boost::intrusive_ptr<TestAccess> m_access{new TestAccess};
  ORXToken m_callerToken;
  ORXTokenHolder m_holder;
};

TEST_F(IPAutoAllocationTest, CountOfTheAnswerDecides) {
  const struct {
    int count;
    int answer;
    int expected;
    const char* message;  // the thread's error message afterwards
  } cases[] = {
      {3, 3, 0, "untouched"},
      {0, 0, 0, "untouched"},
      {3, 1, -1, "IP pool returns invalid number of items. Needed: 3, returned: 1"},
      {1, 2, -1, "IP pool returns invalid number of items. Needed: 1, returned: 2"},
      {2, 0, -1, "IP pool returns invalid number of items. Needed: 2, returned: 0"},
  };
  for (const auto& c : cases) {
    // Shows count and answer as one number: 31 is a count of 3 with 1 address returned.
    SCOPED_TRACE(c.count * 10 + c.answer);
    m_service->m_answer = c.answer;
    // A known text beforehand shows that success leaves the thread's message alone, and that a
    // refusal replaces it.
    setErrorMessage("untouched");
    std::vector<ORXIPPoolAllocation> result;
    EXPECT_EQ(Utility(m_access).allocateFromMaster(c.count, result), c.expected);
    EXPECT_STREQ(getErrorMessage(), c.message);
    EXPECT_EQ(result.size(), static_cast<size_t>(c.answer));  // kept even when refused
  }
}

TEST_F(IPAutoAllocationTest, ServiceFailureCarriesItsMessage) {
  m_service->m_failure = "pool 'lab' is exhausted";
  std::vector<ORXIPPoolAllocation> result;
  // The service's 7 is not passed on; the result is -1 and the service's text follows a fixed
  // prefix.
  EXPECT_EQ(Utility(m_access).allocateFromMaster(2, result), -1);
  EXPECT_STREQ(getErrorMessage(),
               "Cannot allocate IP address from IP pool: pool 'lab' is exhausted");
}

TEST_F(IPAutoAllocationTest, NoServiceIsAFailure) {
  // Empties the slot for this test; the fixture's destructor installs the earlier service again.
  ORXIPPoolService::install(nullptr);
  std::vector<ORXIPPoolAllocation> result;
  EXPECT_EQ(Utility(m_access).allocateFromMaster(1, result), -1);
  EXPECT_STREQ(getErrorMessage(),
               "Cannot allocate IP address from IP pool: No IP pool service is installed");
}

TEST_F(IPAutoAllocationTest, RequestGoesToTheMasterAsTheAgent) {
  m_service->m_answer = 4;
  std::vector<ORXIPPoolAllocation> result;
  Utility utility(m_access);
  // The call is made on a copy, which must carry the same access object as the original.
  Utility copy = utility;
  ASSERT_EQ(copy.allocateFromMaster(4, result), 0);

  ASSERT_TRUE(m_service->m_request);
  const ORXIPPoolAllocateRequest& request = *m_service->m_request;
  EXPECT_EQ(request.m_count, 4);
  // The request names the local environment that the fixture has put into the configuration.
  EXPECT_EQ(request.m_envs, std::set<ORXEID>{m_local});
  EXPECT_TRUE(request.m_list.empty());
  EXPECT_EQ(request.m_number1, 0u);
  EXPECT_EQ(request.m_number2, 0u);
  EXPECT_TRUE(request.m_secondId.isValid());
  // The two ids of one request must differ from each other.
  EXPECT_FALSE(request.m_secondId == request.m_firstId);

  ASSERT_TRUE(m_service->m_call);
  const ORXIPPoolCall& call = *m_service->m_call;
  EXPECT_EQ(call.m_eid, ORXEID::EID_INVALID);
  EXPECT_EQ(call.m_access, m_access);
  // The destination comes from the master connection info set by the fixture.
  EXPECT_EQ(call.m_destination, "master.test:4433");
  EXPECT_FALSE(call.m_relay);
  EXPECT_FALSE(call.m_handler);
  EXPECT_EQ(call.m_taskId, "");

  ASSERT_TRUE(m_service->m_token);
  EXPECT_EQ(*m_service->m_token, ORXToken::getAgentToken());
  // Without this, the check above would prove nothing if the agent's token and the caller's were
  // equal.
  EXPECT_FALSE(*m_service->m_token == m_callerToken);
  EXPECT_EQ(ORXToken::getCurrent(), m_callerToken);  // the caller's token is back
}

TEST_F(IPAutoAllocationTest, EachRequestIsNew) {
  m_service->m_answer = 1;
  std::vector<ORXIPPoolAllocation> first, second;
  ASSERT_EQ(Utility(m_access).allocateFromMaster(1, first), 0);
  // Copied before the second call, which overwrites the request kept by the service.
  ORXGUIDBase firstId = m_service->m_request->m_secondId;
  ASSERT_EQ(Utility(m_access).allocateFromMaster(1, second), 0);
  EXPECT_FALSE(m_service->m_request->m_secondId == firstId);
}

TEST(IPAutoAllocationMarkTest, MarkIsTheUnspecifiedAddress) {
  EXPECT_STREQ(IPAutoAllocation::Utility::mark(), "0.0.0.0");
}

}  // namespace
}  // namespace ORX
