// Runs the tests, or, when started with the contention flag, one child of the multi-process
// cache test.
#include <gtest/gtest.h>

#include <string_view>

#include "config/contention.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == config_test::kContentionChildFlag) {
    return config_test::runContentionChild(argc, argv);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
