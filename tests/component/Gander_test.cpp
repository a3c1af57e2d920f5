// The component against the scripted driver: adapter selection, the capture
// life cycle in both delivery modes, and the cases a real kernel cannot be
// made to produce (refused opens, handler errors, runt frames).
#include "component/Gander.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "component/CaptureSession.h"
#include "platform/MainThread.h"
#include "tests/support/FakeDriver.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/Serving.h"

namespace gander {

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using TBytes = std::vector<uint8_t>;

// A frame whose addresses carry a sequence number, so order shows.
TBytes Frame(uint8_t sequence, uint16_t etherType, size_t length = 60) {
  TBytes frame(length, 0xEE);
  const uint8_t destination[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, sequence};
  const uint8_t source[6] = {0x02, 0x00, 0x00, 0x00, 0x00, sequence};
  if (length >= 14) {
    std::memcpy(frame.data(), destination, 6);
    std::memcpy(frame.data() + 6, source, 6);
    frame[12] = etherType >> 8;
    frame[13] = etherType & 0xFF;
  }
  return frame;
}

// What one OnCapture call saw.
struct TSeen {
  std::string Source;
  std::string Destination;
  uint16_t EtherType;
  std::thread::id Thread;
};

class TGanderTest : public ::testing::Test {
 protected:
  TGanderTest() { FDriver.AdapterNames = u"eth0\0eth1\0lo\0\0"s; }

  void TearDown() override {
    FGander.reset();
    // An abandoned capture thread frees itself through a hand-off.
    ServeUntil([this] { return FDriver.Calls().LiveAdapters == 0; });
    const TFakeCalls calls = FDriver.Calls();
    EXPECT_EQ(calls.LiveAdapters, 0);
    EXPECT_EQ(calls.LivePackets, 0);
    EXPECT_EQ(calls.ForeignHandles, 0);
    EXPECT_EQ(FMemory.Live(), 0);
    EXPECT_EQ(FMemory.BadReleases(), 0);
  }

  TGander& MakeGander(bool threadSafe = true) {
    FGander = std::make_unique<TGander>(nullptr);
    FGander->SetThreadSafe(threadSafe);
    FGander->SetAdapterIndex(0);
    return *FGander;
  }

  // Records every frame the handler sees; the handler may add its own step.
  void Record(TGander& gander, std::function<void(TCustomGander*)> after = nullptr) {
    gander.SetOnCapture(
        [this, after](TCustomGander* sender, PETHERNET_HDR header, const char* data) {
          EXPECT_EQ(data, reinterpret_cast<const char*>(header) + 14);
          {
            std::lock_guard lock(FSeenMutex);
            FSeen.push_back({MacAddrToStr(header->SrcAddr), MacAddrToStr(header->DestAddr),
                             ntohs(header->EtherType), std::this_thread::get_id()});
          }
          FSeenCount.fetch_add(1);
          if (after) {
            after(sender);
          }
        });
  }

  bool ServeUntilSeen(int frames) {
    return ServeUntil([&] { return FSeenCount.load() >= frames; });
  }

