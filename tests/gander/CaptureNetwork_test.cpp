// gander::TCapture over the real libPacket.so in the private test network:
// every frame the peer sends is delivered in both forms, the accounting
// holds at Stop and at Finish under traffic, and a frame sent through one
// capture is seen by another on the far side.
#include "gander/Capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "capture/Packet32.h"
#include "tests/support/Serving.h"
#include "tests/support/TestNetwork.h"

namespace gander {

namespace {

using namespace std::chrono_literals;

constexpr uint16_t TestType = 0x88B5;  // local experimental

// The sequence number a test frame carries after its EtherType; -1 for the
// kernel's own frames.
long SequenceOf(const gander::TFrame& frame) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.Bytes.data());
  if (frame.Bytes.size() < 18 || (bytes[12] << 8 | bytes[13]) != TestType) {
    return -1;
  }
  return long(bytes[14]) << 24 | long(bytes[15]) << 16 | long(bytes[16]) << 8 | bytes[17];
}

// A test frame from source to destination carrying sequence.
TFrameBytes Numbered(uint32_t sequence, const TMacAddress& destination = TestCaptureMac,
                     const TMacAddress& source = TestPeerMac) {
  const uint8_t payload[4] = {uint8_t(sequence >> 24), uint8_t(sequence >> 16),
                              uint8_t(sequence >> 8), uint8_t(sequence)};
  return EthernetFrame(destination, source, TestType, payload);
}

// Dispatches to record in the queued form, waits in the callback form,
// until done.
template <class TDone>
bool DeliverUntilDone(bool queued, gander::TCapture& capture,
                      const gander::TCapture::TFrameHandler& record, TDone done) {
  return RepeatUntil(done, [&] {
    if (!queued) {
      std::this_thread::sleep_for(1ms);
    } else if (capture.Wait(100ms)) {
      capture.Dispatch(record);
    }
  });
}

class TCaptureNetworkTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { GANDER_SKIP_WITHOUT_TEST_NETWORK(); }

  bool Queued() const { return GetParam(); }

  gander::TCapture Open() {
    const auto record = [this](const gander::TFrame& frame) {
      FDelivered.fetch_add(1);
      const long sequence = SequenceOf(frame);
      if (sequence >= 0) {
        std::lock_guard lock(FMutex);
        FSequences.push_back(sequence);
      }
    };
    FRecord = record;
    // Only the test's frames, so that the driver's count is theirs.
    gander::TCaptureOptions options;
    options.Filter = "ether proto 0x88b5";
    return Queued() ? gander::TCapture(TestCaptureInterface, options)
                    : gander::TCapture(TestCaptureInterface, record, options);
  }

  template <class TDone>
  bool DeliverUntil(gander::TCapture& capture, TDone done) {
    return DeliverUntilDone(Queued(), capture, FRecord, done);
  }

  size_t SequencesSeen() {
    std::lock_guard lock(FMutex);
    return FSequences.size();
  }

  static void ExpectAccounted(const gander::TStatistics& counts) {
    EXPECT_EQ(counts.Delivered + counts.Discarded, counts.Received - counts.Dropped)
        << "received " << counts.Received << " dropped " << counts.Dropped << " delivered "
        << counts.Delivered << " discarded " << counts.Discarded;
  }

  gander::TCapture::TFrameHandler FRecord;
  std::atomic<uint64_t> FDelivered{0};
  std::mutex FMutex;
  std::vector<long> FSequences;
};

