// Several rings on one interface (ADAPTER::OpenRings), on sockets of the
// adapters' own and through the capture helper: numbered UDP frames of many
// flows show that the group hands every frame to exactly one ring, keeps a
// flow on one ring in order, spreads by CPU when asked, and that two
// captures' groups never share frames.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bpf.h"
#include "driver/Adapter.h"
#include "driver/HelperAdapter.h"
#include "helper/RingGroup.h"
#include "tests/support/HelperCopy.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestNetwork.h"

namespace gander {

namespace {

constexpr uint32_t FlowCount = 32;
constexpr uint32_t FramesPerFlow = 100;

enum class TKind { Socket, Helper };

void PrintTo(TKind kind, std::ostream* out) {
  *out << (kind == TKind::Socket ? "socket" : "helper");
}

// ldh [12]; jne #0x800, drop; ldb [23]; jne #17, drop; ldh [36];
// jne #UdpFlowPort, drop; accept: only the test's UDP frames count.
const bpf_insn OnlyTestFlows[] = {
    {0x28, 0, 0, 12}, {0x15, 0, 5, 0x0800},      {0x30, 0, 0, 23},         {0x15, 0, 3, 17},
    {0x28, 0, 0, 36}, {0x15, 0, 1, UdpFlowPort}, {0x06, 0, 0, 0xffffffff}, {0x06, 0, 0, 0},
};

// One frame as a ring saw it.
struct TSeen {
  uint32_t Flow = 0;
  uint32_t Number = 0;
};

// The frames of one receive's records.
void CollectSeen(const uint8_t* buffer, uint32_t bytes, std::vector<TSeen>& seen) {
  uint32_t offset = 0;
  while (offset + BPF_HDR_LEN <= bytes) {
    bpf_hdr header{};
    std::memcpy(&header, buffer + offset, BPF_HDR_LEN);
    const uint32_t frame = offset + header.bh_hdrlen;
    if (header.bh_caplen >= 50 && frame + header.bh_caplen <= bytes) {
      TSeen one;
      std::memcpy(&one.Flow, buffer + frame + UdpFlowPayload, sizeof one.Flow);
      std::memcpy(&one.Number, buffer + frame + UdpFlowPayload + 4, sizeof one.Number);
      seen.push_back(one);
    }
    offset = BPF_WORDALIGN(frame + header.bh_caplen);
  }
}

// Sends every flow's frames, the flows interleaved, from a thread pinned to
// cpu (-1: any); about 20,000 a second, which the rings keep up with.
void SendFlows(int cpu) {
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  TFrameSender peer(TestPeerInterface);
  for (uint32_t number = 0; number < FramesPerFlow; ++number) {
    for (uint32_t flow = 0; flow < FlowCount; ++flow) {
      peer.TrySend(UdpFlowFrame(flow, number));
    }
    usleep(1500);
  }
}

// What each ring of a group handed out once the sender was done.
using TRingFrames = std::vector<std::vector<TSeen>>;

class TRingGroupTest : public testing::TestWithParam<TKind> {
 protected:
  void SetUp() override {
    GANDER_SKIP_WITHOUT_TEST_NETWORK();
    if (GetParam() == TKind::Helper) {
      if (const std::string why = TrustedHelperDirectory(FTrusted); !why.empty()) {
        GTEST_SKIP() << why;
      }
      ASSERT_EQ(PlaceInstalledHelper(GANDER_HELPER_PROGRAM, FTrusted.Path()), "");
    }
  }

  std::expected<std::vector<std::unique_ptr<ADAPTER>>, int> OpenRings(uint32_t count,
                                                                      uint32_t spread) {
    if (GetParam() == TKind::Socket) {
      return ADAPTER::OpenRings(TestCaptureInterface, count, spread, nullptr);
    }
    return THelperAdapter::OpenRings(TestCaptureInterface, count, spread,
                                     HelperPathUnder(FTrusted.Path()));
  }

  // Opens count rings, each with the test's filter.
  std::vector<std::unique_ptr<ADAPTER>> Rings(uint32_t count, uint32_t spread) {
    auto rings = OpenRings(count, spread);
    EXPECT_TRUE(rings) << std::strerror(rings.error());
    if (!rings) {
      return {};
    }
    EXPECT_EQ(rings->size(), count);
    for (auto& ring : *rings) {
      EXPECT_EQ(ring->SetReadTimeout(100), 0);
      EXPECT_EQ(ring->SetProgram(OnlyTestFlows), 0);
    }
    return std::move(*rings);
  }

  // Drains every ring on a thread of its own while sending() runs, until
  // each has been quiet for three read timeouts after it ended.
  static TRingFrames Capture(std::vector<std::vector<std::unique_ptr<ADAPTER>>*> groups,
                             const std::function<void()>& sending) {
    std::atomic<bool> sent{false};
    std::vector<ADAPTER*> all;
    for (auto* group : groups) {
      for (auto& ring : *group) {
        all.push_back(ring.get());
      }
    }
    TRingFrames frames(all.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < all.size(); ++i) {
      readers.emplace_back([&, i] {
        std::vector<uint8_t> buffer(256000);
        int quiet = 0;
        while (quiet < 3) {
          auto received =
              all[i]->Receive(buffer.data(), static_cast<uint32_t>(buffer.size()), true);
          if (!received) {
            ADD_FAILURE() << "ring " << i << ": " << std::strerror(received.error());
            return;
          }
          CollectSeen(buffer.data(), *received, frames[i]);
          quiet = sent.load() && *received == 0 ? quiet + 1 : 0;
        }
      });
    }
    sending();
    sent.store(true);
    for (std::thread& reader : readers) {
      reader.join();
    }
    return frames;
  }

