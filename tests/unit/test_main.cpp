#include <gtest/gtest.h>

#include "common/process.h"

int main(int argc, char** argv) {
  ordovane::process::ignore_sigpipe();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
