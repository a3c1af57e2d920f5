// A ring rebuilt or reset while frames arrive, on a socket of the adapter's
// own and through the capture helper: numbered frames show that every frame
// the counts keep (received minus dropped) is one a receive handed out,
// once, and that capture goes on after the swap with the filter it had.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bpf.h"
#include "driver/Adapter.h"
#include "driver/HelperAdapter.h"
#include "tests/support/HelperCopy.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestNetwork.h"

namespace gander {

namespace {

constexpr uint16_t NumberedType = 0x88b5;
constexpr uint32_t FrameCount = 6000;
// The change comes once this many frames were handed out, with the rest
// still arriving.
constexpr size_t ChangeAfter = 1500;

enum class TKind { Socket, Helper };

struct TChangeCase {
  const char* Name;
  std::function<int(ADAPTER&)> Change;
};

void PrintTo(const TChangeCase& change, std::ostream* out) {
  *out << change.Name;
}

void PrintTo(TKind kind, std::ostream* out) {
  *out << (kind == TKind::Socket ? "socket" : "helper");
}

const TChangeCase ChangeCases[] = {
    {"ReadTimeout", [](ADAPTER& adapter) { return adapter.SetReadTimeout(1000); }},
    {"Buffer", [](ADAPTER& adapter) { return adapter.SetBuffer(8000000); }},
    {"Reset", [](ADAPTER& adapter) { return adapter.Reset(); }},
};

// ldh [12]; jeq #NumberedType, accept, drop: only the test's frames count.
const bpf_insn OnlyNumbered[] = {
    {0x28, 0, 0, 12},
    {0x15, 0, 1, NumberedType},
    {0x06, 0, 0, 0xffffffff},
    {0x06, 0, 0, 0},
};

TFrameBytes NumberedFrame(uint32_t number) {
  TFrameBytes payload = PatternBytes(46, static_cast<uint8_t>(number));
  std::memcpy(payload.data(), &number, sizeof number);
  return EthernetFrame(TestCaptureMac, TestPeerMac, NumberedType, payload);
}

// The numbers of the frames in one receive's records.
void CollectNumbers(const uint8_t* buffer, uint32_t bytes, std::vector<uint32_t>& numbers) {
  uint32_t offset = 0;
  while (offset + BPF_HDR_LEN <= bytes) {
    bpf_hdr header{};
    std::memcpy(&header, buffer + offset, BPF_HDR_LEN);
    const uint32_t frame = offset + header.bh_hdrlen;
    if (header.bh_caplen >= 18 && frame + header.bh_caplen <= bytes) {
      uint32_t number = 0;
      std::memcpy(&number, buffer + frame + 14, sizeof number);
      numbers.push_back(number);
    }
    offset = BPF_WORDALIGN(frame + header.bh_caplen);
  }
}

// An adapter of either kind on the test network, or a skip that says why.
class TAdapterOfKind {
 protected:
  void Open(TKind kind) {
    GANDER_SKIP_WITHOUT_TEST_NETWORK();
    if (kind == TKind::Socket) {
      auto opened = ADAPTER::Open(TestCaptureInterface, nullptr);
      ASSERT_TRUE(opened) << std::strerror(opened.error());
      FAdapter = std::move(*opened);
      return;
    }
    if (const std::string why = TrustedHelperDirectory(FTrusted); !why.empty()) {
      GTEST_SKIP() << why;
    }
    ASSERT_EQ(PlaceInstalledHelper(GANDER_HELPER_PROGRAM, FTrusted.Path()), "");
    const std::string helper = HelperPathUnder(FTrusted.Path());
    auto opened = THelperAdapter::Open(TestCaptureInterface, helper);
    ASSERT_TRUE(opened) << std::strerror(opened.error());
    FAdapter = std::move(*opened);
  }

