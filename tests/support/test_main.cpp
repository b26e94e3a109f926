// The main of every test program. A run in which a case skipped and none
// failed ends with SKIPPED_EXIT, which ctest shows as skipped; a failure
// always shows as one, whatever else skipped beside it.
#include <gtest/gtest.h>

namespace {
constexpr int SKIPPED_EXIT = 77;  // the SKIP_RETURN_CODE of every test
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (RUN_ALL_TESTS() != 0) return 1;
  return testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? SKIPPED_EXIT : 0;
}