INSTANTIATE_TEST_SUITE_P(Forms, TCaptureNetworkTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Queued" : "Callback"; });

// Finish delivers every frame the driver took, in order, and discards none.
TEST_P(TCaptureNetworkTest, FinishDeliversEveryFrameSentInOrder) {
  constexpr uint32_t Frames = 2000;
  gander::TCapture capture = Open();
  const TFrameSender peer(TestPeerInterface);
  for (uint32_t i = 0; i < Frames; ++i) {
    peer.Send(Numbered(i));
  }
  // Once the driver counted them all (the filter passes only these), none
  // is on its way any more.
  ASSERT_TRUE(DeliverUntil(capture, [&] { return capture.Statistics().Received >= Frames; }));
  capture.Finish();
  ASSERT_TRUE(DeliverUntil(capture, [&] { return capture.Ended(); }));
  EXPECT_EQ(capture.EndReason(), "Capture finished");
  capture.Stop();

  const gander::TStatistics counts = capture.Statistics();
  ExpectAccounted(counts);
  EXPECT_EQ(counts.Discarded, 0u);
  EXPECT_EQ(counts.Delivered, FDelivered.load());
  ASSERT_EQ(FSequences.size(), Frames);
  EXPECT_TRUE(std::is_sorted(FSequences.begin(), FSequences.end()));
  EXPECT_EQ(std::set<long>(FSequences.begin(), FSequences.end()).size(), Frames);
}

// Stopped while frames keep coming: whatever was taken and not delivered is
// counted as discarded.
TEST_P(TCaptureNetworkTest, StopUnderTrafficAccountsForEveryFrame) {
  gander::TCapture capture = Open();
  std::atomic<bool> sending{true};
  std::thread traffic([&] {
    const TFrameSender peer(TestPeerInterface);
    for (uint32_t i = 0; sending.load() && i < 1'000'000; ++i) {
      peer.TrySend(Numbered(i));
    }
  });
  const bool some = DeliverUntil(capture, [&] { return SequencesSeen() >= 1000; });
  capture.Stop();
  sending.store(false);
  traffic.join();
  ASSERT_TRUE(some);
  const gander::TStatistics counts = capture.Statistics();
  ExpectAccounted(counts);
  EXPECT_EQ(counts.Delivered, FDelivered.load());
}

// What a handler saw of one frame from the peer.
struct TSeenFrame {
  std::vector<std::byte> Bytes;
  uint32_t OriginalLength;
  gander::TClock::time_point Time;
  gander::TFrameDirection Direction;
};

TSeenFrame SeenOf(const gander::TFrame& frame) {
  return {
      {frame.Bytes.begin(), frame.Bytes.end()}, frame.OriginalLength, frame.Time, frame.Direction};
}

// Whether a time has a part finer than a microsecond.
bool FinerThanMicroseconds(gander::TClock::time_point time) {
  return time.time_since_epoch().count() % 1000 != 0;
}

// The driver's lending entries out of the table for a scope: the capture
// layer then copies, as over a driver that has none.
class TWithoutLending {
 public:
  TWithoutLending() { PacketExtras = {}; }
  ~TWithoutLending() { PacketExtras = FSaved; }
  TWithoutLending(const TWithoutLending&) = delete;
  TWithoutLending& operator=(const TWithoutLending&) = delete;

 private:
  TPacketExtraEntries FSaved = PacketExtras;
};

// The frames of a capture in both forms, in place (from ring blocks, and
// from the slots of immediate mode) and copied, on the same frames: the
// same bytes, lengths, VLAN tags and times.
TEST_P(TCaptureNetworkTest, FramesInPlaceAreTheFramesCopied) {
  ASSERT_NE(PacketExtras.PacketLendFrames, nullptr) << "the driver lends frames in place";
  const std::vector<TFrameBytes> sent = {
      EthernetFrame(TestCaptureMac, TestPeerMac, 0x0800, PatternBytes(46, 1)),
      // The receiving veth takes the tag out; both paths put it back.
      VlanFrame(TestCaptureMac, TestPeerMac, 0x2005, 0x0800, PatternBytes(60, 4)),
      EthernetFrame(TestCaptureMac, TestPeerMac, 0x88a8,
                    TFrameBytes{0x00, 0x07, 0x08, 0x00, 0x45, 0x00, 0x00, 0x14, 0xaa, 0xbb}, 64),
      EthernetFrame(TestCaptureMac, TestPeerMac, 0x0800, PatternBytes(1500, 6)),
  };
  const auto captureOnce = [&](bool immediate) {
    std::vector<TSeenFrame> seen;
    std::mutex lock;
    const auto record = [&](const gander::TFrame& frame) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(frame.Bytes.data());
      if (frame.Bytes.size() >= 12 &&
          std::equal(TestPeerMac.begin(), TestPeerMac.end(), bytes + 6)) {
        std::lock_guard guard(lock);
        seen.push_back(SeenOf(frame));
      }
    };
    FRecord = record;
    gander::TCaptureOptions options;
    options.Immediate = immediate;
    gander::TCapture capture = Queued() ? gander::TCapture(TestCaptureInterface, options)
                                        : gander::TCapture(TestCaptureInterface, record, options);
    const auto before = gander::TClock::now();
    const TFrameSender peer(TestPeerInterface);
    for (const TFrameBytes& frame : sent) {
      peer.Send(frame);
    }
    EXPECT_TRUE(DeliverUntil(capture, [&] {
      std::lock_guard guard(lock);
      return seen.size() >= sent.size();
    }));
    const auto after = gander::TClock::now();
    capture.Stop();
    ExpectAccounted(capture.Statistics());
    for (const TSeenFrame& frame : seen) {
      EXPECT_GE(frame.Time, before - 1ms);
      EXPECT_LE(frame.Time, after + 1ms);
    }
    return seen;
  };
  const std::vector<TSeenFrame> inPlace = captureOnce(false);
  const std::vector<TSeenFrame> immediate = captureOnce(true);
  std::vector<TSeenFrame> copied;
  {
    TWithoutLending copying;
    copied = captureOnce(false);
  }
  ASSERT_EQ(inPlace.size(), sent.size());
  ASSERT_EQ(immediate.size(), sent.size());
  ASSERT_EQ(copied.size(), sent.size());
  // Frames in place carry the kernel's nanoseconds (that each of four lies
  // on a whole microsecond is a chance of one in 10^12); copied records
  // have microseconds only.
  const auto finer = [](const std::vector<TSeenFrame>& frames) {
    return std::any_of(frames.begin(), frames.end(),
                       [](const TSeenFrame& frame) { return FinerThanMicroseconds(frame.Time); });
  };
  EXPECT_TRUE(finer(inPlace));
  EXPECT_TRUE(finer(immediate));
  EXPECT_FALSE(finer(copied));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    // All came from the peer; a copied record does not say so.
    EXPECT_EQ(inPlace[i].Direction, gander::TFrameDirection::Inbound);
    EXPECT_EQ(immediate[i].Direction, gander::TFrameDirection::Inbound);
    EXPECT_EQ(copied[i].Direction, gander::TFrameDirection::Unknown);
    const auto* bytes = reinterpret_cast<const std::byte*>(sent[i].data());
    EXPECT_EQ(inPlace[i].Bytes, std::vector<std::byte>(bytes, bytes + sent[i].size()));
    EXPECT_EQ(inPlace[i].Bytes, copied[i].Bytes);
    EXPECT_EQ(immediate[i].Bytes, copied[i].Bytes);
    EXPECT_EQ(immediate[i].OriginalLength, copied[i].OriginalLength);
    EXPECT_EQ(inPlace[i].OriginalLength, copied[i].OriginalLength);
    EXPECT_EQ(inPlace[i].OriginalLength, sent[i].size());
  }
}