  // Every frame sent reached exactly one of the rings of a group, and each
  // ring's counts add up to what it handed out.
  static void ExpectEveryFrameOnce(const std::vector<std::unique_ptr<ADAPTER>>& rings,
                                   const TRingFrames& frames) {
    std::set<std::pair<uint32_t, uint32_t>> distinct;
    size_t total = 0;
    for (size_t i = 0; i < rings.size(); ++i) {
      for (const TSeen& seen : frames[i]) {
        distinct.insert({seen.Flow, seen.Number});
      }
      total += frames[i].size();
      const auto counts = rings[i]->Statistics();
      ASSERT_TRUE(counts);
      EXPECT_EQ(counts->bs_recv - counts->bs_drop, frames[i].size()) << "ring " << i;
    }
    EXPECT_EQ(total, distinct.size()) << "a frame reached two rings";
    EXPECT_EQ(distinct.size(), size_t{FlowCount} * FramesPerFlow);
  }

  TTempDirectory FTrusted;
};

TEST_P(TRingGroupTest, ByFlowEveryFrameReachesOneRingAndAFlowStaysOnItInOrder) {
  auto rings = Rings(4, RingsByFlow);
  ASSERT_EQ(rings.size(), 4u);
  const TRingFrames frames = Capture({&rings}, [] { SendFlows(-1); });
  ExpectEveryFrameOnce(rings, frames);

  std::map<uint32_t, size_t> ringOfFlow;
  size_t ringsUsed = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    ringsUsed += frames[i].empty() ? 0 : 1;
    std::map<uint32_t, uint32_t> next;
    for (const TSeen& seen : frames[i]) {
      const auto [where, first] = ringOfFlow.emplace(seen.Flow, i);
      EXPECT_EQ(where->second, i) << "flow " << seen.Flow << " on two rings";
      EXPECT_EQ(seen.Number, next[seen.Flow]++) << "flow " << seen.Flow << " out of order";
    }
  }
  // 32 flows over 4 rings: all on one ring would be no spread at all.
  EXPECT_GE(ringsUsed, 2u);
}

TEST_P(TRingGroupTest, ByCpuTheFramesOfOneCpuReachOneRing) {
  auto rings = Rings(2, RingsByCpu);
  ASSERT_EQ(rings.size(), 2u);
  const int cpu = sched_getcpu();
  const TRingFrames frames = Capture({&rings}, [cpu] {
    std::thread sender(SendFlows, cpu);
    sender.join();
  });
  ExpectEveryFrameOnce(rings, frames);
  EXPECT_TRUE(frames[0].empty() || frames[1].empty())
      << frames[0].size() << " and " << frames[1].size() << " frames from one CPU";
}

TEST_P(TRingGroupTest, TwoCapturesNeverShareAGroup) {
  auto first = Rings(2, RingsByFlow);
  auto second = Rings(2, RingsByFlow);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  const TRingFrames frames = Capture({&first, &second}, [] { SendFlows(-1); });
  ExpectEveryFrameOnce(first, {frames[0], frames[1]});
  ExpectEveryFrameOnce(second, {frames[2], frames[3]});
}

TEST_P(TRingGroupTest, RefusesCountsAndSpreadsOutOfRange) {
  for (const auto& [count, spread] :
       {std::pair<uint32_t, uint32_t>{0, RingsByFlow}, {MaximumRings + 1, RingsByFlow}, {2, 7}}) {
    auto rings = OpenRings(count, spread);
    ASSERT_FALSE(rings) << count << " rings, spread " << spread;
    EXPECT_EQ(rings.error(), EINVAL) << count << " rings, spread " << spread;
  }
}

TEST_P(TRingGroupTest, RefusesAnInterfaceThatIsDown) {
  TSpareLink link("ringsdown");
  RunIp({"link", "set", link.Name(), "down"});
  std::expected<std::vector<std::unique_ptr<ADAPTER>>, int> rings =
      GetParam() == TKind::Socket ? ADAPTER::OpenRings(link.Name().c_str(), 2, RingsByFlow, nullptr)
                                  : THelperAdapter::OpenRings(link.Name().c_str(), 2, RingsByFlow,
                                                              HelperPathUnder(FTrusted.Path()));
  ASSERT_FALSE(rings);
  EXPECT_EQ(rings.error(), ENETDOWN);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TRingGroupTest, testing::Values(TKind::Socket, TKind::Helper),
                         [](const auto& info) {
                           return std::string(info.param == TKind::Socket ? "Socket" : "Helper");
                         });

}  // namespace

}  // namespace gander