  TFakeDriver FDriver;
  TFakeMemory FMemory;
  std::unique_ptr<TGander> FGander;
  std::mutex FSeenMutex;
  std::vector<TSeen> FSeen;
  std::atomic<int> FSeenCount{0};
};

// --- The adapter list -----------------------------------------------------

struct TSelection {
  const char* Name;
  std::function<void(TGander&)> Select;
  int Index;
  std::string AdapterName;
};

void PrintTo(const TSelection& c, std::ostream* os) {
  *os << c.Name;
}

class TGanderSelectionTest : public TGanderTest,
                             public ::testing::WithParamInterface<TSelection> {};

TEST_P(TGanderSelectionTest, SelectsByIndexOrName) {
  TGander gander(nullptr);
  gander.SetAdapterIndex(1);
  GetParam().Select(gander);
  EXPECT_EQ(gander.AdapterIndex(), GetParam().Index);
  EXPECT_EQ(gander.AdapterName(), GetParam().AdapterName);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TGanderSelectionTest,
    ::testing::Values(
        TSelection{"IndexInRange", [](TGander& g) { g.SetAdapterIndex(2); }, 2, "lo"},
        TSelection{"IndexZero", [](TGander& g) { g.SetAdapterIndex(0); }, 0, "eth0"},
        TSelection{"IndexPastTheEnd", [](TGander& g) { g.SetAdapterIndex(5); }, -1, ""},
        TSelection{"IndexAtCount", [](TGander& g) { g.SetAdapterIndex(3); }, -1, ""},
        TSelection{"NegativeIndex", [](TGander& g) { g.SetAdapterIndex(-7); }, -1, ""},
        TSelection{"ListedName", [](TGander& g) { g.SetAdapterName("lo"); }, 2, "lo"},
        TSelection{"UnlistedName", [](TGander& g) { g.SetAdapterName("wlan0"); }, -1, ""},
        TSelection{"NameIsCaseSensitive", [](TGander& g) { g.SetAdapterName("ETH0"); }, -1, ""},
        TSelection{"EmptyName", [](TGander& g) { g.SetAdapterName(""); }, -1, ""}),
    [](const auto& info) { return info.param.Name; });

TEST_F(TGanderTest, ListsTheDriversAdaptersInOrder) {
  TGander gander(nullptr);
  ASSERT_EQ(gander.Adapters().Count(), 3);
  EXPECT_EQ(gander.Adapters().Strings(0), "eth0");
  EXPECT_EQ(gander.Adapters().Strings(2), "lo");
  EXPECT_EQ(gander.AdapterIndex(), -1);
  EXPECT_EQ(gander.AdapterName(), "");
  EXPECT_TRUE(gander.ThreadSafe());
  EXPECT_FALSE(gander.Active());
}

TEST_F(TGanderTest, ANameListedTwiceSelectsTheFirst) {
  FDriver.AdapterNames = u"a\0b\0a\0\0"s;
  TGander gander(nullptr);
  gander.SetAdapterName("a");
  EXPECT_EQ(gander.AdapterIndex(), 0);
}

TEST_F(TGanderTest, NoAdaptersFailsOutsideDesignMode) {
  FDriver.AdapterNames = u"\0\0"s;
  try {
    TGander gander(nullptr);
    FAIL() << "constructed without adapters";
  } catch (const EGanderError& error) {
    EXPECT_STREQ(error.what(), "No Adpaters");
  }
  TComponent designer(nullptr);
  designer.SetDesigning(true);
  auto* gander = new TGander(&designer);  // owned: the designer frees it
  EXPECT_EQ(gander->Adapters().Count(), 0);
}

// The driver's list changes under a component that selected eth1 (or,
// with an empty Selected, nothing): the selection follows the name.
struct TRefresh {
  const char* Name;
  std::u16string NewList;
  std::string Selected;
  std::vector<std::string> Listed;
  int Index;
};

void PrintTo(const TRefresh& c, std::ostream* os) {
  *os << c.Name;
}

class TGanderRefreshTest : public TGanderTest, public ::testing::WithParamInterface<TRefresh> {};

TEST_P(TGanderRefreshTest, ReadsTheListAgainAndTheSelectionFollowsItsName) {
  const TRefresh& c = GetParam();
  TGander gander(nullptr);
  gander.SetAdapterName(c.Selected);
  FDriver.AdapterNames = c.NewList;
  gander.RefreshAdapters();
  std::vector<std::string> listed;
  for (int i = 0; i < gander.Adapters().Count(); ++i) {
    listed.push_back(gander.Adapters().Strings(i));
  }
  EXPECT_EQ(listed, c.Listed);
  EXPECT_EQ(gander.AdapterIndex(), c.Index);
  EXPECT_EQ(gander.AdapterName(), c.Index >= 0 ? c.Selected : "");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TGanderRefreshTest,
    ::testing::Values(
        TRefresh{"Unchanged", u"eth0\0eth1\0lo\0\0"s, "eth1", {"eth0", "eth1", "lo"}, 1},
        TRefresh{
            "AddedBefore", u"eth9\0eth0\0eth1\0lo\0\0"s, "eth1", {"eth9", "eth0", "eth1", "lo"}, 2},
        TRefresh{"RemovedBefore", u"eth1\0lo\0\0"s, "eth1", {"eth1", "lo"}, 0},
        TRefresh{"Reordered", u"lo\0eth0\0eth1\0\0"s, "eth1", {"lo", "eth0", "eth1"}, 2},
        TRefresh{"SelectedRemoved", u"eth0\0lo\0\0"s, "eth1", {"eth0", "lo"}, -1},
        // Its place now holds another adapter, which must not be selected.
        TRefresh{"SelectedReplaced", u"eth0\0eth2\0lo\0\0"s, "eth1", {"eth0", "eth2", "lo"}, -1},
        TRefresh{"NothingSelected", u"eth0\0eth1\0\0"s, "", {"eth0", "eth1"}, -1}),
    [](const auto& info) { return info.param.Name; });

TEST_F(TGanderTest, RefreshToAnEmptyListFailsAndKeepsListAndSelection) {
  TGander gander(nullptr);
  gander.SetAdapterName("lo");
  const TStringList& adapters = gander.Adapters();
  FDriver.AdapterNames = u"\0\0"s;
  try {
    gander.RefreshAdapters();
    FAIL() << "refreshed to no adapters";
  } catch (const EGanderError& error) {
    EXPECT_STREQ(error.what(), "No Adpaters");
  }
  EXPECT_EQ(&adapters, &gander.Adapters());
  EXPECT_EQ(adapters.Count(), 3);
  EXPECT_EQ(gander.AdapterIndex(), 2);
  EXPECT_EQ(gander.AdapterName(), "lo");
}

TEST(TGanderDriverTest, AMissingDriverLibraryIsNamedWithTheLoadersReason) {
  ASSERT_FALSE(LoadPacketDriver("libPacketMissingForTest.so"));
  std::string message;
  try {
    TGander gander(nullptr);
  } catch (const EGanderError& error) {
    message = error.what();
  }
  LoadPacketDriver();
  EXPECT_NE(message.find("packet driver library"), std::string::npos) << message;
  EXPECT_NE(message.find("libPacketMissingForTest.so"), std::string::npos) << message;
  EXPECT_EQ(message.find("No Adpaters"), std::string::npos) << message;
}

TEST(MacAddrToStrTest, FormatsSixBytes) {
  struct TCase {
    uint8_t Bytes[6];
    const char* Text;
  };
  const TCase cases[] = {
      {{0, 0, 0, 0, 0, 0}, "000000-000000"},
      {{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}, "0A1B2C-3D4E5F"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "FFFFFF-FFFFFF"},
      {{0xab, 0xcd, 0xef, 0x01, 0x10, 0x9a}, "ABCDEF-01109A"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(MacAddrToStr(c.Bytes), c.Text);
  }
}

// --- Open and Close -------------------------------------------------------

TEST_F(TGanderTest, OpenTwiceCapturesOnce) {
  TGander& gander = MakeGander();
  gander.Open();
  gander.Open();
  EXPECT_TRUE(gander.Active());
  EXPECT_EQ(FDriver.Calls().Count("PacketOpenAdapter"), 1);
  const TFakeCalls calls = FDriver.Calls();
  EXPECT_EQ(calls.OpenedNames, std::vector<std::string>{"eth0"});
  EXPECT_EQ(calls.HwFilter, 0x20u);
  EXPECT_EQ(calls.ReadTimeout, 100);
  gander.Close();
  EXPECT_FALSE(gander.Active());
  EXPECT_EQ(FDriver.Calls().LiveAdapters, 0);
}

TEST_F(TGanderTest, CloseWhenIdleDoesNothing) {
  TGander& gander = MakeGander();
  EXPECT_NO_THROW(gander.Close());
  EXPECT_EQ(FDriver.Calls().Count("PacketOpenAdapter"), 0);
}

TEST_F(TGanderTest, OpenWithoutAdapterPassesTheEmptyNameAndStaysIdleOnRefusal) {
  FDriver.FailOpen = true;
  TGander gander(nullptr);
  gander.Open();
  EXPECT_FALSE(gander.Active());
  EXPECT_EQ(FDriver.Calls().OpenedNames, std::vector<std::string>{""});
  EXPECT_EQ(gander.LastError().rfind("Cannot Open Adapter \"\"", 0), 0u) << gander.LastError();
  EXPECT_NO_THROW(gander.Close());

  FDriver.FailOpen = false;
  gander.SetAdapterIndex(1);
  gander.Open();
  EXPECT_TRUE(gander.Active());
  EXPECT_EQ(gander.LastError(), "");
  gander.Close();
}

// The error number behind a refused open, which callers tell a permission
// failure by; a later successful open clears it.
struct TOpenRefusal {
  const char* Name;
  int Errno;
  bool PermissionFailure;
};

void PrintTo(const TOpenRefusal& refusal, std::ostream* os) {
  *os << refusal.Name;
}

class TGanderRefusalTest : public TGanderTest,
                           public ::testing::WithParamInterface<TOpenRefusal> {};

TEST_P(TGanderRefusalTest, LastErrorCodeIsTheDriversErrnoAndSaysWhetherPermissionWasWanting) {
  const TOpenRefusal refusal = GetParam();
  TGander& gander = MakeGander();
  FDriver.FailOpen = true;
  FDriver.OpenErrno = refusal.Errno;
  gander.Open();
  ASSERT_FALSE(gander.Active());
  EXPECT_EQ(gander.LastErrorCode(), refusal.Errno) << gander.LastError();
  EXPECT_EQ(IsPermissionFailure(gander.LastErrorCode()), refusal.PermissionFailure);

  FDriver.FailOpen = false;
  gander.Open();
  ASSERT_TRUE(gander.Active());
  EXPECT_EQ(gander.LastErrorCode(), 0);
  EXPECT_FALSE(IsPermissionFailure(gander.LastErrorCode()));
  gander.Close();
}

INSTANTIATE_TEST_SUITE_P(Errnos, TGanderRefusalTest,
                         ::testing::Values(TOpenRefusal{"EPERM", EPERM, true},
                                           TOpenRefusal{"EACCES", EACCES, true},
                                           TOpenRefusal{"ENODEV", ENODEV, false},
                                           TOpenRefusal{"None", 0, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TGanderTest, SettingTheHandlerWhileCapturingIsRefused) {
  TGander& gander = MakeGander();
  gander.Open();
  EXPECT_THROW(gander.SetOnCapture(nullptr), EGanderError);
  gander.Close();
  EXPECT_NO_THROW(gander.SetOnCapture(nullptr));
}

// --- Delivery, in both modes ------------------------------------------------

class TGanderModeTest : public TGanderTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool ThreadSafeMode() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, TGanderModeTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ThreadSafe" : "Direct"; });

TEST_P(TGanderModeTest, DeliversEachFrameOnceInOrderOnTheRightThread) {
  TGander& gander = MakeGander(ThreadSafeMode());
  Record(gander);
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800), Frame(2, 0x0806), Frame(3, 0x86DD, 1514)}));
  FDriver.PushRecords(RecordsOf({Frame(4, 0x8100, 64)}));
  ASSERT_TRUE(ServeUntilSeen(4));
  gander.Close();

