#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/TestNetwork.h"

using namespace gander;

int main(int argc, char** argv) {
  // Before GoogleTest or any test can start a thread: a user namespace
  // cannot be entered by a threaded process.
  if (!EnterTestNetwork()) {
    std::fprintf(stderr, "Tests that need a network will be skipped: %s\n",
                 TestNetworkProblem().c_str());
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
