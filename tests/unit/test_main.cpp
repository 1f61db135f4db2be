#include <gtest/gtest.h>

#include "agent/helper.h"
#include "common/process.h"

int main(int argc, char** argv) {
  ordovane::process::ignore_sigpipe();
  // The fake helper sits beside the test programs, as the real one beside the program.
  if (auto dir = ordovane::process::executable_dir()) ordovane::helper::set_default_dir(*dir);
  testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  // Everything that ran passed, but not everything ran: ctest shows the program as skipped.
  if (failed == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) return ORDOVANE_TEST_SKIPPED_STATUS;
  return failed;
}