  ASSERT_EQ(FSeen.size(), 4u);
  const uint16_t types[] = {0x0800, 0x0806, 0x86DD, 0x8100};
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(FSeen[i].Source, "020000-00000" + n);
    EXPECT_EQ(FSeen[i].Destination, "0A1B2C-3D4E0" + n);
    EXPECT_EQ(FSeen[i].EtherType, types[i]);
    EXPECT_EQ(FSeen[i].Thread == std::this_thread::get_id(), ThreadSafeMode());
  }
}

// One receive of the smallest frames holds more than the UI thread is
// handed at once (thread-safe mode hands over in parts).
TEST_P(TGanderModeTest, AReceiveOfThousandsOfFramesArrivesWholeAndInOrder) {
  TGander& gander = MakeGander(ThreadSafeMode());
  std::vector<int> sequence;
  gander.SetOnCapture([&](TCustomGander*, PETHERNET_HDR header, const char*) {
    sequence.push_back(header->DestAddr[5] | header->SrcAddr[5] << 8);
  });
  gander.Open();
  constexpr int Frames = 7000;  // 7000 records of 32 bytes fill most of a receive
  std::vector<TBytes> frames;
  for (int i = 0; i < Frames; ++i) {
    TBytes frame = Frame(static_cast<uint8_t>(i), 0x0800, 14);
    frame[11] = static_cast<uint8_t>(i >> 8);
    frames.push_back(frame);
  }
  FDriver.PushRecords(RecordsOf(frames));
  const int receives = FDriver.Calls().Count("PacketReceivePacket");
  // Raw mode fills the vector on the capture thread, so it is read only
  // after Close; the next receive after the pushed one shows the walk ended.
  // Thread-safe mode fills it here, in parts, while the capture thread may
  // receive again before the last part is handed over.
  ASSERT_TRUE(ServeUntil([&] {
    return ThreadSafeMode() ? sequence.size() == static_cast<size_t>(Frames)
                            : FDriver.Calls().Count("PacketReceivePacket") > receives + 1;
  }));
  gander.Close();
  ASSERT_EQ(sequence.size(), static_cast<size_t>(Frames));
  for (int i = 0; i < Frames; ++i) {
    ASSERT_EQ(sequence[i], i);
  }
}

TEST_P(TGanderModeTest, ARuntFrameIsNotHandedOut) {
  TGander& gander = MakeGander(ThreadSafeMode());
  Record(gander);
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800, 13), Frame(2, 0x0800, 0), Frame(3, 0x0806, 14)}));
  ASSERT_TRUE(ServeUntilSeen(1));
  gander.Close();
  ASSERT_EQ(FSeen.size(), 1u);
  EXPECT_EQ(FSeen[0].EtherType, 0x0806);
}

// --- The record event -------------------------------------------------------

// One record as the driver writes it, with its own time and wire length,
// appended to records at the next 4-byte boundary.
void AppendRecord(TBytes& records, uint32_t seconds, uint32_t microseconds, const TBytes& frame,
                  uint32_t wireLength) {
  records.resize(WordAlign(static_cast<uint32_t>(records.size())), 0);
  bpf_hdr header{};
  header.bh_tstamp = {seconds, microseconds};
  header.bh_caplen = static_cast<uint32_t>(frame.size());
  header.bh_datalen = wireLength;
  header.bh_hdrlen = BPF_HDR_LEN;
  const size_t at = records.size();
  records.resize(at + BPF_HDR_LEN);
  std::memcpy(records.data() + at, &header, BPF_HDR_LEN);
  records.insert(records.end(), frame.begin(), frame.end());
}

// What one OnCaptureRecord call saw, or (Header unset) one OnCapture call.
struct TRecordSeen {
  std::optional<TCaptureRecordHeader> Header;
  TBytes Frame;
  uint8_t Sequence;
};

class TGanderRecordTest : public TGanderModeTest {
 protected:
  // Both handlers, or OnCaptureRecord alone; after runs after OnCapture.
  void Watch(TGander& gander, bool withOnCapture, std::function<void(TCustomGander*)> after = {}) {
    if (withOnCapture) {
      gander.SetOnCapture([this, after](TCustomGander* sender, PETHERNET_HDR header, const char*) {
        Add({std::nullopt, {}, header->SrcAddr[5]});
        if (after) {
          after(sender);
        }
      });
    }
    gander.SetOnCaptureRecord(
        [this](TCustomGander*, const TCaptureRecordHeader& header, const uint8_t* frame) {
          Add({header, TBytes(frame, frame + header.CapturedLength), frame[11]});
          FRecords.fetch_add(1);
        });
  }

