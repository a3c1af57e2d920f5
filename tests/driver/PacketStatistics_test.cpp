// PacketGetStats from other threads while a receive waits on the adapter:
// the counts a program shows live during capture. Run under ThreadSanitizer
// too, which sees two queries adding up the kernel's counts at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/driver/CaptureFixture.h"

namespace gander {

namespace {

constexpr uint16_t CountedType = 0x88b5;

// ldh [12]; jeq #CountedType, accept, drop: the kernel counts only the
// frames a filter accepts, so the counts are the test's frames alone.
std::vector<bpf_insn> AcceptOnlyCountedFrames() {
  return {
      {0x28, 0, 0, 12},
      {0x15, 0, 1, CountedType},
      {0x06, 0, 0, 0xffffffff},
      {0x06, 0, 0, 0},
  };
}

// Queries the adapter until told to stop; every answer must be at least the
// one before, received and dropped alike.
class TStatisticsPoller {
 public:
  explicit TStatisticsPoller(ADAPTER* adapter) : FThread([this, adapter] { Poll(adapter); }) {}
  ~TStatisticsPoller() { Stop(); }

  void Stop() {
    FStop.store(true);
    if (FThread.joinable()) {
      FThread.join();
    }
  }
  int Queries() const { return FQueries; }
  int Failures() const { return FFailures; }
  int Decreases() const { return FDecreases; }

 private:
  void Poll(ADAPTER* adapter) {
    bpf_stat previous{0, 0};
    while (!FStop.load()) {
      bpf_stat stats{};
      if (!PacketGetStats(adapter, &stats)) {
        ++FFailures;
        continue;
      }
      ++FQueries;
      if (stats.bs_recv < previous.bs_recv || stats.bs_drop < previous.bs_drop) {
        ++FDecreases;
      }
      previous = stats;
    }
  }

  std::atomic<bool> FStop{false};
  int FQueries = 0;  // read after Stop
  int FFailures = 0;
  int FDecreases = 0;
  std::thread FThread;  // last: starts once the counters are there
};

TEST(PacketStatistics, QueriesFromOtherThreadsDuringABlockedReceiveAddUpExactly) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  TAdapterPtr adapter = OpenAdapter(TestCaptureInterface);
  ASSERT_NE(adapter, nullptr);
  std::vector<bpf_insn> instructions = AcceptOnlyCountedFrames();
  bpf_program program{static_cast<uint32_t>(instructions.size()), instructions.data()};
  ASSERT_TRUE(PacketSetBpf(adapter.get(), &program));
  bpf_stat before{};
  ASSERT_TRUE(PacketGetStats(adapter.get(), &before));

  // Batches with a pause between them, so the receive is often blocked
  // waiting for the next batch while the pollers ask.
  constexpr size_t Batches = 40;
  constexpr size_t BatchSize = 50;
  constexpr size_t Total = Batches * BatchSize;  // far below what the ring holds
  std::vector<TRecord> records;
  std::thread receiver([&] {
    TReceiver receive(adapter.get());
    records =
        receive.ReceiveUntil([](const std::vector<TRecord>& got) { return got.size() >= Total; });
  });
  {
    TStatisticsPoller first(adapter.get());
    TStatisticsPoller second(adapter.get());
    TFrameSender peer(TestPeerInterface);
    for (size_t batch = 0; batch < Batches; ++batch) {
      for (size_t i = 0; i < BatchSize; ++i) {
        peer.Send(EthernetFrame(TestCaptureMac, TestPeerMac, CountedType,
                                PatternBytes(46, static_cast<uint8_t>(batch + i))));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    receiver.join();
    first.Stop();
    second.Stop();
    for (const TStatisticsPoller* poller : {&first, &second}) {
      EXPECT_GT(poller->Queries(), 0);
      EXPECT_EQ(poller->Failures(), 0);
      EXPECT_EQ(poller->Decreases(), 0);
    }
  }
  ASSERT_EQ(records.size(), Total);

  // Every count the kernel handed out, to whichever thread, was added in.
  bpf_stat after{};
  ASSERT_TRUE(PacketGetStats(adapter.get(), &after));
  EXPECT_EQ(after.bs_recv - before.bs_recv, Total);
  EXPECT_EQ(after.bs_drop, before.bs_drop);
}

}  // namespace

}  // namespace gander