// How a frame reaches the capture layer: lent in place from ring blocks, from
// the slots of immediate mode, or copied into capture records.
enum class TPath { InPlace, Immediate, Copied };

const char* NameOf(TPath path) {
  switch (path) {
    case TPath::InPlace:
      return "in place";
    case TPath::Immediate:
      return "immediate";
    case TPath::Copied:
      return "copied";
  }
  return "?";
}

class TCaptureOptionsNetworkTest : public TCaptureNetworkTest {
 protected:
  // Opens a capture with options over path, runs send, delivers until the
  // driver counted expected frames, then finishes, so that every frame it
  // took is delivered; returns the frames of the test's type, with the
  // final counts in FCounts.
  std::vector<TSeenFrame> CaptureWith(gander::TCaptureOptions options, TPath path,
                                      const std::function<void()>& send, uint64_t expected) {
    std::vector<TSeenFrame> seen;
    std::mutex lock;
    const auto record = [&](const gander::TFrame& frame) {
      if (SequenceOf(frame) >= 0) {
        std::lock_guard guard(lock);
        seen.push_back(SeenOf(frame));
      }
    };
    FRecord = record;
    options.Immediate = path == TPath::Immediate;
    std::optional<TWithoutLending> copying;
    if (path == TPath::Copied) {
      copying.emplace();
    }
    gander::TCapture capture = Queued() ? gander::TCapture(TestCaptureInterface, options)
                                        : gander::TCapture(TestCaptureInterface, record, options);
    send();
    EXPECT_TRUE(DeliverUntil(capture, [&] { return capture.Statistics().Received >= expected; }));
    capture.Finish();
    EXPECT_TRUE(DeliverUntil(capture, [&] { return capture.Ended(); }));
    capture.Stop();
    FCounts = capture.Statistics();
    ExpectAccounted(FCounts);
    std::lock_guard guard(lock);
    return seen;
  }