  void Add(TRecordSeen seen) {
    std::lock_guard lock(FSeenMutex);
    FEvents.push_back(std::move(seen));
  }

  std::vector<TRecordSeen> FEvents;
  std::atomic<int> FRecords{0};
};

INSTANTIATE_TEST_SUITE_P(Modes, TGanderRecordTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ThreadSafe" : "Direct"; });

TEST_P(TGanderRecordTest, CarriesEachRecordsTimeLengthsAndWholeFrameRightAfterOnCapture) {
  struct TSent {
    uint32_t Seconds, Microseconds, WireLength;
    TBytes Frame;
  };
  const TSent sent[] = {
      {1700000000, 0, 60, Frame(1, 0x0800)},
      {1700000000, 999999, 1514, Frame(2, 0x86DD, 1514)},
      // A frame the driver cut: fewer bytes than the wire had.
      {1700000001, 5, 9000, Frame(3, 0x0800, 100)},
      // The smallest frame handed out: its Ethernet header alone.
      {4000000000u, 1, 14, Frame(4, 0x0806, 14)},
      // A record claiming fewer wire bytes than it holds.
      {1700000002, 7, 20, Frame(5, 0x0800, 64)},
  };
  for (const bool withOnCapture : {true, false}) {
    SCOPED_TRACE(withOnCapture ? "with OnCapture" : "alone");
    FEvents.clear();
    FRecords.store(0);
    TGander& gander = MakeGander(ThreadSafeMode());
    Watch(gander, withOnCapture);
    gander.Open();
    TBytes records;
    for (const TSent& s : sent) {
      TBytes frame = s.Frame;
      frame[11] = frame[5];  // the record handler's sequence number
      AppendRecord(records, s.Seconds, s.Microseconds, frame, s.WireLength);
    }
    FDriver.PushRecords(records);
    ASSERT_TRUE(ServeUntil([&] { return FRecords.load() >= 5; }));
    gander.Close();

    std::lock_guard lock(FSeenMutex);
    ASSERT_EQ(FEvents.size(), withOnCapture ? 10u : 5u);
    size_t event = 0;
    for (const TSent& s : sent) {
      if (withOnCapture) {
        EXPECT_FALSE(FEvents[event].Header.has_value()) << "OnCapture comes first";
        EXPECT_EQ(FEvents[event].Sequence, s.Frame[5]);
        ++event;
      }
      const TRecordSeen& seen = FEvents[event++];
      ASSERT_TRUE(seen.Header.has_value());
      EXPECT_EQ(seen.Sequence, s.Frame[5]);
      EXPECT_EQ(seen.Header->Seconds, s.Seconds);
      EXPECT_EQ(seen.Header->Microseconds, s.Microseconds);
      EXPECT_EQ(seen.Header->CapturedLength, s.Frame.size());
      EXPECT_EQ(seen.Header->OriginalLength, std::max<size_t>(s.WireLength, s.Frame.size()));
      TBytes expected = s.Frame;
      expected[11] = expected[5];
      EXPECT_EQ(seen.Frame, expected);
    }
  }
}

TEST_P(TGanderRecordTest, RuntFramesAreNotHandedOut) {
  TGander& gander = MakeGander(ThreadSafeMode());
  Watch(gander, false);
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800, 13), Frame(2, 0x0800, 0), Frame(3, 0x0806, 14)}));
  ASSERT_TRUE(ServeUntil([&] { return FRecords.load() >= 1; }));
  gander.Close();
  std::lock_guard lock(FSeenMutex);
  ASSERT_EQ(FEvents.size(), 1u);
  EXPECT_EQ(FEvents[0].Header->CapturedLength, 14u);
}

// OnCapture closed the component: its frame's OnCaptureRecord would run
// on a capture that has ended.
TEST_P(TGanderRecordTest, CloseInOnCaptureSkipsThatFramesRecordEvent) {
  TGander& gander = MakeGander(ThreadSafeMode());
  Watch(gander, true, [](TCustomGander* sender) { sender->Close(); });
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800), Frame(2, 0x0800)}));
  ASSERT_TRUE(ServeUntil([&] { return FDriver.Calls().LiveAdapters == 0; }));
  std::lock_guard lock(FSeenMutex);
  ASSERT_EQ(FEvents.size(), 1u);
  EXPECT_FALSE(FEvents[0].Header.has_value());
}

TEST_F(TGanderTest, SettingTheRecordHandlerWhileCapturingIsRefused) {
  TGander& gander = MakeGander();
  gander.Open();
  EXPECT_THROW(gander.SetOnCaptureRecord(nullptr), EGanderError);
  gander.Close();
  EXPECT_NO_THROW(gander.SetOnCaptureRecord(nullptr));
}

TEST_P(TGanderModeTest, FramesWithoutAHandlerAreDropped) {
  TGander& gander = MakeGander(ThreadSafeMode());
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800), Frame(2, 0x0800)}));
  const int receives = FDriver.Calls().Count("PacketReceivePacket");
  // The next receive after the pushed one shows that the walk went past it.
  ASSERT_TRUE(
      ServeUntil([&] { return FDriver.Calls().Count("PacketReceivePacket") > receives + 1; }));
  gander.Close();
  EXPECT_FALSE(gander.Active());
}

TEST_P(TGanderModeTest, AHandlerErrorEndsCaptureAndOpenWorksAgain) {
  TGander& gander = MakeGander(ThreadSafeMode());
  Record(gander, [](TCustomGander*) { throw std::runtime_error("handler failed"); });
  int ends = 0;
  gander.SetOnCaptureEnd([&](TCustomGander*) { ++ends; });
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800), Frame(2, 0x0800)}));
  ASSERT_TRUE(ServeUntil([&] { return !gander.Active() && ends == 1; }));
  EXPECT_EQ(FSeenCount.load(), 1);
  EXPECT_EQ(gander.LastError(), "");
  // The pcap object went with the thread's end: promiscuous mode is over.
  ASSERT_TRUE(ServeUntil([&] { return FDriver.Calls().LiveAdapters == 0; }));

  Record(gander);
  gander.Open();
  EXPECT_TRUE(gander.Active());
  FDriver.PushRecords(RecordsOf({Frame(3, 0x0806)}));
  ASSERT_TRUE(ServeUntilSeen(2));
  gander.Close();
  EXPECT_EQ(FSeen.back().EtherType, 0x0806);
  EXPECT_EQ(FDriver.Calls().Count("PacketOpenAdapter"), 2);
}

