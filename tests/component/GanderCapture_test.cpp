// TGander over the real libPacket.so: frames sent on the veth peer reach
// OnCapture exactly once each, in order, with their addresses and
// EtherType, in both delivery modes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "component/Gander.h"
#include "platform/MainThread.h"
#include "tests/support/TestNetwork.h"

namespace gander {

namespace {

using namespace std::chrono_literals;

struct TRow {
  std::string Source;
  std::string Destination;
  uint16_t EtherType;

  bool operator==(const TRow&) const = default;
};

std::string Text(const TMacAddress& address) {
  uint8_t bytes[6];
  std::copy(address.begin(), address.end(), bytes);
  return MacAddrToStr(bytes);
}

class TGanderCaptureTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    GANDER_SKIP_WITHOUT_TEST_NETWORK();
    FGander.SetThreadSafe(GetParam());
    FGander.SetAdapterName(TestCaptureInterface);
    ASSERT_EQ(FGander.AdapterName(), TestCaptureInterface);
    // Only the test's own frames: the kernel may send some of its own.
    FGander.SetOnCapture([this](TCustomGander*, PETHERNET_HDR header, const char*) {
      if (Text(TestPeerMac) != MacAddrToStr(header->SrcAddr)) {
        return;
      }
      std::lock_guard lock(FMutex);
      FRows.push_back({MacAddrToStr(header->SrcAddr), MacAddrToStr(header->DestAddr),
                       ntohs(header->EtherType)});
    });
  }

  size_t RowCount() {
    std::lock_guard lock(FMutex);
    return FRows.size();
  }

  TGander FGander{nullptr};
  std::mutex FMutex;
  std::vector<TRow> FRows;
};

INSTANTIATE_TEST_SUITE_P(Modes, TGanderCaptureTest, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ThreadSafe" : "Direct"; });

TEST_P(TGanderCaptureTest, ReceivesExactlyTheFramesSentInOrder) {
  const TMacAddress otherHost{0x02, 0x47, 0x4e, 0x44, 0x00, 0x99};
  struct TSend {
    TFrameBytes Frame;
    TRow Row;
  };
  std::vector<TSend> sends;
  const uint16_t types[] = {0x0800, 0x0806, 0x86DD, 0x88B5};
  for (int i = 0; i < 40; ++i) {
    const TMacAddress& to = i % 3 == 0 ? BroadcastMac : (i % 3 == 1 ? TestCaptureMac : otherHost);
    const uint16_t type = types[i % 4];
    sends.push_back({EthernetFrame(to, TestPeerMac, type, PatternBytes(46 + i, i)),
                     {Text(TestPeerMac), Text(to), type}});
  }

  FGander.Open();
  ASSERT_TRUE(FGander.Active()) << FGander.LastError();
  TFrameSender peer(TestPeerInterface);
  for (const TSend& send : sends) {
    peer.Send(send.Frame);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (RowCount() < sends.size() && std::chrono::steady_clock::now() < deadline) {
    CheckSynchronize(10);
  }
  // Anything extra would come within a read timeout.
  const auto settle = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < settle) {
    CheckSynchronize(10);
  }
  FGander.Close();

  std::vector<TRow> expected;
  for (const TSend& send : sends) {
    expected.push_back(send.Row);
  }
  EXPECT_EQ(FRows, expected);
}

// Microseconds since the epoch, as a record's time says it.
uint64_t MicrosecondsOf(const TCaptureRecordHeader& header) {
  return uint64_t{header.Seconds} * 1000000 + header.Microseconds;
}

uint64_t WallClockMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_P(TGanderCaptureTest, RecordEventHandsOutTheSentBytesTheirLengthsAndArrivalTimes) {
  struct TRecord {
    TCaptureRecordHeader Header;
    TFrameBytes Frame;
  };
  std::vector<TRecord> records;
  FGander.SetOnCaptureRecord(
      [&](TCustomGander*, const TCaptureRecordHeader& header, const uint8_t* frame) {
        if (std::memcmp(frame + 6, TestPeerMac.data(), 6) != 0) {
          return;
        }
        std::lock_guard lock(FMutex);
        records.push_back({header, TFrameBytes(frame, frame + header.CapturedLength)});
      });
  std::vector<TFrameBytes> sent;
  for (const size_t length : {60, 61, 333, 1000, 1514}) {
    sent.push_back(EthernetFrame(TestCaptureMac, TestPeerMac, 0x88B5,
                                 PatternBytes(length - 14, static_cast<uint8_t>(length))));
  }

  FGander.Open();
  ASSERT_TRUE(FGander.Active()) << FGander.LastError();
  TFrameSender peer(TestPeerInterface);
  const uint64_t before = WallClockMicroseconds();
  for (const TFrameBytes& frame : sent) {
    peer.Send(frame);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto recordCount = [&] {
    std::lock_guard lock(FMutex);
    return records.size();
  };
  while (recordCount() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    CheckSynchronize(10);
  }
  const uint64_t after = WallClockMicroseconds();
  FGander.Close();

  ASSERT_EQ(records.size(), sent.size());
  // The OnCapture handler of the fixture saw the same frames.
  EXPECT_EQ(FRows.size(), sent.size());
  uint64_t previous = before;
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].Header.CapturedLength, sent[i].size());
    EXPECT_EQ(records[i].Header.OriginalLength, sent[i].size());
    EXPECT_EQ(records[i].Frame, sent[i]);
    EXPECT_LT(records[i].Header.Microseconds, 1000000u);
    // Sent in this order between the two readings of the clock.
    const uint64_t at = MicrosecondsOf(records[i].Header);
    EXPECT_GE(at, previous);
    EXPECT_LE(at, after);
    previous = at;
  }
}

