/*
 * Checks that log records and error messages come back as they were written. The log tests open a
 * capture before they write through Log2, then read the records from it. The error tests work on
 * one message per thread, which stays until it is set again or cleared, so the first of them
 * starts by clearing it. The abort test runs its call in a child process, since the call ends the
 * process that makes it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ORXCommon/ORXError.h"
#include "ORXCommon/ORXLog.h"
#include "support/ORXTestSupport.h"

namespace ORX {
namespace {

TEST(ORXLogTest, RecordCarriesEveryField) {
  test::LogCapture capture;
  Log2("ORXLibLocal", "agent/core/src/X/Y", 42, "ORX::Y::f", "ORX::Y::f").put(1, "[%s] %d", "a", 7);
  // With no number before the format, the record gets kLogNoLevel instead of a level.
  Log2("ORXLibLocal", "agent/core/src/X/Y", 43, "ORX::Y::g", "ORX::Y::g").put("no level %s", "z");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].module, "ORXLibLocal");
  EXPECT_EQ(records[0].source, "agent/core/src/X/Y");
  EXPECT_EQ(records[0].line, 42);
  EXPECT_EQ(records[0].function, "ORX::Y::f");
  EXPECT_EQ(records[0].level, 1);
  EXPECT_EQ(records[0].text, "[a] 7");
  EXPECT_EQ(records[0].pid, ::getpid());
  EXPECT_EQ(records[1].level, kLogNoLevel);
  EXPECT_EQ(records[1].text, "no level z");
}

TEST(ORXLogTest, LongTextIsKeptWhole) {
  test::LogCapture capture;
  std::string big(10000, 'x');
  Log2("M", "S", 1, "F", "F").put(4, "%s", big.c_str());
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].text, big);
}

TEST(ORXLogDeathTest, AbortNamesWhereItHappened) {
  EXPECT_DEATH(ORX::abort("ORXLibLocal", "agent/core/src/ORXCore/Z", 77, "ORX::Z::h", "ORX::Z::h"),
               "ORXLibLocal: fatal abort at agent/core/src/ORXCore/Z:77 in ORX::Z::h");
}

TEST(ORXErrorTest, MessageIsPerThreadAndNeverNull) {
  clearErrorMessage();
  EXPECT_STREQ(getErrorMessage(), "");
  setErrorMessage("fail %d", 3);
  // The new thread starts with an empty message, and setting its own leaves "fail 3" in place
  // here.
  std::thread([] {
    EXPECT_STREQ(getErrorMessage(), "");
    setErrorMessage("other");
  }).join();
  EXPECT_STREQ(getErrorMessage(), "fail 3");
  // The message may be rebuilt from itself.
  setErrorMessage("outer: %s", getErrorMessage());
  EXPECT_STREQ(getErrorMessage(), "outer: fail 3");
  clearErrorMessage();
  EXPECT_STREQ(getErrorMessage(), "");
}

TEST(ORXErrorTest, SystemErrorNamesOperationAndPath) {
  EXPECT_EQ(setSystemError(ENOENT, "open", "/x/y"), ENOENT);
  EXPECT_EQ(std::string(getErrorMessage()), "open '/x/y': " + formatWin32Error(ENOENT));
  // The line above builds its expected text with formatWin32Error itself, so the wording is
  // checked here separately.
  EXPECT_NE(formatWin32Error(ENOENT).find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace ORX