// The driver's counts are read once capture is over, before the adapter goes.
TEST_P(TGanderModeTest, StatisticsAreTheLastCapturesDriverCounts) {
  TGander& gander = MakeGander(ThreadSafeMode());
  Record(gander);
  EXPECT_EQ(gander.Statistics().Received, 0u);
  FDriver.Stats = {7, 2};
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800)}));
  ASSERT_TRUE(ServeUntilSeen(1));
  EXPECT_EQ(FDriver.Calls().Count("PacketGetStats"), 0);
  gander.Close();
  EXPECT_EQ(gander.Statistics().Received, 7u);
  EXPECT_EQ(gander.Statistics().Dropped, 2u);

  const std::vector<std::string> entries = FDriver.Calls().Entries;
  const auto stats = std::find(entries.begin(), entries.end(), "PacketGetStats");
  ASSERT_NE(stats, entries.end());
  EXPECT_EQ(std::find(stats, entries.end(), "PacketReceivePacket"), entries.end());
  EXPECT_NE(std::find(stats, entries.end(), "PacketCloseAdapter"), entries.end());

  // A capture whose counts cannot be read does not show the previous ones.
  FDriver.FailGetStats = true;
  gander.Open();
  EXPECT_EQ(gander.Statistics().Received, 0u);
  gander.Close();
  EXPECT_EQ(gander.Statistics().Received, 0u);
  EXPECT_EQ(gander.Statistics().Dropped, 0u);
}

// While capture runs each call asks the driver, so a window can show live
// counts; the ones taken at close stay once the adapter is gone.
TEST_P(TGanderModeTest, StatisticsAreLiveWhileCapturingAndKeptAfterClose) {
  TGander& gander = MakeGander(ThreadSafeMode());
  Record(gander);
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800)}));
  ASSERT_TRUE(ServeUntilSeen(1));
  for (bpf_stat counts : {bpf_stat{3, 0}, bpf_stat{10, 4}}) {
    FDriver.Stats = counts;
    EXPECT_EQ(gander.Statistics().Received, counts.bs_recv);
    EXPECT_EQ(gander.Statistics().Dropped, counts.bs_drop);
  }
  gander.Close();
  FDriver.Stats = {99, 99};
  EXPECT_EQ(gander.Statistics().Received, 10u);
  EXPECT_EQ(gander.Statistics().Dropped, 4u);
}

TEST_P(TGanderModeTest, StatisticsSurviveACaptureEndedByAHandlerError) {
  TGander& gander = MakeGander(ThreadSafeMode());
  Record(gander, [](TCustomGander*) { throw std::runtime_error("handler failed"); });
  FDriver.Stats = {5, 1};
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800)}));
  ASSERT_TRUE(ServeUntil([&] { return FDriver.Calls().LiveAdapters == 0; }));
  EXPECT_EQ(gander.Statistics().Received, 5u);
  EXPECT_EQ(gander.Statistics().Dropped, 1u);
  EXPECT_EQ(FDriver.Calls().Count("PacketGetStats"), 1);
}

// Every frame the driver kept is accounted for once capture has stopped:
// handed to the handler, or discarded and counted.
struct TAccounting {
  const char* Name;
  std::vector<TBytes> Frames;  // pushed in one receive
  bpf_stat Driver;             // what the driver counts by Close
  int HandledBeforeClose;      // frames to wait for before Close
  bool HandlerRaises;
  uint64_t Delivered;
  uint64_t Discarded;
};

TEST_P(TGanderModeTest, EveryFrameKeptIsDeliveredOrDiscardedByClose) {
  const TAccounting cases[] = {
      {"all delivered",
       {Frame(1, 0x0800), Frame(2, 0x0800), Frame(3, 0x0806)},
       {3, 0},
       3,
       false,
       3,
       0},
      // Received and not dropped, but still in the driver at Close.
      {"left in the driver", {Frame(1, 0x0800), Frame(2, 0x0800)}, {7, 1}, 2, false, 2, 4},
      {"a runt", {Frame(1, 0x0800, 10), Frame(2, 0x0800)}, {2, 0}, 1, false, 1, 1},
      // The first handler call raises: capture ends, the rest never come.
      {"a handler that raises",
       {Frame(1, 0x0800), Frame(2, 0x0800), Frame(3, 0x0800)},
       {3, 0},
       0,
       true,
       1,
       2},
  };
  for (const TAccounting& c : cases) {
    SCOPED_TRACE(c.Name);
    FSeenCount = 0;
    TGander& gander = MakeGander(ThreadSafeMode());
    Record(gander, [&c](TCustomGander*) {
      if (c.HandlerRaises) {
        throw std::runtime_error("handler failed");
      }
    });
    FDriver.Stats = c.Driver;
    gander.Open();
    FDriver.PushRecords(RecordsOf(c.Frames));
    if (c.HandlerRaises) {
      ASSERT_TRUE(ServeUntil([&] { return FDriver.Calls().LiveAdapters == 0; }));
    } else {
      ASSERT_TRUE(ServeUntilSeen(c.HandledBeforeClose));
    }
    gander.Close();
    const TCaptureStatistics counts = gander.Statistics();
    EXPECT_EQ(counts.Delivered, c.Delivered);
    EXPECT_EQ(counts.Discarded, c.Discarded);
    EXPECT_EQ(counts.Delivered, static_cast<uint64_t>(FSeenCount.load()));
    EXPECT_EQ(counts.Delivered + counts.Discarded, counts.Received - counts.Dropped);
    FGander.reset();
  }
}

// Frames that wait for the UI thread when Close comes are discarded, and
// counted as such.
TEST_F(TGanderTest, FramesWaitingForTheUiThreadAtCloseAreCountedAsDiscarded) {
  TGander& gander = MakeGander(true);
  Record(gander);
  FDriver.Stats = {3, 0};
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800), Frame(2, 0x0800), Frame(3, 0x0800)}));
  // Read by the capture thread (it asks for the next receive) but not served.
  while (FDriver.Calls().Count("PacketReceivePacket") < 2) {
    std::this_thread::sleep_for(1ms);
  }
  gander.Close();
  EXPECT_EQ(FSeenCount.load(), 0);
  EXPECT_EQ(gander.Statistics().Delivered, 0u);
  EXPECT_EQ(gander.Statistics().Discarded, 3u);
}

// Destroying a capturing component where its capture cannot be stopped
// would wait forever; it says why and ends the program instead.
TEST_F(TGanderTest, DestroyingACapturingComponentOffTheUiThreadIsReportedNotAHang) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MakeGander(true).Open();
        std::thread([this] { FGander.reset(); }).join();
      },
      "destroyed off the UI thread");
}

