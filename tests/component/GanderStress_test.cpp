// Capture started and stopped over and over while the scripted driver hands
// out frames without pause, every 7th receive failing: Open/Close cycles,
// components destroyed while capturing, and handlers that raise, in both
// delivery modes. Meant for ThreadSanitizer (races) and AddressSanitizer
// (leaks, use after free) as much as for the plain build; a watchdog turns
// a hang into a failure that names the cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "component/Gander.h"
#include "platform/MainThread.h"
#include "tests/component/SequencedTraffic.h"
#include "tests/support/FakeDriver.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/Serving.h"

namespace gander {

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Generous: a cycle takes milliseconds even under ThreadSanitizer.
constexpr auto HangLimit = 60s;

// Aborts the test program, naming where it stood, when a cycle does not end
// within the limit: a Close that waits forever cannot be failed otherwise.
class TWatchdog {
 public:
  TWatchdog() : FThread([this] { Run(); }) {}
  ~TWatchdog() {
    {
      std::lock_guard lock(FMutex);
      FDone = true;
    }
    FChanged.notify_one();
    FThread.join();
  }
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

  // Starts the clock for one cycle.
  void Enter(const char* what, int cycle) {
    {
      std::lock_guard lock(FMutex);
      FWhat = what;
      FCycle = cycle;
      ++FTicks;
    }
    FChanged.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(FMutex);
    while (!FDone) {
      const long ticks = FTicks;
      if (!FChanged.wait_for(lock, HangLimit, [&] { return FDone || FTicks != ticks; })) {
        std::fprintf(stderr, "hang: %s, cycle %d, did not end within %lld s\n", FWhat, FCycle,
                     static_cast<long long>(HangLimit.count()));
        std::abort();
      }
    }
  }

  std::mutex FMutex;
  std::condition_variable FChanged;
  const char* FWhat = "setup";
  int FCycle = 0;
  long FTicks = 0;
  bool FDone = false;
  std::thread FThread;
};

class TGanderStressTest : public ::testing::TestWithParam<bool> {
 protected:
  TGanderStressTest() { FDriver.AdapterNames = u"eth0\0\0"s; }

  void SetUp() override { FFeeder = std::make_unique<TTrafficFeeder>(FDriver, 4, 7); }

  void TearDown() override {
    FGander.reset();
    FFeeder.reset();
    // An abandoned capture thread frees itself through a hand-off.
    ServeUntil([this] { return FMemory.Live() == 0; });
    const TFakeCalls calls = FDriver.Calls();
    EXPECT_EQ(calls.LiveAdapters, 0);
    EXPECT_EQ(calls.LivePackets, 0);
    EXPECT_EQ(calls.ForeignHandles, 0);
    EXPECT_EQ(FMemory.Live(), 0);
    EXPECT_EQ(FMemory.BadReleases(), 0);
    // Frames were seen, never twice or out of order, never after capture
    // was stopped.
    EXPECT_GT(FSeen.load(), 0);
    EXPECT_EQ(FDisorder, 0);
    EXPECT_EQ(FLate.load(), 0);
  }

  bool ThreadSafeMode() const { return GetParam(); }

  std::unique_ptr<TGander> MakeGander() {
    auto gander = std::make_unique<TGander>(nullptr);
    gander->SetThreadSafe(ThreadSafeMode());
    gander->SetAdapterIndex(0);
    gander->SetOnCapture(
        [this](TCustomGander* sender, PETHERNET_HDR header, const char*) { Seen(sender, header); });
    return gander;
  }

  // One frame reached the handler. With ThreadSafe false this runs on the
  // capture thread: the plain fields rely on the capture threads of
  // successive cycles being ordered by Close.
  void Seen(TCustomGander* sender, PETHERNET_HDR header) {
    if (FStopped.load()) {
      FLate.fetch_add(1);
    }
    const uint32_t sequence = SequenceOf(header);
    if (FAnySeen && sequence <= FLastSequence) {
      ++FDisorder;
    }
    FAnySeen = true;
    FLastSequence = sequence;
    const int seen = FSeen.fetch_add(1) + 1;
    if (OnSeen) {
      OnSeen(sender, seen);
    }
  }

  bool ServeUntilSeenMore(int than) {
    return ServeUntil([&] { return FSeen.load() > than; });
  }

