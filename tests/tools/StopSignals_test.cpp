// SIGINT and SIGTERM become stop requests on the watcher instead of ending
// the program, and the watcher ends with its owner.
#include "tools/StopSignals.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace gander {

namespace {

using namespace std::chrono_literals;

// Waits, within a bound far beyond any expected wait, for the count.
bool WaitForStops(const std::atomic<int>& stops, int expected) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (stops.load() < expected) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(StopSignalsTest, EachSignalToTheProcessIsOneStopRequest) {
  std::atomic<int> stops{0};
  std::atomic<int> last{0};  // the signal of the latest request
  {
    TStopSignals signals([&](int signal) {
      last.store(signal);
      stops.fetch_add(1);
    });
    // A thread started now inherits the block: the signal cannot end it.
    std::thread other([] { kill(getpid(), SIGTERM); });
    other.join();
    ASSERT_TRUE(WaitForStops(stops, 1));
    EXPECT_EQ(last.load(), SIGTERM);
    kill(getpid(), SIGINT);
    ASSERT_TRUE(WaitForStops(stops, 2));
    EXPECT_EQ(last.load(), SIGINT);
    // Someone else's SIGUSR1 neither stops capture nor ends the watcher.
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(WaitForStops(stops, 3));
    EXPECT_EQ(last.load(), SIGTERM);
  }
  EXPECT_EQ(stops.load(), 3);
}

TEST(StopSignalsTest, DestroyedWithoutASignalCallsNothing) {
  std::atomic<int> stops{0};
  {
    TStopSignals signals([&stops](int) { stops.fetch_add(1); });
  }
  EXPECT_EQ(stops.load(), 0);
}

}  // namespace

}  // namespace gander