// A component used on a thread that does not serve its hand-offs says so
// instead of waiting forever.
TEST_F(TGanderTest, OffTheUiThreadOpenFailsAndCloseThrowsInsteadOfHanging) {
  std::string openError;
  bool openedThere = true;
  std::thread([&] {
    TGander gander(nullptr);
    gander.SetAdapterIndex(0);
    gander.Open();
    openedThere = gander.Active();
    openError = gander.LastError();
  }).join();
  EXPECT_FALSE(openedThere);
  EXPECT_THAT(openError, ::testing::HasSubstr("UI thread"));
  EXPECT_EQ(FDriver.Calls().Count("PacketOpenAdapter"), 0);

  TGander& gander = MakeGander(true);
  gander.Open();
  ASSERT_TRUE(gander.Active());
  std::string closeError;
  std::thread([&] {
    try {
      gander.Close();
    } catch (const EGanderError& error) {
      closeError = error.what();
    }
  }).join();
  EXPECT_THAT(closeError, ::testing::HasSubstr("UI thread"));
  EXPECT_TRUE(gander.Active());
  gander.Close();
  EXPECT_FALSE(gander.Active());
}

TEST_P(TGanderModeTest, CloseInsideTheHandlerEndsCaptureOnceItReturns) {
  TGander& gander = MakeGander(ThreadSafeMode());
  Record(gander, [](TCustomGander* sender) { sender->Close(); });
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800), Frame(2, 0x0800), Frame(3, 0x0800)}));
  ASSERT_TRUE(ServeUntil([&] { return FDriver.Calls().LiveAdapters == 0; }));
  EXPECT_FALSE(gander.Active());
  EXPECT_EQ(FSeenCount.load(), 1);

  Record(gander);
  gander.Open();
  EXPECT_TRUE(gander.Active());
  gander.Close();
}

// Whether a handler's closure still exists while the handler runs. The
// closure holds the only reference to its mark, which flags its own end.
struct THandlerLife {
  class TMark {
   public:
    explicit TMark(std::atomic<bool>& gone) : FGone(gone) {}
    ~TMark() { FGone.store(true); }
    TMark(const TMark&) = delete;
    TMark& operator=(const TMark&) = delete;

   private:
    std::atomic<bool>& FGone;
  };

  std::shared_ptr<TMark> Mark() { return std::make_shared<TMark>(Gone); }
  // Reads the closure's copy of the mark: AddressSanitizer reports a closure
  // freed while its handler ran on.
  void Touch(const std::shared_ptr<TMark>& mark) { Touched.store(mark.get()); }

  std::atomic<bool> Gone{false};
  std::atomic<int> Calls{0};
  std::atomic<bool> Refused{false};
  std::atomic<bool> GoneWhileRunning{false};
  std::atomic<const TMark*> Touched{nullptr};
};

// Once the handler has closed the component, Active() no longer stands in
// the way, yet replacing the handler would destroy the very closure that runs.
TEST_P(TGanderModeTest, ReplacingTheHandlerFromInsideItIsRefused) {
  TGander& gander = MakeGander(ThreadSafeMode());
  THandlerLife life;
  gander.SetOnCapture(
      [&gander, &life, mark = life.Mark()](TCustomGander*, PETHERNET_HDR, const char*) {
        // Taken out of the closure while it surely exists.
        TGander* component = &gander;
        THandlerLife* state = &life;
        if (state->Calls.fetch_add(1) > 0) {
          return;
        }
        component->Close();
        try {
          component->SetOnCapture(nullptr);
        } catch (const EGanderError&) {
          state->Refused.store(true);
        }
        state->GoneWhileRunning.store(state->Gone.load());
        state->Touch(mark);
      });
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800), Frame(2, 0x0800)}));
  ASSERT_TRUE(ServeUntil([&] { return FDriver.Calls().LiveAdapters == 0; }));
  EXPECT_TRUE(life.Refused.load());
  EXPECT_FALSE(life.GoneWhileRunning.load());
  EXPECT_EQ(life.Calls.load(), 1);

  // Capture has ended: now the handler may change.
  EXPECT_NO_THROW(gander.SetOnCapture(nullptr));
  EXPECT_TRUE(life.Gone.load());
}

// A direct handler that closes the component runs on after Close returned,
// with Active() already false; replacing the handler from the UI thread then
// must not free it under the capture thread.
TEST_F(TGanderTest, ReplacingTheHandlerWaitsForADirectHandlerThatClosedTheComponent) {
  TGander& gander = MakeGander(false);
  THandlerLife life;
  std::atomic<bool> closed{false};
  gander.SetOnCapture(
      [&gander, &life, &closed, mark = life.Mark()](TCustomGander*, PETHERNET_HDR, const char*) {
        TGander* component = &gander;
        THandlerLife* state = &life;
        std::atomic<bool>* closedNow = &closed;
        if (state->Calls.fetch_add(1) > 0) {
          return;
        }
        component->Close();
        closedNow->store(true);
        // Runs when the UI thread serves hand-offs again: after the replacement
        // returned, or while the replacement waits for this thread to end.
        SendToMainThread([] {});
        state->GoneWhileRunning.store(state->Gone.load());
        state->Touch(mark);
      });
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800)}));
  // Without serving, so the handler's round trip cannot run before the
  // replacement starts.
  ASSERT_TRUE(WaitUntil([&] { return closed.load(); }));
  EXPECT_FALSE(gander.Active());
  gander.SetOnCapture(nullptr);
  ASSERT_TRUE(ServeUntil([&] { return FDriver.Calls().LiveAdapters == 0; }));
  EXPECT_FALSE(life.GoneWhileRunning.load());
  EXPECT_TRUE(life.Gone.load());
  EXPECT_FALSE(gander.OnCapture());
}

TEST_P(TGanderModeTest, DestroyingInsideTheHandlerReleasesEverything) {
  TGander& gander = MakeGander(ThreadSafeMode());
  Record(gander, [this](TCustomGander*) { FGander.reset(); });
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800), Frame(2, 0x0800)}));
  ASSERT_TRUE(ServeUntil([&] { return FDriver.Calls().LiveAdapters == 0; }));
  EXPECT_EQ(FGander, nullptr);
  EXPECT_EQ(FSeenCount.load(), 1);
}

// --- The adapter list changing and the adapter going away while capturing --