// A direction and a snapshot length take the frames and the bytes asked
// for; each record keeps the frame's whole length and its nanoseconds.
TEST_P(TGanderCaptureTest, DirectionAndSnapLengthTakeWhatWasAskedFor) {
  struct TCase {
    TGanderDirection Direction;
    uint32_t SnapLength;
    size_t Inbound;   // of the 3 the peer sends
    size_t Outbound;  // of the 3 the capture side sends
  };
  const TCase cases[] = {
      {TGanderDirection::Both, 0, 3, 3},
      {TGanderDirection::In, 20, 3, 0},
      {TGanderDirection::Out, 14, 0, 3},
  };
  const TFrameBytes in = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88B5, PatternBytes(100, 1));
  const TFrameBytes out = EthernetFrame(TestPeerMac, TestCaptureMac, 0x88B5, PatternBytes(200, 2));
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Direction));
    std::vector<TCaptureRecordHeader> headers;
    FGander.SetOnCaptureRecord(
        [&](TCustomGander*, const TCaptureRecordHeader& header, const uint8_t* frame) {
          if (frame[12] == 0x88 && frame[13] == 0xB5) {
            std::lock_guard lock(FMutex);
            headers.push_back(header);
          }
        });
    FGander.SetDirection(c.Direction);
    FGander.SetSnapLength(c.SnapLength);
    EXPECT_EQ(FGander.Direction(), c.Direction);
    EXPECT_EQ(FGander.SnapLength(), c.SnapLength);
    FGander.Open();
    ASSERT_TRUE(FGander.Active()) << FGander.LastError();
    const TFrameSender peer(TestPeerInterface);
    const TFrameSender self(TestCaptureInterface);
    for (int i = 0; i < 3; ++i) {
      peer.Send(in);
      self.Send(out);
    }
    const auto settle = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < settle) {
      CheckSynchronize(10);
    }
    FGander.Close();
    FGander.SetOnCaptureRecord(nullptr);
    const size_t inbound = std::ranges::count_if(
        headers, [&](const auto& h) { return h.OriginalLength == in.size(); });
    const size_t outbound = std::ranges::count_if(
        headers, [&](const auto& h) { return h.OriginalLength == out.size(); });
    EXPECT_EQ(inbound, c.Inbound);
    EXPECT_EQ(outbound, c.Outbound);
    EXPECT_EQ(headers.size(), c.Inbound + c.Outbound);
    for (const TCaptureRecordHeader& header : headers) {
      EXPECT_EQ(header.CapturedLength, c.SnapLength == 0 ? header.OriginalLength : c.SnapLength);
      EXPECT_LT(header.Nanoseconds, 1000000000u);
      EXPECT_EQ(header.Nanoseconds / 1000, header.Microseconds);
    }
  }
}

// A snapshot length shorter than an Ethernet header, or longer than any
// frame, fails the Open and says why.
TEST_P(TGanderCaptureTest, ASnapLengthOutOfRangeFailsTheOpen) {
  for (const uint32_t length : {1u, 13u, 262145u}) {
    SCOPED_TRACE(length);
    FGander.SetSnapLength(length);
    FGander.Open();
    EXPECT_FALSE(FGander.Active());
    EXPECT_EQ(FGander.LastErrorCode(), EINVAL);
    EXPECT_EQ(FGander.LastError(),
              "Snapshot length " + std::to_string(length) + " is not from 14 to 262144");
  }
}