  TTempDirectory FTrusted;
  std::unique_ptr<ADAPTER> FAdapter;
};

// Sends the numbered frames at about 25,000 a second, which the ring keeps
// up with; sets sent once done.
std::thread NumberedSender(std::atomic<bool>& sent) {
  return std::thread([&sent] {
    TFrameSender peer(TestPeerInterface);
    for (uint32_t number = 0; number < FrameCount; ++number) {
      peer.TrySend(NumberedFrame(number));
      if (number % 50 == 0) {
        usleep(2000);
      }
    }
    sent.store(true);
  });
}

class TRingRebuildTest : public testing::TestWithParam<std::tuple<TKind, TChangeCase>>,
                         protected TAdapterOfKind {
 protected:
  void SetUp() override { Open(std::get<TKind>(GetParam())); }
};

TEST_P(TRingRebuildTest, EveryFrameCountedAndKeptIsHandedOutOnce) {
  ADAPTER& adapter = *FAdapter;
  ASSERT_EQ(adapter.SetReadTimeout(100), 0);
  ASSERT_EQ(adapter.SetProgram(OnlyNumbered), 0);

  std::atomic<bool> sent{false};
  std::thread sender = NumberedSender(sent);

  // Small, so that the change comes soon after ChangeAfter frames.
  std::vector<uint8_t> buffer(16384);
  std::vector<uint32_t> numbers;
  size_t numbersAtChange = 0;
  bool changed = false;
  int quiet = 0;
  while (quiet < 3) {
    auto received = adapter.Receive(buffer.data(), static_cast<uint32_t>(buffer.size()), true);
    ASSERT_TRUE(received) << std::strerror(received.error());
    CollectNumbers(buffer.data(), *received, numbers);
    if (!changed && numbers.size() >= ChangeAfter) {
      ASSERT_EQ(std::get<TChangeCase>(GetParam()).Change(adapter), 0);
      changed = true;
      numbersAtChange = numbers.size();
    }
    quiet = sent.load() && *received == 0 ? quiet + 1 : 0;
  }
  sender.join();
  ASSERT_TRUE(changed) << "only " << numbers.size() << " frames arrived";

  const auto counts = adapter.Statistics();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->bs_recv - counts->bs_drop, numbers.size())
      << counts->bs_recv << " received, " << counts->bs_drop << " dropped";
  EXPECT_EQ(std::set<uint32_t>(numbers.begin(), numbers.end()).size(), numbers.size())
      << "a frame was handed out twice";
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  // Capture went on after the swap, under the filter it had.
  EXPECT_GT(numbers.size(), numbersAtChange + 100);
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), FrameCount - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TRingRebuildTest,
    testing::Combine(testing::Values(TKind::Socket, TKind::Helper), testing::ValuesIn(ChangeCases)),
    [](const auto& info) {
      return std::string(std::get<TKind>(info.param) == TKind::Socket ? "Socket" : "Helper") +
             std::get<TChangeCase>(info.param).Name;
    });

// Frames lent in place under traffic, a few loans out at a time and each
// smaller than a block: every frame the counts keep is lent once, in order,
// and a ring whose blocks go back only with their loans never stalls (the
// helper waits for the blocks we give back).
class TLendUnderTrafficTest : public testing::TestWithParam<std::tuple<TKind, bool>>,
                              protected TAdapterOfKind {
 protected:
  void SetUp() override {
    Open(std::get<TKind>(GetParam()));
    if (FAdapter) {
      ASSERT_EQ(FAdapter->SetImmediate(std::get<bool>(GetParam())), 0);
    }
  }
};

TEST_P(TLendUnderTrafficTest, EveryFrameCountedAndKeptIsLentOnce) {
  ADAPTER& adapter = *FAdapter;
  ASSERT_EQ(adapter.SetProgram(OnlyNumbered), 0);
  constexpr uint32_t Capacity = 64;
  constexpr size_t LoansOut = 4;
  std::atomic<bool> sent{false};
  std::thread sender = NumberedSender(sent);

  std::vector<std::vector<PACKET_FRAME>> frames(LoansOut, std::vector<PACKET_FRAME>(Capacity));
  std::deque<uint64_t> out;
  std::vector<uint32_t> numbers;
  int quiet = 0;
  for (size_t next = 0; quiet < 3; next = (next + 1) % LoansOut) {
    if (out.size() == LoansOut) {
      ASSERT_EQ(adapter.Return(out.front()), 0);
      out.pop_front();
    }
    auto lent = adapter.Lend(frames[next].data(), Capacity, true);
    ASSERT_TRUE(lent) << std::strerror(lent.error());
    for (uint32_t i = 0; i < lent->Count; ++i) {
      uint32_t number = 0;
      ASSERT_GE(frames[next][i].Captured, 18u);
      std::memcpy(&number, frames[next][i].Data + 14, sizeof number);
      numbers.push_back(number);
    }
    if (lent->Ticket != 0) {
      out.push_back(lent->Ticket);
    }
    quiet = sent.load() && lent->Count == 0 ? quiet + 1 : 0;
  }
  sender.join();
  for (uint64_t ticket : out) {
    ASSERT_EQ(adapter.Return(ticket), 0);
  }

  const auto counts = adapter.Statistics();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->bs_recv - counts->bs_drop, numbers.size())
      << counts->bs_recv << " received, " << counts->bs_drop << " dropped";
  EXPECT_EQ(counts->bs_drop, 0u);
  EXPECT_EQ(std::set<uint32_t>(numbers.begin(), numbers.end()).size(), numbers.size())
      << "a frame was lent twice";
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), FrameCount - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TLendUnderTrafficTest,
    testing::Combine(testing::Values(TKind::Socket, TKind::Helper), testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<TKind>(info.param) == TKind::Socket ? "Socket" : "Helper") +
             (std::get<bool>(info.param) ? "Immediate" : "Blocks");
    });

}  // namespace

}  // namespace gander