TEST_P(TGanderModeTest, RefreshWhileCapturingLeavesTheCaptureAlone) {
  TGander& gander = MakeGander(ThreadSafeMode());
  gander.SetAdapterName("eth1");
  Record(gander);
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800)}));
  ASSERT_TRUE(ServeUntilSeen(1));
  FDriver.AdapterNames = u"eth0\0lo\0\0"s;
  gander.RefreshAdapters();
  EXPECT_EQ(gander.AdapterIndex(), -1);
  EXPECT_TRUE(gander.Active());
  FDriver.PushRecords(RecordsOf({Frame(2, 0x0800)}));
  ASSERT_TRUE(ServeUntilSeen(2));
  EXPECT_TRUE(gander.Active());
  gander.Close();
  EXPECT_EQ(FDriver.Calls().Count("PacketOpenAdapter"), 1);
  EXPECT_EQ(FDriver.Calls().OpenedNames, std::vector<std::string>{"eth1"});
}

TEST_P(TGanderModeTest, AnAdapterThatWentAwayEndsCaptureAndLastErrorSaysWhich) {
  TGander& gander = MakeGander(ThreadSafeMode());
  gander.SetAdapterName("eth1");
  Record(gander);
  int ends = 0;
  gander.SetOnCaptureEnd([&](TCustomGander* sender) {
    EXPECT_EQ(sender, &gander);
    EXPECT_TRUE(IsMainThread());
    EXPECT_FALSE(sender->Active());
    EXPECT_EQ(sender->LastError(), "Adapter \"eth1\" went away");
    ++ends;
  });
  // Close is no end of its own making.
  gander.Open();
  gander.Close();
  ASSERT_FALSE(CheckSynchronize(10));
  EXPECT_EQ(ends, 0);

  FDriver.Stats = {4, 1};
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800), Frame(2, 0x0800)}));
  FDriver.PushFailure(ENODEV);
  ASSERT_TRUE(ServeUntil([&] { return ends > 0 && FDriver.Calls().LiveAdapters == 0; }));
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(gander.Active());
  EXPECT_EQ(FSeenCount.load(), 2);
  EXPECT_EQ(gander.LastError(), "Adapter \"eth1\" went away");
  EXPECT_EQ(gander.LastErrorCode(), ENODEV);
  EXPECT_EQ(gander.Statistics().Received, 4u);
  EXPECT_EQ(FDriver.Calls().LivePackets, 0);

  // Back again, the adapter opens as before; Close ends nothing by itself.
  gander.Open();
  ASSERT_TRUE(gander.Active());
  EXPECT_EQ(gander.LastError(), "");
  EXPECT_EQ(gander.LastErrorCode(), 0);
  FDriver.PushRecords(RecordsOf({Frame(3, 0x0800)}));
  ASSERT_TRUE(ServeUntilSeen(3));
  gander.Close();
  EXPECT_EQ(ends, 1);
}

// Receive errors other than the adapter going away are retried.
TEST_P(TGanderModeTest, OtherReceiveErrorsDoNotEndCapture) {
  TGander& gander = MakeGander(ThreadSafeMode());
  Record(gander);
  int ends = 0;
  gander.SetOnCaptureEnd([&](TCustomGander*) { ++ends; });
  gander.Open();
  for (int error : {EIO, ENETDOWN, ENOMEM}) {
    FDriver.PushFailure(error);
  }
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800)}));
  ASSERT_TRUE(ServeUntilSeen(1));
  EXPECT_TRUE(gander.Active());
  gander.Close();
  EXPECT_EQ(ends, 0);
  EXPECT_EQ(gander.LastError(), "");
}

TEST_P(TGanderModeTest, DestroyingInsideOnCaptureEndReleasesEverything) {
  TGander& gander = MakeGander(ThreadSafeMode());
  Record(gander);
  gander.SetOnCaptureEnd([this](TCustomGander*) { FGander.reset(); });
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800)}));
  FDriver.PushFailure(ENODEV);
  ASSERT_TRUE(ServeUntil([&] { return FGander == nullptr && FDriver.Calls().LiveAdapters == 0; }));
  EXPECT_EQ(FSeenCount.load(), 1);
}

TEST_P(TGanderModeTest, DestroyingACapturingComponentStopsAndFreesEverything) {
  TGander& gander = MakeGander(ThreadSafeMode());
  Record(gander);
  gander.Open();
  FDriver.PushRecords(RecordsOf({Frame(1, 0x0800)}));
  ASSERT_TRUE(ServeUntilSeen(1));
  FGander.reset();
  const TFakeCalls calls = FDriver.Calls();
  EXPECT_EQ(calls.LiveAdapters, 0);
  EXPECT_EQ(calls.LivePackets, 0);
  EXPECT_EQ(FMemory.Live(), 0);
}

TEST_P(TGanderModeTest, AnOwnerStopsTheCaptureOfWhatItOwns) {
  {
    TComponent owner(nullptr);
    auto* gander = new TGander(&owner);
    gander->SetThreadSafe(ThreadSafeMode());
    gander->SetAdapterIndex(0);
    gander->Open();
    ASSERT_TRUE(gander->Active());
  }
  EXPECT_EQ(FDriver.Calls().LiveAdapters, 0);
}