TEST_P(TGanderCaptureTest, PromiscuousWhileCapturingOnly) {
  const int before = InterfacePromiscuity(TestCaptureInterface);
  FGander.Open();
  ASSERT_TRUE(FGander.Active()) << FGander.LastError();
  EXPECT_EQ(InterfacePromiscuity(TestCaptureInterface), before + 1);
  FGander.Close();
  EXPECT_EQ(InterfacePromiscuity(TestCaptureInterface), before);
}

// Entries of a /proc directory of this process: its descriptors or threads.
size_t ProcEntries(const char* directory) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
    ++count;
  }
  return count;
}

// Serves hand-offs until done() or a limit that only catches a hang.
template <class TDone>
bool ServeUntil(TDone done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    CheckSynchronize(10);
  }
  return done();
}

bool Listed(const TGander& gander, const std::string& name) {
  return gander.Adapters().IndexOf(name) >= 0;
}

// The interface being captured is deleted: capture ends by itself, says
// which adapter went away, and leaves no descriptor or thread behind.
TEST_P(TGanderCaptureTest, DeletingTheCapturedInterfaceEndsCaptureAndSaysWhich) {
  TSpareLink link("gndaway0");
  const size_t descriptors = ProcEntries("/proc/self/fd");
  const size_t threads = ProcEntries("/proc/self/task");
  FGander.RefreshAdapters();
  FGander.SetAdapterName(link.Name());
  ASSERT_EQ(FGander.AdapterName(), link.Name());
  int ends = 0;
  FGander.SetOnCaptureEnd([&](TCustomGander*) { ++ends; });
  FGander.Open();
  ASSERT_TRUE(FGander.Active()) << FGander.LastError();
  {
    TFrameSender peer(link.Peer());
    peer.Send(EthernetFrame(BroadcastMac, TestPeerMac, 0x88B5, PatternBytes(46, 1)));
    ASSERT_TRUE(ServeUntil([&] { return RowCount() >= 1; }));
  }

  link.Delete();
  ASSERT_TRUE(ServeUntil([&] { return ends > 0; }));
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(FGander.Active());
  EXPECT_EQ(FGander.LastError(), "Adapter \"gndaway0\" went away");
  EXPECT_EQ(FGander.LastErrorCode(), ENODEV);
  FGander.RefreshAdapters();
  EXPECT_FALSE(Listed(FGander, "gndaway0"));
  EXPECT_EQ(FGander.AdapterIndex(), -1);
  FGander.Close();
  EXPECT_EQ(ProcEntries("/proc/self/fd"), descriptors);
  EXPECT_EQ(ProcEntries("/proc/self/task"), threads);
}

// Interfaces come and go beside the one being captured: the list follows,
// the selection follows its name, and capture goes on.
TEST_P(TGanderCaptureTest, InterfacesComingAndGoingLeaveTheCaptureAlone) {
  FGander.Open();
  ASSERT_TRUE(FGander.Active()) << FGander.LastError();
  TFrameSender peer(TestPeerInterface);
  const auto sendAndSee = [&](size_t rows) {
    peer.Send(EthernetFrame(BroadcastMac, TestPeerMac, 0x88B5, PatternBytes(46, 2)));
    return ServeUntil([&] { return RowCount() >= rows; });
  };
  ASSERT_TRUE(sendAndSee(1));
  {
    TSpareLink link("gndnew0");
    FGander.RefreshAdapters();
    EXPECT_TRUE(Listed(FGander, link.Name()));
    EXPECT_EQ(FGander.AdapterName(), TestCaptureInterface);
    EXPECT_EQ(FGander.Adapters().Strings(FGander.AdapterIndex()), TestCaptureInterface);
    EXPECT_TRUE(FGander.Active());
    ASSERT_TRUE(sendAndSee(2));
  }
  FGander.RefreshAdapters();
  EXPECT_FALSE(Listed(FGander, "gndnew0"));
  EXPECT_EQ(FGander.Adapters().Strings(FGander.AdapterIndex()), TestCaptureInterface);
  EXPECT_TRUE(FGander.Active());
  ASSERT_TRUE(sendAndSee(3));
  FGander.Close();
  EXPECT_EQ(FGander.LastError(), "");
}

}  // namespace

}  // namespace gander