  gander::TStatistics FCounts;
};

INSTANTIATE_TEST_SUITE_P(Forms, TCaptureOptionsNetworkTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Queued" : "Callback"; });

// A direction takes the frames that went that way, each saying so, and
// leaves the others out before they are counted: the counts still add up,
// and Received is what was taken.
TEST_P(TCaptureOptionsNetworkTest, ADirectionTakesTheFramesThatWentThatWay) {
  using gander::TCaptureDirection;
  using gander::TFrameDirection;
  constexpr uint32_t Each = 5;
  // Sequences below 100 come from the peer; from 100 on the capture's own
  // adapter sends them.
  const auto send = [] {
    const TFrameSender peer(TestPeerInterface);
    const TFrameSender self(TestCaptureInterface);
    for (uint32_t i = 0; i < Each; ++i) {
      peer.Send(Numbered(i));
      self.Send(Numbered(100 + i, TestPeerMac, TestCaptureMac));
    }
  };
  struct TCase {
    TCaptureDirection Direction;
    bool Incoming;
    bool Outgoing;
  };
  const TCase cases[] = {
      {TCaptureDirection::Both, true, true},
      {TCaptureDirection::In, true, false},
      {TCaptureDirection::Out, false, true},
  };
  for (const TPath path : {TPath::InPlace, TPath::Immediate, TPath::Copied}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(NameOf(path)) + ", direction " +
                   std::to_string(static_cast<int>(c.Direction)));
      const uint64_t expected = (c.Incoming ? Each : 0) + (c.Outgoing ? Each : 0);
      const std::vector<TSeenFrame> seen = CaptureWith(
          {.Filter = "ether proto 0x88b5", .Direction = c.Direction}, path, send, expected);
      EXPECT_EQ(FCounts.Received, expected);
      EXPECT_EQ(FCounts.Delivered, expected);
      ASSERT_EQ(seen.size(), expected);
      for (const TSeenFrame& frame : seen) {
        const gander::TFrame view{frame.Bytes, frame.OriginalLength, frame.Time};
        const bool outgoing = SequenceOf(view) >= 100;
        SCOPED_TRACE(SequenceOf(view));
        EXPECT_TRUE(outgoing ? c.Outgoing : c.Incoming);
        // A copied record has no packet type: its direction is known only
        // where the capture took one direction.
        TFrameDirection direction = outgoing ? TFrameDirection::Outbound : TFrameDirection::Inbound;
        if (path == TPath::Copied && c.Direction == TCaptureDirection::Both) {
          direction = TFrameDirection::Unknown;
        }
        EXPECT_EQ(frame.Direction, direction);
      }
    }
  }
}