  TFakeDriver FDriver;
  TFakeMemory FMemory;
  std::unique_ptr<TTrafficFeeder> FFeeder;
  std::unique_ptr<TGander> FGander;
  TWatchdog FWatchdog;
  // Set (UI thread) while no capture may hand out frames.
  std::atomic<bool> FStopped{false};
  std::atomic<int> FSeen{0};
  std::atomic<int> FLate{0};
  bool FAnySeen = false;
  uint32_t FLastSequence = 0;
  int FDisorder = 0;
  // Runs after each frame's checks, on the thread the handler runs on.
  std::function<void(TCustomGander*, int)> OnSeen;
};

INSTANTIATE_TEST_SUITE_P(Modes, TGanderStressTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ThreadSafe" : "Direct"; });

TEST_P(TGanderStressTest, ThousandOpenCloseCyclesUnderTraffic) {
  FGander = MakeGander();
  TGander& gander = *FGander;
  for (int cycle = 0; cycle < 1000; ++cycle) {
    FWatchdog.Enter("Open/Close", cycle);
    FStopped.store(false);
    gander.Open();
    ASSERT_TRUE(gander.Active()) << "cycle " << cycle << ": " << gander.LastError();
    // Close at different moments: after a frame, after serving what is
    // there, at once (often before the capture thread ran at all).
    switch (cycle % 3) {
      case 0:
        ASSERT_TRUE(ServeUntilSeenMore(FSeen.load())) << "cycle " << cycle;
        break;
      case 1:
        CheckSynchronize();
        break;
      default:
        break;
    }
    gander.Close();
    FStopped.store(true);
    ASSERT_FALSE(gander.Active()) << "cycle " << cycle;
    ASSERT_EQ(FMemory.Live(), 0) << "cycle " << cycle << ": the pcap object outlived Close";
  }
  CheckSynchronize(20);
  EXPECT_FALSE(FFeeder->RanOut());
}

// The capture thread reads the mode for every frame, so frames move between
// the two threads mid-receive; none may be lost to order or seen twice.
TEST_P(TGanderStressTest, ModeSwitchesWhileCapturing) {
  FGander = MakeGander();
  FGander->Open();
  ASSERT_TRUE(FGander->Active()) << FGander->LastError();
  for (int cycle = 0; cycle < 200; ++cycle) {
    FWatchdog.Enter("mode switch", cycle);
    FGander->SetThreadSafe(!FGander->ThreadSafe());
    ASSERT_TRUE(ServeUntilSeenMore(FSeen.load())) << "cycle " << cycle;
  }
  FGander->Close();
  FStopped.store(true);
  EXPECT_FALSE(FFeeder->RanOut());
}

// How a capturing component goes.
enum class TDestroy { AfterAFrame, AtOnce, InsideItsHandler };

TEST_P(TGanderStressTest, HundredDestroyWhileCapturingCyclesUnderTraffic) {
  // The handler destroys the component only once Open has returned: see
  // DISABLED_DestroyInsideADirectHandlerDuringOpen in GanderFaults_test.
  std::atomic<bool> openReturned{false};
  std::atomic<bool> destroyedInHandler{false};
  for (int cycle = 0; cycle < 100; ++cycle) {
    FWatchdog.Enter("destroy while capturing", cycle);
    const auto how = static_cast<TDestroy>(cycle % 3);
    FStopped.store(false);
    openReturned.store(false);
    destroyedInHandler.store(false);
    FGander = MakeGander();
    OnSeen = nullptr;
    if (how == TDestroy::InsideItsHandler) {
      OnSeen = [this, &openReturned, &destroyedInHandler](TCustomGander*, int) {
        if (openReturned.load() && !destroyedInHandler.load()) {
          FGander.reset();
          destroyedInHandler.store(true);
        }
      };
    }
    FGander->Open();
    ASSERT_TRUE(FGander->Active()) << "cycle " << cycle << ": " << FGander->LastError();
    openReturned.store(true);
    switch (how) {
      case TDestroy::AfterAFrame:
        ASSERT_TRUE(ServeUntilSeenMore(FSeen.load())) << "cycle " << cycle;
        FGander.reset();
        break;
      case TDestroy::AtOnce:
        FGander.reset();
        break;
      case TDestroy::InsideItsHandler:
        ASSERT_TRUE(ServeUntil([&] { return destroyedInHandler.load(); })) << "cycle " << cycle;
        break;
    }
    // A thread left to end on its own frees itself and its pcap object
    // through a hand-off.
    ASSERT_TRUE(ServeUntil([&] { return FMemory.Live() == 0; })) << "cycle " << cycle;
    FStopped.store(true);
    OnSeen = nullptr;
  }
  CheckSynchronize(20);
  EXPECT_FALSE(FFeeder->RanOut());
}

TEST_P(TGanderStressTest, HundredHandlerErrorCyclesUnderTraffic) {
  FGander = MakeGander();
  TGander& gander = *FGander;
  std::atomic<int> raiseAt{0};
  OnSeen = [&raiseAt](TCustomGander*, int seen) {
    if (seen == raiseAt.load()) {
      throw std::runtime_error("handler failed");
    }
  };
  for (int cycle = 0; cycle < 100; ++cycle) {
    FWatchdog.Enter("handler error", cycle);
    FStopped.store(false);
    raiseAt.store(FSeen.load() + 1 + cycle % 2);
    gander.Open();
    ASSERT_TRUE(gander.Active()) << "cycle " << cycle << ": " << gander.LastError();
    switch (cycle % 3) {
      case 0:
        // Capture ends on its own.
        ASSERT_TRUE(ServeUntil([&] { return !gander.Active(); })) << "cycle " << cycle;
        break;
      case 1:
        // Close races the thread that is ending because of the error.
        ASSERT_TRUE(ServeUntil([&] { return FSeen.load() >= raiseAt.load(); }))
            << "cycle " << cycle;
        gander.Close();
        break;
      default:
        // The error, if it comes at all, comes while Close waits.
        gander.Close();
        break;
    }
    FStopped.store(true);
    ASSERT_FALSE(gander.Active()) << "cycle " << cycle;
    ASSERT_EQ(FMemory.Live(), 0) << "cycle " << cycle << ": the pcap object outlived the capture";
    ASSERT_LE(FSeen.load(), raiseAt.load()) << "cycle " << cycle << ": frames after the error";
    if (cycle % 3 != 2) {
      ASSERT_EQ(FSeen.load(), raiseAt.load()) << "cycle " << cycle;
    }
  }
  CheckSynchronize(20);
  EXPECT_FALSE(FFeeder->RanOut());
}

}  // namespace

}  // namespace gander
