#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ORX::test {
int runChildIfAsked(int argc, char** argv);
}

int main(int argc, char** argv) {
  int child = ORX::test::runChildIfAsked(argc, argv);
  if (child >= 0) return child;
  // Death tests re-run the binary; "threadsafe" makes that safe with threads about.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