// A snapshot length cuts every frame, a tagged one (which the kernel lets
// through whole for the read to judge) included, and keeps its length on
// the wire; a new filter keeps the length.
TEST_P(TCaptureOptionsNetworkTest, ASnapshotLengthCutsEveryFrameAndKeepsItsLength) {
  constexpr uint32_t Snap = 64;
  const std::vector<TFrameBytes> sent = {
      Numbered(1),  // 60 bytes: shorter, kept whole
      EthernetFrame(TestCaptureMac, TestPeerMac, TestType, PatternBytes(Snap - 14, 2)),
      EthernetFrame(TestCaptureMac, TestPeerMac, TestType, PatternBytes(Snap - 13, 3)),
      EthernetFrame(TestCaptureMac, TestPeerMac, TestType, PatternBytes(1500, 4)),
      VlanFrame(TestCaptureMac, TestPeerMac, 0x2005, TestType, PatternBytes(200, 5)),
  };
  const auto send = [&] {
    const TFrameSender peer(TestPeerInterface);
    for (const TFrameBytes& frame : sent) {
      peer.Send(frame);
    }
  };
  // The tagged frame shows its tag, so SequenceOf would not take it: the
  // filter names the peer, which is every frame the test sends.
  struct TCase {
    const char* Name;
    std::string Filter;
  };
  const TCase cases[] = {{"no filter", ""}, {"a filter", "ether src 02:47:4e:44:00:02"}};
  for (const TPath path : {TPath::InPlace, TPath::Immediate, TPath::Copied}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(NameOf(path)) + ", " + c.Name);
      std::vector<TSeenFrame> seen;
      std::mutex lock;
      FRecord = [&](const gander::TFrame& frame) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(frame.Bytes.data());
        if (std::equal(TestPeerMac.begin(), TestPeerMac.end(), bytes + 6)) {
          std::lock_guard guard(lock);
          seen.push_back(SeenOf(frame));
        }
      };
      gander::TCaptureOptions options{.Filter = c.Filter, .SnapLength = Snap};
      options.Immediate = path == TPath::Immediate;
      std::optional<TWithoutLending> copying;
      if (path == TPath::Copied) {
        copying.emplace();
      }
      gander::TCapture capture = Queued()
                                     ? gander::TCapture(TestCaptureInterface, options)
                                     : gander::TCapture(TestCaptureInterface, FRecord, options);
      send();
      const auto seenCount = [&] {
        std::lock_guard guard(lock);
        return seen.size();
      };
      EXPECT_TRUE(DeliverUntil(capture, [&] { return seenCount() >= sent.size(); }));
      // The length stays with a filter set while capturing.
      capture.SetFilter("ether src 02:47:4e:44:00:02");
      send();
      EXPECT_TRUE(DeliverUntil(capture, [&] { return seenCount() >= 2 * sent.size(); }));
      capture.Stop();
      ExpectAccounted(capture.Statistics());
      std::lock_guard guard(lock);
      ASSERT_EQ(seen.size(), 2 * sent.size());
      for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        const TFrameBytes& frame = sent[i % sent.size()];
        const size_t kept = std::min<size_t>(frame.size(), Snap);
        const auto* bytes = reinterpret_cast<const std::byte*>(frame.data());
        EXPECT_EQ(seen[i].Bytes, std::vector<std::byte>(bytes, bytes + kept));
        EXPECT_EQ(seen[i].OriginalLength, frame.size());
      }
    }
  }
}

