#include "platform/SpinWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace {

using namespace std::chrono_literals;

TEST(SpinWaitTest, SpinUntilReturnsAsSoonAsReady) {
  int checks = 0;
  EXPECT_TRUE(SpinUntil([&] { return ++checks == 3; }, 1h));
  EXPECT_EQ(checks, 3);
}

TEST(SpinWaitTest, SpinUntilGivesUpAfterItsBudget) {
  int checks = 0;
  EXPECT_FALSE(SpinUntil([&] { return ++checks < 0; }, 100us));
  EXPECT_GT(checks, 1);
  // No budget: one look only.
  checks = 0;
  EXPECT_FALSE(SpinUntil([&] { return ++checks < 0; }, 0ns));
  EXPECT_EQ(checks, 1);
}

// Counts how often a spin looked, and answers as told.
struct TProbe {
  bool answer = false;
  int checks = 0;
  bool operator()() {
    ++checks;
    return answer;
  }
};

int ChecksOf(TAdaptiveSpin& spin, bool answer) {
  TProbe probe{answer};
  spin.Spin(std::ref(probe));
  return probe.checks;
}

TEST(SpinWaitTest, AdaptiveSpinHalvesAfterEachFailureDownToNone) {
  TAdaptiveSpin spin(64us);
  EXPECT_EQ(spin.NextBudget(), 64us);
  std::chrono::nanoseconds expected = 32us;
  for (unsigned i = 0; i < TAdaptiveSpin::MaxHalvings - 1; ++i) {
    ChecksOf(spin, false);
    EXPECT_EQ(spin.NextBudget(), expected) << "after failure " << i + 1;
    expected /= 2;
  }
  ChecksOf(spin, false);
  EXPECT_EQ(spin.NextBudget(), 0ns);
  // With no budget left, a wait only looks once.
  EXPECT_EQ(ChecksOf(spin, false), 1);
}

TEST(SpinWaitTest, AdaptiveSpinRestoresTheBudgetOnSuccess) {
  TAdaptiveSpin spin(64us);
  for (int i = 0; i < 3; ++i) {
    ChecksOf(spin, false);
  }
  EXPECT_EQ(spin.NextBudget(), 8us);
  EXPECT_EQ(ChecksOf(spin, true), 1);
  EXPECT_EQ(spin.NextBudget(), 64us);
}

TEST(SpinWaitTest, AdaptiveSpinProbesInFullNowAndThen) {
  TAdaptiveSpin spin(1ms);
  // The first wait probes; the failures after it use the budget up.
  for (unsigned i = 0; i < TAdaptiveSpin::MaxHalvings; ++i) {
    ChecksOf(spin, false);
  }
  ASSERT_EQ(spin.NextBudget(), 0ns);
  for (unsigned call = TAdaptiveSpin::MaxHalvings; call < TAdaptiveSpin::ProbeInterval; ++call) {
    ASSERT_EQ(ChecksOf(spin, false), 1) << "call " << call;
  }
  // The next one probes: it spins the full budget, so it looks many times.
  EXPECT_GT(ChecksOf(spin, false), 1);
}

}  // namespace
