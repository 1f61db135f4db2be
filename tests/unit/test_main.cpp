#include <gtest/gtest.h>

#include "agent/helper.h"
#include "common/process.h"

int main(int argc, char** argv) {
  ordovane::process::ignore_sigpipe();
  // The fake helper sits beside the test programs, as the real one beside the program.
  if (auto dir = ordovane::process::executable_dir()) ordovane::helper::set_default_dir(*dir);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