// Out-of-range lengths are refused before anything opens.
TEST(TCaptureOptionsTest, ASnapshotLengthOutOfRangeIsRefused) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  for (const uint32_t length : {1u, 13u, 262145u}) {
    SCOPED_TRACE(length);
    try {
      gander::TCapture capture(TestCaptureInterface, {.SnapLength = length});
      ADD_FAILURE() << "opened";
    } catch (const gander::TError& error) {
      EXPECT_EQ(error.code(), std::make_error_code(std::errc::invalid_argument));
      EXPECT_NE(std::string(error.what()).find(std::to_string(length)), std::string::npos)
          << error.what();
    }
  }
  gander::TCapture shortest(TestCaptureInterface, {.SnapLength = 14});
  EXPECT_TRUE(shortest.Capturing());
}

// A frame sent through one capture arrives at a capture on the far side.
TEST(TCaptureSendTest, AFrameSentOnOneEndIsCapturedOnTheOther) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  gander::TCapture farSide(TestPeerInterface);
  gander::TCapture nearSide(TestCaptureInterface);
  const TFrameBytes frame =
      EthernetFrame(TestPeerMac, TestCaptureMac, TestType, PatternBytes(46, 7));
  nearSide.Send(std::as_bytes(std::span(frame)));
  bool seen = false;
  ASSERT_TRUE(RepeatUntil([&] { return seen; },
                          [&] {
                            if (farSide.Wait(100ms)) {
                              farSide.Dispatch([&](const gander::TFrame& got) {
                                seen = seen || std::equal(got.Bytes.begin(), got.Bytes.end(),
                                                          std::as_bytes(std::span(frame)).begin(),
                                                          std::as_bytes(std::span(frame)).end());
                              });
                            }
                          }));
}

// The adapter of that name in Adapters(); fails the test when it is missing.
gander::TAdapter AdapterNamed(const std::string& name) {
  for (const gander::TAdapter& adapter : gander::Adapters()) {
    if (adapter.Name == name) {
      return adapter;
    }
  }
  ADD_FAILURE() << name << " not listed";
  return {};
}

gander::TAdapterAddress IPv4(std::array<uint8_t, 4> bytes, uint8_t prefix) {
  gander::TAdapterAddress address{.PrefixLength = prefix};
  std::copy(bytes.begin(), bytes.end(), address.Bytes.begin());
  return address;
}

// IPv6 is off in the test network; a link of a test's own may have it.
bool EnableIPv6(const std::string& name) {
  FILE* file = std::fopen(("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6").c_str(), "w");
  if (file == nullptr) {
    return false;
  }
  const bool written = std::fputs("0", file) >= 0;
  return std::fclose(file) == 0 && written;
}

// Adapters() says what ip(8) set: the MAC, the MTU, and each address with
// its prefix, IPv4 ones first.
TEST(TAdaptersNetworkTest, EachAdapterCarriesItsMacMtuAndAddresses) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  TSpareLink link("gndad0");
  RunIp({"link", "set", link.Name(), "address", "02:47:4e:44:00:a1", "mtu", "1400"});
  RunIp({"address", "add", "192.0.2.1/24", "dev", link.Name()});
  RunIp({"address", "add", "198.51.100.7/30", "dev", link.Name()});
  const bool ipv6 = EnableIPv6(link.Name());
  if (ipv6) {
    RunIp({"address", "add", "2001:db8::5/64", "dev", link.Name(), "nodad"});
  }
  const gander::TAdapter adapter = AdapterNamed(link.Name());
  EXPECT_TRUE(adapter.Ethernet);
  EXPECT_FALSE(adapter.Loopback);
  EXPECT_EQ(adapter.Mac, (std::array<uint8_t, 6>{0x02, 0x47, 0x4e, 0x44, 0x00, 0xa1}));
  EXPECT_EQ(adapter.Mtu, 1400u);
  ASSERT_GE(adapter.Addresses.size(), 2u);
  EXPECT_EQ(adapter.Addresses[0], IPv4({192, 0, 2, 1}, 24));
  EXPECT_EQ(adapter.Addresses[1], IPv4({198, 51, 100, 7}, 30));
  if (!ipv6) {
    std::puts("IPv6 could not be enabled on the test's link: its address is not checked");
    return;
  }
  gander::TAdapterAddress expected{.Family = gander::TAdapterAddress::TFamily::IPv6,
                                   .Bytes = {0x20, 0x01, 0x0d, 0xb8},
                                   .PrefixLength = 64};
  expected.Bytes[15] = 5;
  EXPECT_NE(std::ranges::find(adapter.Addresses, expected), adapter.Addresses.end());
  EXPECT_TRUE(std::ranges::all_of(adapter.Addresses.begin() + 2, adapter.Addresses.end(),
                                  [](const gander::TAdapterAddress& address) {
                                    return address.Family == gander::TAdapterAddress::TFamily::IPv6;
                                  }));
}

