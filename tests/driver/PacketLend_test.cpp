// Frames lent in place by libPacket.so's optional entries: the same frames
// a receive copies, bytes, lengths and times alike; lent frames that stay
// intact while capture goes on, on a ring of blocks and, in immediate
// mode, of slots; and the rules a caller can break (order of
// giving back, a receive or a new ring while frames are lent, every block
// lent), each refused with its error.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/driver/CaptureFixture.h"

namespace gander {

namespace {

constexpr uint32_t Capacity = 4096;

// One loan: its frames copied out for comparison, and its ticket.
struct TLent {
  std::vector<TFrameBytes> Frames;  // from the peer only
  std::vector<PACKET_FRAME> Raw;    // every frame, as lent
  uint64_t Ticket = 0;
};

class TLendTest : public testing::Test {
 protected:
  void SetUp() override {
    GANDER_SKIP_WITHOUT_TEST_NETWORK();
    FAdapter = OpenAdapter(TestCaptureInterface);
    ASSERT_NE(FAdapter, nullptr);
    FPeer.emplace(TestPeerInterface);
  }

  TLent Lend(bool wait = true) {
    TLent lent;
    PACKET_LOAN loan{FFrames.data(), Capacity, 0, 0};
    EXPECT_TRUE(PacketLendFrames(FAdapter.get(), &loan, wait ? 1 : 0)) << std::strerror(errno);
    lent.Ticket = loan.Ticket;
    for (uint32_t i = 0; i < loan.Count; ++i) {
      const PACKET_FRAME& frame = FFrames[i];
      lent.Raw.push_back(frame);
      TFrameBytes bytes(frame.Data, frame.Data + frame.Captured);
      if (bytes.size() >= 12 &&
          std::equal(TestPeerMac.begin(), TestPeerMac.end(), bytes.begin() + 6)) {
        lent.Frames.push_back(bytes);
      }
    }
    return lent;
  }

  // Lends and gives back until count frames from the peer came.
  std::vector<PACKET_FRAME> LendCount(size_t count, std::vector<TFrameBytes>& frames) {
    std::vector<PACKET_FRAME> raw;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
      TLent lent = Lend();
      for (size_t i = 0; i < lent.Raw.size(); ++i) {
        const TFrameBytes bytes(lent.Raw[i].Data, lent.Raw[i].Data + lent.Raw[i].Captured);
        if (bytes.size() >= 12 &&
            std::equal(TestPeerMac.begin(), TestPeerMac.end(), bytes.begin() + 6)) {
          frames.push_back(bytes);
          raw.push_back(lent.Raw[i]);
        }
      }
      if (lent.Ticket != 0) {
        EXPECT_TRUE(PacketReturnFrames(FAdapter.get(), lent.Ticket)) << std::strerror(errno);
      }
    }
    return raw;
  }

  // One frame in a block of its own: the block retires before the next.
  void SendAlone(const TFrameBytes& frame) {
    FPeer->Send(frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  TAdapterPtr FAdapter;
  std::optional<TFrameSender> FPeer;
  std::vector<PACKET_FRAME> FFrames = std::vector<PACKET_FRAME>(Capacity);
};

std::vector<TFrameBytes> SentFrames() {
  return {
      EthernetFrame(TestCaptureMac, TestPeerMac, 0x0800, PatternBytes(46, 1)),
      EthernetFrame(BroadcastMac, TestPeerMac, 0x0806, PatternBytes(28, 2)),
      // The receiving veth takes the tag out; it must be back in place.
      VlanFrame(TestCaptureMac, TestPeerMac, 0x2005, 0x0800, PatternBytes(60, 4)),
      EthernetFrame(TestCaptureMac, TestPeerMac, 0x88a8,
                    TFrameBytes{0x00, 0x07, 0x08, 0x00, 0x45, 0x00, 0x00, 0x14, 0xaa, 0xbb}, 64),
      EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(0, 5)),
      EthernetFrame(TestCaptureMac, TestPeerMac, 0x0800, PatternBytes(1500, 6)),
  };
}

// Both kinds of ring: blocks (the default) and, in immediate mode, a slot
// a frame.
class TLendModeTest : public TLendTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TLendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(PacketSetMinToCopy(FAdapter.get(), GetParam() ? 0 : 16000)) << std::strerror(errno);
  }
};

INSTANTIATE_TEST_SUITE_P(Rings, TLendModeTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Immediate" : "Blocks"; });

// The same frames sent twice, received once by copy and once in place.
TEST_P(TLendModeTest, LentFramesAreTheFramesAReceiveCopies) {
  const std::vector<TFrameBytes> sent = SentFrames();
  for (const TFrameBytes& frame : sent) {
    FPeer->Send(frame);
  }
  TReceiver receiver(FAdapter.get());
  const std::vector<TRecord> copied = receiver.ReceiveCount(sent.size());
  ASSERT_EQ(copied.size(), sent.size());

  const int64_t before = NowMicroseconds();
  for (const TFrameBytes& frame : sent) {
    FPeer->Send(frame);
  }
  std::vector<TFrameBytes> lentBytes;
  const std::vector<PACKET_FRAME> lent = LendCount(sent.size(), lentBytes);
  const int64_t after = NowMicroseconds();
  ASSERT_EQ(lent.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lentBytes[i], sent[i]);
    EXPECT_EQ(lentBytes[i], copied[i].FFrame);
    EXPECT_EQ(lent[i].Captured, copied[i].FHeader.bh_caplen);
    EXPECT_EQ(lent[i].WireLength, copied[i].FHeader.bh_datalen);
    const int64_t microseconds = int64_t{lent[i].Seconds} * 1000000 + lent[i].Nanoseconds / 1000;
    EXPECT_GE(microseconds, before - 1000);
    EXPECT_LE(microseconds, after + 1000);
    EXPECT_LT(lent[i].Nanoseconds, 1000000000u);
  }
}

