// TGander over the real libPacket.so in the private test network, opened
// and closed, and destroyed while capturing, over and over while the peer
// sends frames without pause, in both delivery modes. What the driver holds
// (sockets, promiscuous mode) must be gone after every cycle.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "component/Gander.h"
#include "platform/MainThread.h"
#include "tests/support/Serving.h"
#include "tests/support/TestNetwork.h"

namespace gander {

namespace {

using namespace std::chrono_literals;

constexpr uint16_t StressEtherType = 0x88B5;  // local experimental

int OpenFileDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  while (readdir(dir) != nullptr) {
    ++count;
  }
  closedir(dir);
  return count;
}

// Sends numbered frames from the peer until stopped, bounded in count and
// time.
class TPeerTraffic {
 public:
  TPeerTraffic() : FThread([this] { Run(); }) {}
  ~TPeerTraffic() {
    FStop.store(true);
    FThread.join();
  }
  TPeerTraffic(const TPeerTraffic&) = delete;
  TPeerTraffic& operator=(const TPeerTraffic&) = delete;

  uint32_t Sent() const { return FSent.load(); }

 private:
  static constexpr uint32_t MaxFrames = 2'000'000;
  static constexpr auto MaxRunTime = 240s;

  void Run() {
    const TFrameSender peer(TestPeerInterface);
    const auto deadline = std::chrono::steady_clock::now() + MaxRunTime;
    for (uint32_t sequence = 0; !FStop.load() && sequence < MaxFrames; ++sequence) {
      if (std::chrono::steady_clock::now() > deadline) {
        return;
      }
      const uint8_t payload[4] = {uint8_t(sequence >> 24), uint8_t(sequence >> 16),
                                  uint8_t(sequence >> 8), uint8_t(sequence)};
      // A full socket buffer only loses frames; the stream goes on.
      peer.TrySend(EthernetFrame(TestCaptureMac, TestPeerMac, StressEtherType, payload));
      FSent.store(sequence + 1);
      std::this_thread::sleep_for(100us);
    }
  }

  std::atomic<bool> FStop{false};
  std::atomic<uint32_t> FSent{0};
  std::thread FThread;
};

class TGanderNetworkStressTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    GANDER_SKIP_WITHOUT_TEST_NETWORK();
    FPromiscuity = InterfacePromiscuity(TestCaptureInterface);
    FDescriptorsBefore = OpenFileDescriptors();
    FTraffic = std::make_unique<TPeerTraffic>();
  }

  void TearDown() override {
    FGander.reset();
    FTraffic.reset();
    if (!TestNetworkReady()) {
      return;
    }
    EXPECT_EQ(InterfacePromiscuity(TestCaptureInterface), FPromiscuity);
    EXPECT_EQ(OpenFileDescriptors(), FDescriptorsBefore);
    EXPECT_GT(FSeen.load(), 0);
    EXPECT_EQ(FDisorder, 0);
    EXPECT_EQ(FLate.load(), 0);
  }

  std::unique_ptr<TGander> MakeGander() {
    auto gander = std::make_unique<TGander>(nullptr);
    gander->SetThreadSafe(GetParam());
    gander->SetAdapterName(TestCaptureInterface);
    gander->SetOnCapture([this](TCustomGander*, PETHERNET_HDR header, const char* data) {
      FCalls.fetch_add(1);
      if (!std::equal(TestPeerMac.begin(), TestPeerMac.end(), header->SrcAddr)) {
        return;  // the kernel's own frames
      }
      Seen(reinterpret_cast<const uint8_t*>(data));
    });
    return gander;
  }

  // With ThreadSafe false this runs on the capture thread: the plain fields
  // rely on the capture threads of successive cycles being ordered by Close.
  void Seen(const uint8_t* payload) {
    if (FStopped.load()) {
      FLate.fetch_add(1);
    }
    const uint32_t sequence = uint32_t(payload[0]) << 24 | uint32_t(payload[1]) << 16 |
                              uint32_t(payload[2]) << 8 | payload[3];
    if (FAnySeen && sequence <= FLastSequence) {
      ++FDisorder;
    }
    FAnySeen = true;
    FLastSequence = sequence;
    FSeen.fetch_add(1);
  }

  // Whether this cycle left the adapter as it found it.
  bool Released() {
    return InterfacePromiscuity(TestCaptureInterface) == FPromiscuity &&
           OpenFileDescriptors() == FDescriptors;
  }

  int FPromiscuity = 0;
  int FDescriptorsBefore = 0;
  int FDescriptors = 0;  // with the peer's sender open
  std::unique_ptr<TPeerTraffic> FTraffic;
  std::unique_ptr<TGander> FGander;
  std::atomic<bool> FStopped{false};
  std::atomic<int> FSeen{0};
  std::atomic<uint64_t> FCalls{0};  // of the handler, the kernel's own frames included
  std::atomic<int> FLate{0};
  bool FAnySeen = false;
  uint32_t FLastSequence = 0;
  int FDisorder = 0;
};

INSTANTIATE_TEST_SUITE_P(Modes, TGanderNetworkStressTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "ThreadSafe" : "Direct"; });

// With the real driver, Close waits for the receive in progress, up to the
// 100 ms read timeout, so the cycles here are fewer than against the
// scripted driver; they show that the real handles go every time.
constexpr int OpenCloseCycles = 20;
constexpr int DestroyCycles = 12;

TEST_P(TGanderNetworkStressTest, OpenCloseCycles) {
  FGander = MakeGander();
  // The peer's sender is open for the whole test: counted once.
  ASSERT_TRUE(ServeUntil([&] { return FTraffic->Sent() > 0; }));
  FDescriptors = OpenFileDescriptors();
  for (int cycle = 0; cycle < OpenCloseCycles; ++cycle) {
    FStopped.store(false);
    FCalls.store(0);
    FGander->Open();
    ASSERT_TRUE(FGander->Active()) << "cycle " << cycle << ": " << FGander->LastError();
    if (cycle % 3 == 0) {
      const int seen = FSeen.load();
      ASSERT_TRUE(ServeUntil([&] { return FSeen.load() > seen; })) << "cycle " << cycle;
    }
    FGander->Close();
    FStopped.store(true);
    ASSERT_TRUE(Released()) << "cycle " << cycle;
    // Frames the capture had taken but not handed out when Close came are
    // counted, not lost.
    const TCaptureStatistics counts = FGander->Statistics();
    EXPECT_EQ(counts.Delivered, FCalls.load()) << "cycle " << cycle;
    EXPECT_EQ(counts.Delivered + counts.Discarded, counts.Received - counts.Dropped)
        << "cycle " << cycle;
  }
}

TEST_P(TGanderNetworkStressTest, DestroyWhileCapturingCycles) {
  ASSERT_TRUE(ServeUntil([&] { return FTraffic->Sent() > 0; }));
  FDescriptors = OpenFileDescriptors();
  for (int cycle = 0; cycle < DestroyCycles; ++cycle) {
    FStopped.store(false);
    FGander = MakeGander();
    FGander->Open();
    ASSERT_TRUE(FGander->Active()) << "cycle " << cycle << ": " << FGander->LastError();
    if (cycle % 2 == 0) {
      const int seen = FSeen.load();
      ASSERT_TRUE(ServeUntil([&] { return FSeen.load() > seen; })) << "cycle " << cycle;
    }
    FGander.reset();
    FStopped.store(true);
    ASSERT_TRUE(Released()) << "cycle " << cycle;
  }
}

}  // namespace

}  // namespace gander