// Loopback has no MAC address; the capture side of the test network has
// the one it was made with and no IP address at all.
TEST(TAdaptersNetworkTest, LoopbackAndAnAdapterWithoutAddresses) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  const gander::TAdapter lo = AdapterNamed("lo");
  EXPECT_TRUE(lo.Loopback);
  EXPECT_EQ(lo.Mac, (std::array<uint8_t, 6>{}));
  EXPECT_EQ(lo.Mtu, 65536u);
  EXPECT_NE(std::ranges::find(lo.Addresses, IPv4({127, 0, 0, 1}, 8)), lo.Addresses.end());
  const gander::TAdapter veth = AdapterNamed(TestCaptureInterface);
  EXPECT_EQ(veth.Mac, TestCaptureMac);
  EXPECT_EQ(veth.Mtu, 1500u);
  EXPECT_TRUE(veth.Addresses.empty());
}

// "any", and an adapter of another medium, are refused with what Gander
// captures, not as an unknown name.
TEST(TCaptureOptionsTest, WhatIsNoEthernetAdapterIsRefusedWithTheReason) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  std::vector<std::string> names = {"any"};
  if (AddTunInterface("gndtun3")) {
    names.push_back("gndtun3");
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    try {
      gander::TCapture capture(name);
      ADD_FAILURE() << "opened";
    } catch (const gander::TError& error) {
      EXPECT_EQ(error.code(), gander::Errc::NotEthernet);
      EXPECT_NE(std::string(error.what()).find("Gander captures Ethernet adapters, one at a time"),
                std::string::npos)
          << error.what();
      EXPECT_NE(std::string(error.what()).find("\"" + name + "\""), std::string::npos)
          << error.what();
    }
  }
}

}  // namespace

namespace {

// A capture spread over rings, in both forms: each frame of many flows is
// delivered once, a flow's frames in order, the callback runs on the rings'
// threads, and the counts, summed over the rings, add up at Finish and at
// Stop.
class TCaptureRingsTest : public testing::TestWithParam<std::tuple<bool, uint32_t>> {
 protected:
  static constexpr uint32_t Flows = 32;
  static constexpr uint32_t PerFlow = 100;

  void SetUp() override { GANDER_SKIP_WITHOUT_TEST_NETWORK(); }

  bool Queued() const { return std::get<bool>(GetParam()); }

  gander::TCapture Open() {
    FRecord = [this](const gander::TFrame& frame) {
      uint32_t flow = 0;
      uint32_t number = 0;
      std::memcpy(&flow, frame.Bytes.data() + UdpFlowPayload, sizeof flow);
      std::memcpy(&number, frame.Bytes.data() + UdpFlowPayload + 4, sizeof number);
      std::lock_guard lock(FMutex);
      FByFlow[flow].push_back(number);
      FThreads.insert(std::this_thread::get_id());
      ++FDelivered;
    };
    gander::TCaptureOptions options;
    options.Filter = "udp dst port " + std::to_string(UdpFlowPort);
    options.Rings = std::get<uint32_t>(GetParam());
    return Queued() ? gander::TCapture(TestCaptureInterface, options)
                    : gander::TCapture(TestCaptureInterface, FRecord, options);
  }