TEST_F(TGanderTest, CloseReturnsWhileFramesKeepArriving) {
  TGander& gander = MakeGander(true);
  Record(gander);
  gander.Open();
  std::atomic<bool> stop{false};
  // Keeps the driver busy, bounded in count and time.
  std::thread feeder([&] {
    for (uint8_t i = 0; i < 200 && !stop.load(); ++i) {
      FDriver.PushRecords(RecordsOf({Frame(i, 0x0800), Frame(i, 0x0806)}));
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(ServeUntilSeen(20));
  gander.Close();
  EXPECT_FALSE(gander.Active());
  const int seenAtClose = FSeenCount.load();
  stop.store(true);
  feeder.join();
  CheckSynchronize(50);
  EXPECT_EQ(FSeenCount.load(), seenAtClose);
}

TEST_F(TGanderTest, ThreadSafeDeliveryKeepsOrderOverManyFrames) {
  TGander& gander = MakeGander(true);
  std::vector<int> sequence;
  gander.SetOnCapture([&](TCustomGander*, PETHERNET_HDR header, const char*) {
    sequence.push_back(header->DestAddr[5] | header->SrcAddr[5] << 8);
  });
  gander.Open();
  constexpr int Frames = 5000;
  for (int first = 0; first < Frames; first += 100) {
    std::vector<TBytes> frames;
    for (int i = first; i < first + 100; ++i) {
      TBytes frame = Frame(static_cast<uint8_t>(i), 0x0800);
      frame[11] = static_cast<uint8_t>(i >> 8);
      frames.push_back(frame);
    }
    FDriver.PushRecords(RecordsOf(frames));
  }
  ASSERT_TRUE(ServeUntil([&] { return sequence.size() >= Frames; }));
  gander.Close();
  ASSERT_EQ(sequence.size(), static_cast<size_t>(Frames));
  for (int i = 0; i < Frames; ++i) {
    ASSERT_EQ(sequence[i], i);
  }
}

// --- Reading on while the UI thread delivers ------------------------------

// Receives of one frame each, numbered from first, pushed to the driver.
void PushSingleFrameReceives(TFakeDriver& driver, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    driver.PushRecords(RecordsOf({Frame(static_cast<uint8_t>(i), 0x0800)}));
  }
}

class TGanderReadAheadTest : public TGanderTest {
 protected:
  static constexpr int Buffers = static_cast<int>(TCaptureSession::ReceiveBufferCount);

  // Opens in thread-safe mode with two receives more than there are
  // buffers, and waits, without serving, until the capture thread has
  // filled every buffer: the two left show that it then waits.
  bool FillEveryBufferWithoutServing(TGander& gander) {
    gander.Open();
    PushSingleFrameReceives(FDriver, 1, Buffers + 2);
    return WaitUntil([&] { return FDriver.Backlog() == 2; });
  }

  std::vector<uint8_t> Sequences() {
    std::vector<uint8_t> sequences;
    for (const TSeen& seen : FSeen) {
      sequences.push_back(static_cast<uint8_t>(std::stoi(seen.Source.substr(11), nullptr, 16)));
    }
    return sequences;
  }
};

TEST_F(TGanderReadAheadTest, ReadsIntoEveryBufferWhileTheUiThreadDoesNotServeThenWaits) {
  TGander& gander = MakeGander(true);
  Record(gander);
  ASSERT_TRUE(FillEveryBufferWithoutServing(gander));
  // With every buffer waiting for the UI thread, the capture thread takes
  // no further receive until one is delivered.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(FDriver.Backlog(), 2u);
  EXPECT_EQ(FSeenCount.load(), 0);

  ASSERT_TRUE(ServeUntilSeen(Buffers + 2));
  gander.Close();
  std::vector<uint8_t> expected(Buffers + 2);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(Sequences(), expected);
  for (const TSeen& seen : FSeen) {
    EXPECT_EQ(seen.Thread, std::this_thread::get_id());
  }
}

// The adapter goes away while every buffer but the one of the failing
// receive waits for the UI thread: their frames still arrive, then capture
// ends.
TEST_F(TGanderReadAheadTest, FramesWaitingWhenTheAdapterWentAwayAreStillDelivered) {
  TGander& gander = MakeGander(true);
  Record(gander);
  gander.Open();
  PushSingleFrameReceives(FDriver, 1, Buffers - 1);
  FDriver.PushFailure(ENODEV);
  ASSERT_TRUE(WaitUntil([&] { return FDriver.Backlog() == 0; }));
  EXPECT_EQ(FSeenCount.load(), 0);
  ASSERT_TRUE(ServeUntil([&] { return FDriver.Calls().LiveAdapters == 0; }));
  std::vector<uint8_t> expected(Buffers - 1);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(Sequences(), expected);
  EXPECT_EQ(gander.LastErrorCode(), ENODEV);
}

// What a handler does to end capture while buffers still wait.
struct TEnding {
  const char* Name;
  std::function<void(TGanderTest&, TCustomGander*)> End;
};

void PrintTo(const TEnding& c, std::ostream* os) {
  *os << c.Name;
}

class TGanderQueuedEndingTest : public TGanderReadAheadTest,
                                public ::testing::WithParamInterface<TEnding> {
 public:
  void Destroy() { FGander.reset(); }
};

const TEnding Endings[] = {
    {"Close", [](TGanderTest&, TCustomGander* sender) { sender->Close(); }},
    {"Destroy", [](TGanderTest& test,
                   TCustomGander*) { static_cast<TGanderQueuedEndingTest&>(test).Destroy(); }},
    {"Raise", [](TGanderTest&, TCustomGander*) { throw std::runtime_error("handler failed"); }},
};

TEST_P(TGanderQueuedEndingTest, DropsTheFramesOfEveryWaitingBufferAndReleasesAll) {
  TGander& gander = MakeGander(true);
  Record(gander, [this](TCustomGander* sender) { GetParam().End(*this, sender); });
  ASSERT_TRUE(FillEveryBufferWithoutServing(gander));
  ASSERT_TRUE(ServeUntil([&] { return FDriver.Calls().LiveAdapters == 0; }));
  EXPECT_EQ(FSeenCount.load(), 1);
  // Nothing still queued for the UI thread delivers anything later.
  CheckSynchronize(50);
  EXPECT_EQ(FSeenCount.load(), 1);
  EXPECT_EQ(FDriver.Calls().LivePackets, 0) << "every buffer's descriptor went with capture";
}

INSTANTIATE_TEST_SUITE_P(Endings, TGanderQueuedEndingTest, ::testing::ValuesIn(Endings),
                         [](const auto& info) { return std::string(info.param.Name); });

// A handler switches the mode on the third frame of a receive of six: the
// frames after it arrive on the thread the new mode names, in order.
class TGanderModeSwitchTest : public TGanderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TGanderModeSwitchTest, TakesEffectAtTheNextFrameOfTheSameReceive) {
  const bool threadSafeFirst = GetParam();
  TGander& gander = MakeGander(threadSafeFirst);
  Record(gander, [this, threadSafeFirst](TCustomGander* sender) {
    if (FSeenCount.load() == 3) {
      sender->SetThreadSafe(!threadSafeFirst);
    }
  });
  gander.Open();
  std::vector<TBytes> frames;
  for (uint8_t i = 1; i <= 6; ++i) {
    frames.push_back(Frame(i, 0x0800));
  }
  FDriver.PushRecords(RecordsOf(frames));
  ASSERT_TRUE(ServeUntilSeen(6));
  gander.Close();

  std::lock_guard lock(FSeenMutex);
  ASSERT_EQ(FSeen.size(), 6u);
  for (size_t i = 0; i < FSeen.size(); ++i) {
    EXPECT_EQ(FSeen[i].Source, "020000-00000" + std::to_string(i + 1));
    const bool threadSafe = i < 3 ? threadSafeFirst : !threadSafeFirst;
    EXPECT_EQ(FSeen[i].Thread == std::this_thread::get_id(), threadSafe) << "frame " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(From, TGanderModeSwitchTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ThreadSafe" : "Direct"; });

}  // namespace

}  // namespace gander