// A loan outlives later loans, and what would free its memory waits.
TEST_P(TLendModeTest, ALoanStaysIntactAndEveryRuleIsCheckedWhileItIsOut) {
  const TFrameBytes first = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(46, 9));
  SendAlone(first);
  TLent held;
  for (int i = 0; i < 20 && held.Frames.empty(); ++i) {
    held = Lend();
    if (held.Frames.empty() && held.Ticket != 0) {
      ASSERT_TRUE(PacketReturnFrames(FAdapter.get(), held.Ticket));
    }
  }
  ASSERT_EQ(held.Frames, std::vector<TFrameBytes>{first});
  const PACKET_FRAME kept = held.Raw.back();

  // More blocks come and go through other loans meanwhile.
  for (uint8_t seed = 10; seed < 14; ++seed) {
    SendAlone(EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(46, seed)));
  }
  TLent later = Lend();
  ASSERT_NE(later.Ticket, 0u);

  errno = 0;
  EXPECT_FALSE(PacketReturnFrames(FAdapter.get(), later.Ticket)) << "not the oldest loan";
  EXPECT_EQ(errno, EINVAL);
  TReceiver receiver(FAdapter.get());
  errno = 0;
  EXPECT_FALSE(PacketReceivePacket(FAdapter.get(), receiver.Packet(), 0));
  EXPECT_EQ(errno, EBUSY);
  errno = 0;
  EXPECT_FALSE(PacketSetBuff(FAdapter.get(), 8 * 1024 * 1024));
  EXPECT_EQ(errno, EBUSY);
  errno = 0;
  EXPECT_FALSE(PacketResetAdapter(FAdapter.get()));
  EXPECT_EQ(errno, EBUSY);
  errno = 0;
  EXPECT_FALSE(PacketSetMinToCopy(FAdapter.get(), GetParam() ? 16000 : 0));
  EXPECT_EQ(errno, EBUSY);

  EXPECT_EQ(TFrameBytes(kept.Data, kept.Data + kept.Captured), first) << "the lent frame changed";
  EXPECT_TRUE(PacketReturnFrames(FAdapter.get(), held.Ticket));
  EXPECT_TRUE(PacketReturnFrames(FAdapter.get(), later.Ticket));
  EXPECT_TRUE(PacketSetBuff(FAdapter.get(), 8 * 1024 * 1024)) << std::strerror(errno);
  EXPECT_TRUE(PacketReceivePacket(FAdapter.get(), receiver.Packet(), 0)) << std::strerror(errno);
}

// Every block of the 24 of the least ring lent: the next loan is refused
// until one goes back, instead of reading a lent block again.
TEST_F(TLendTest, EveryBlockLentIsRefusedUntilOneGoesBack) {
  std::vector<uint64_t> tickets;
  for (int attempt = 0; attempt < 300 && tickets.size() < 24; ++attempt) {
    SendAlone(EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5, PatternBytes(46, 20)));
    TLent lent = Lend();
    if (lent.Ticket != 0) {
      tickets.push_back(lent.Ticket);
    }
  }
  ASSERT_EQ(tickets.size(), 24u);
  PACKET_LOAN loan{FFrames.data(), Capacity, 0, 0};
  errno = 0;
  EXPECT_FALSE(PacketLendFrames(FAdapter.get(), &loan, 1));
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(loan.Count, 0u);
  ASSERT_TRUE(PacketReturnFrames(FAdapter.get(), tickets.front()));
  EXPECT_TRUE(PacketLendFrames(FAdapter.get(), &loan, 0)) << std::strerror(errno);
}

// The ring's kind changes back and forth, frames keep coming whole.
TEST_F(TLendTest, ImmediateModeComesAndGoes) {
  for (int bytes : {0, 16000, 0}) {
    SCOPED_TRACE(bytes);
    ASSERT_TRUE(PacketSetMinToCopy(FAdapter.get(), bytes)) << std::strerror(errno);
    const TFrameBytes frame = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5,
                                            PatternBytes(46, static_cast<uint8_t>(bytes % 251)));
    FPeer->Send(frame);
    TReceiver receiver(FAdapter.get());
    const std::vector<TRecord> got = receiver.ReceiveCount(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].FFrame, frame);
  }
  errno = 0;
  EXPECT_FALSE(PacketSetMinToCopy(FAdapter.get(), -1));
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(TLendTest, BadArgumentsAreRefused) {
  PACKET_LOAN noFrames{nullptr, Capacity, 0, 0};
  PACKET_LOAN noRoom{FFrames.data(), 0, 0, 0};
  for (PACKET_LOAN* loan : {&noFrames, &noRoom, static_cast<PACKET_LOAN*>(nullptr)}) {
    errno = 0;
    EXPECT_FALSE(PacketLendFrames(FAdapter.get(), loan, 0));
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  EXPECT_FALSE(PacketReturnFrames(FAdapter.get(), 1)) << "nothing is lent";
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace

}  // namespace gander