  template <class TDone>
  bool DeliverUntil(gander::TCapture& capture, TDone done) {
    return DeliverUntilDone(Queued(), capture, FRecord, done);
  }

  static void SendFlows(uint32_t perFlow) {
    const TFrameSender peer(TestPeerInterface);
    for (uint32_t number = 0; number < perFlow; ++number) {
      for (uint32_t flow = 0; flow < Flows; ++flow) {
        peer.Send(UdpFlowFrame(flow, number));
      }
    }
  }

  gander::TCapture::TFrameHandler FRecord;
  std::mutex FMutex;
  std::map<uint32_t, std::vector<uint32_t>> FByFlow;
  std::set<std::thread::id> FThreads;
  uint64_t FDelivered = 0;
};

TEST_P(TCaptureRingsTest, FinishDeliversEveryFrameOnceEachFlowInOrder) {
  gander::TCapture capture = Open();
  SendFlows(PerFlow);
  const uint64_t sent = uint64_t{Flows} * PerFlow;
  ASSERT_TRUE(DeliverUntil(capture, [&] { return capture.Statistics().Received >= sent; }));
  capture.Finish();
  ASSERT_TRUE(DeliverUntil(capture, [&] { return capture.Ended(); }));
  EXPECT_EQ(capture.EndReason(), "Capture finished");
  capture.Stop();

  const gander::TStatistics counts = capture.Statistics();
  EXPECT_EQ(counts.Received, sent);
  EXPECT_EQ(counts.Delivered, sent);
  EXPECT_EQ(counts.Discarded, 0u);
  std::lock_guard lock(FMutex);
  EXPECT_EQ(FDelivered, sent);
  ASSERT_EQ(FByFlow.size(), Flows);
  for (const auto& [flow, numbers] : FByFlow) {
    std::vector<uint32_t> expected(PerFlow);
    std::iota(expected.begin(), expected.end(), 0u);
    EXPECT_EQ(numbers, expected) << "flow " << flow;
  }
  if (!Queued()) {
    // 32 flows over the rings: all on one ring would be no spread at all.
    EXPECT_GE(FThreads.size(), 2u) << "the handler ran on one thread only";
  }
}

TEST_P(TCaptureRingsTest, StopUnderTrafficAccountsForEveryFrame) {
  gander::TCapture capture = Open();
  std::atomic<bool> sending{true};
  std::thread traffic([&] {
    while (sending.load()) {
      SendFlows(10);
    }
  });
  const bool some = DeliverUntil(capture, [&] {
    std::lock_guard lock(FMutex);
    return FDelivered >= 2000;
  });
  capture.Stop();
  sending.store(false);
  traffic.join();
  ASSERT_TRUE(some);
  const gander::TStatistics counts = capture.Statistics();
  EXPECT_EQ(counts.Delivered + counts.Discarded, counts.Received - counts.Dropped);
  std::lock_guard lock(FMutex);
  EXPECT_EQ(counts.Delivered, FDelivered);
}

INSTANTIATE_TEST_SUITE_P(FormsAndRings, TCaptureRingsTest,
                         testing::Combine(testing::Bool(), testing::Values(2u, 4u)),
                         [](const auto& info) {
                           return std::string(std::get<bool>(info.param) ? "Queued" : "Callback") +
                                  std::to_string(std::get<uint32_t>(info.param)) + "Rings";
                         });

TEST(TCaptureRingsOptionsTest, ARingCountOutOfRangeIsRefused) {
  GANDER_SKIP_WITHOUT_TEST_NETWORK();
  for (const uint32_t rings : {0u, 65u}) {
    try {
      gander::TCapture capture(TestCaptureInterface, {.Rings = rings});
      ADD_FAILURE() << rings << " rings opened";
    } catch (const gander::TError& error) {
      EXPECT_EQ(error.code(), std::errc::invalid_argument) << rings << " rings: " << error.what();
    }
  }
}

}  // namespace

}  // namespace gander
