#include "capture/Pcap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/FakeDriver.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/RecordBuilder.h"

namespace gander {

namespace {

using TEntries = std::vector<std::string>;

// A fake driver and a counting allocator; whatever a test opened it closes,
// and nothing may be left behind or released twice.
class TPcapTest : public ::testing::Test {
 protected:
  void TearDown() override {
    PcapClose(FPcap);
    const TFakeCalls calls = FDriver.Calls();
    EXPECT_EQ(calls.LiveAdapters, 0);
    EXPECT_EQ(calls.LivePackets, 0);
    EXPECT_EQ(calls.ForeignHandles, 0);
    EXPECT_EQ(FMemory.Live(), 0);
    EXPECT_EQ(FMemory.BadReleases(), 0);
  }

  void Open(bool promisc = true) {
    std::string errtext;
    FPcap = PcapOpen("eth0", 68, promisc, 100, errtext);
    ASSERT_NE(FPcap, nullptr) << errtext;
  }

  TFakeDriver FDriver;
  TFakeMemory FMemory;
  PPcap FPcap = nullptr;
};

// --- Open and close -------------------------------------------------------

struct TOpenFailure {
  const char* Name;
  std::function<void(TFakeDriver&, TFakeMemory&)> Arrange;
  bool Promisc;
  const char* Text;
  TEntries Entries;  // every driver call, releases included
  int Allocations;   // attempts, the failed one included
  int Releases;
};

void PrintTo(const TOpenFailure& c, std::ostream* os) {
  *os << c.Name;
}

class TPcapOpenFailureTest : public TPcapTest,
                             public ::testing::WithParamInterface<TOpenFailure> {};

TEST_P(TPcapOpenFailureTest, ReportsTheStepAndReleasesWhatItAcquired) {
  const TOpenFailure& c = GetParam();
  c.Arrange(FDriver, FMemory);
  std::string errtext;
  EXPECT_EQ(PcapOpen("eth0", 68, c.Promisc, 100, errtext), nullptr);
  EXPECT_EQ(errtext, c.Text);
  EXPECT_EQ(FDriver.Calls().Entries, c.Entries);
  EXPECT_EQ(FMemory.Allocations(), c.Allocations);
  EXPECT_EQ(FMemory.Releases(), c.Releases);
}

const TEntries OpenToNetType = {"PacketOpenAdapter", "PacketSetHwFilter", "PacketGetNetType"};

TEntries Then(TEntries entries, std::initializer_list<const char*> more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

void FailRecord(TFakeDriver&, TFakeMemory& m) {
  m.FailAt = 1;
}
void FailOpen(TFakeDriver& d, TFakeMemory&) {
  d.FailOpen = true;
}
void FailFilter(TFakeDriver& d, TFakeMemory&) {
  d.FailHwFilter = true;
}
void FailNetType(TFakeDriver& d, TFakeMemory&) {
  d.FailNetType = true;
}
void FailBuffer(TFakeDriver&, TFakeMemory& m) {
  m.FailAt = 2;
}
void FailPacket(TFakeDriver& d, TFakeMemory&) {
  d.FailAllocatePacket = true;
}
void FailSetBuff(TFakeDriver& d, TFakeMemory&) {
  d.FailSetBuff = true;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Steps, TPcapOpenFailureTest, ::testing::Values(
    TOpenFailure{"RecordAllocation", FailRecord, true, "Cannot allocate pcap object",
                 {}, 1, 0},
    TOpenFailure{"OpenAdapter", FailOpen, true, "Cannot Open Adapter \"eth0\"",
                 {"PacketOpenAdapter"}, 1, 1},
    TOpenFailure{"PromiscuousFilter", FailFilter, true,
                 "Cannot set Device Filter to Promiscuous mode",
                 {"PacketOpenAdapter", "PacketSetHwFilter", "PacketCloseAdapter"}, 1, 1},
    TOpenFailure{"DirectedFilter", FailFilter, false, "Cannot set Device Filter to Directed mode",
                 {"PacketOpenAdapter", "PacketSetHwFilter", "PacketCloseAdapter"}, 1, 1},
    TOpenFailure{"NetType", FailNetType, true, "Cannot determine network type and speed",
                 Then(OpenToNetType, {"PacketCloseAdapter"}), 1, 1},
    TOpenFailure{"BufferAllocation", FailBuffer, true, "Cannot allocate Link Header space",
                 Then(OpenToNetType, {"PacketCloseAdapter"}), 2, 1},
    TOpenFailure{"AllocatePacket", FailPacket, true, "Cannot allocate Global Packet Object",
                 Then(OpenToNetType, {"PacketAllocatePacket", "PacketCloseAdapter"}), 2, 2},
    TOpenFailure{"SetBuff", FailSetBuff, true, "Not enough memory to allocate Driver buffer",
                 Then(OpenToNetType, {"PacketAllocatePacket", "PacketInitPacket", "PacketSetBuff",
                                      "PacketCloseAdapter", "PacketFreePacket"}), 2, 2}),
    [](const auto& info) { return std::string(info.param.Name); });
// clang-format on

class TPcapOpenFilterTest : public TPcapTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TPcapOpenFilterTest, ConfiguresTheAdapterAndBindsTheBuffer) {
  const bool promisc = GetParam();
  Open(promisc);
  const TFakeCalls calls = FDriver.Calls();
  EXPECT_EQ(calls.Entries,
            Then(OpenToNetType, {"PacketAllocatePacket", "PacketInitPacket", "PacketSetBuff"}));
  EXPECT_EQ(calls.OpenedNames, TEntries{"eth0"});
  EXPECT_EQ(calls.HwFilter, promisc ? 0x20u : 0x01u);
  EXPECT_EQ(calls.BuffBytes, 1000000);
  EXPECT_EQ(calls.InitBuffer, FPcap->buffer);
  EXPECT_EQ(calls.InitLength, 256000u);
  EXPECT_EQ(FPcap->bufsize, 256000);
  EXPECT_EQ(FPcap->snapshot, 68);
  EXPECT_EQ(FPcap->bytesLeft, 0);
  EXPECT_EQ(FMemory.Allocations(), 2);
}

INSTANTIATE_TEST_SUITE_P(Filters, TPcapOpenFilterTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Promiscuous" : "Directed"; });

struct TLinkCase {
  uint32_t Medium;
  uint32_t Speed;
  int32_t LinkType;
};

class TPcapLinkTypeTest : public TPcapTest, public ::testing::WithParamInterface<TLinkCase> {};

TEST_P(TPcapLinkTypeTest, FollowsMediumAndSpeed) {
  FDriver.Network = {GetParam().Medium, GetParam().Speed};
  Open();
  EXPECT_EQ(FPcap->linktype, GetParam().LinkType);
}

INSTANTIATE_TEST_SUITE_P(Media, TPcapLinkTypeTest,
                         ::testing::Values(TLinkCase{0, 100000000, 100}, TLinkCase{0, 10000000, 1},
                                           TLinkCase{0, 1000000000, 101}, TLinkCase{0, 0, 101},
                                           TLinkCase{3, 100000000, 101}, TLinkCase{3, 0, 101},
                                           TLinkCase{1, 100000000, 1}, TLinkCase{7, 10000000, 1},
                                           // Only the medium's low byte counts.
                                           TLinkCase{0x100, 100000000, 100},
                                           TLinkCase{0x503, 0, 101}));

struct TNameCase {
  const char* Name;
  std::string Device;
  bool ReachesDriver;
};

void PrintTo(const TNameCase& c, std::ostream* os) {
  *os << c.Name;
}

class TPcapDeviceNameTest : public TPcapTest, public ::testing::WithParamInterface<TNameCase> {};

TEST_P(TPcapDeviceNameTest, PassesWholeNamesOnlyAndQuotesRefusedOnesWhole) {
  const TNameCase& c = GetParam();
  FDriver.FailOpen = true;
  std::string errtext;
  EXPECT_EQ(PcapOpen(c.Device, 68, true, 100, errtext), nullptr);
  EXPECT_EQ(errtext, "Cannot Open Adapter \"" + c.Device + "\"");
  const TFakeCalls calls = FDriver.Calls();
  if (c.ReachesDriver) {
    EXPECT_EQ(calls.OpenedNames, TEntries{c.Device});
  } else {
    EXPECT_EQ(calls.Count("PacketOpenAdapter"), 0) << "a cut name could open another adapter";
  }
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(Names, TPcapDeviceNameTest,
                         ::testing::Values(TNameCase{"Empty", "", true},
                                           TNameCase{"Plain", "wlp3s0", true},
                                           TNameCase{"Longest", std::string(2047, 'n'), true},
                                           TNameCase{"OneTooLong", std::string(2048, 'n'), false},
                                           TNameCase{"FarTooLong", std::string(5000, 'n'), false},
                                           TNameCase{"EmbeddedNul", "eth0\0eth1"s, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TPcapTest, CloseReleasesInOrderAndClearsTheHandle) {
  Open();
  PcapClose(FPcap);
  EXPECT_EQ(FPcap, nullptr);
  const TEntries entries = FDriver.Calls().Entries;
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(TEntries(entries.end() - 2, entries.end()),
            (TEntries{"PacketCloseAdapter", "PacketFreePacket"}));
  EXPECT_EQ(FMemory.Releases(), 2);
}

TEST_F(TPcapTest, CloseOfNoHandleDoesNothing) {
  PPcap none = nullptr;
  PcapClose(none);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(FDriver.Calls().Entries.empty());
  EXPECT_EQ(FMemory.Releases(), 0);
}

// --- Read -----------------------------------------------------------------

struct TSeenFrame {
  size_t Record;  // offset of the record in the buffer
  size_t Data;    // offset of the frame data
  std::vector<uint8_t> Bytes;
};

// Collects what the walk hands out, and counts whatever lies past the bytes
// the driver received. Throws once the walk looks endless.
struct TCollector {
  const uint8_t* Buffer = nullptr;
  size_t Received = 0;
  std::vector<TSeenFrame> Frames;
  int OutOfBounds = 0;
  size_t ThrowAt = 0;  // frame number (1-based) whose call throws; 0: none

  static void Handle(void* user, const bpf_hdr* header, const uint8_t* data) {
    auto& c = *static_cast<TCollector*>(user);
    const auto* record = reinterpret_cast<const uint8_t*>(header);
    const uint8_t* end = c.Buffer + c.Received;
    if (record < c.Buffer || data < record || data > end ||
        header->bh_caplen > size_t(end - data)) {
      ++c.OutOfBounds;
      return;
    }
    c.Frames.push_back({size_t(record - c.Buffer), size_t(data - c.Buffer),
                        std::vector<uint8_t>(data, data + header->bh_caplen)});
    if (c.Frames.size() == c.ThrowAt) {
      throw std::runtime_error("handler failed");
    }
    if (c.Frames.size() > 100000) {
      throw std::length_error("the walk does not end");
    }
  }
};

class TPcapReadTest : public TPcapTest {
 protected:
  void SetUp() override {
    Open();
    FCollector.Buffer = FPcap->buffer;
    FCollector.Received = PcapBufferSize;
  }

  int Read(int count) { return PcapRead(FPcap, count, &TCollector::Handle, &FCollector); }
  int Receives() const { return FDriver.Calls().Count("PacketReceivePacket"); }

  std::vector<uint8_t> Fills() const {
    std::vector<uint8_t> fills;
    for (const TSeenFrame& f : FCollector.Frames) {
      fills.push_back(f.Bytes.empty() ? 0 : f.Bytes.front());
    }
    return fills;
  }

  TCollector FCollector;
};

TEST_F(TPcapReadTest, TimeoutWithoutDataHandsOutNothing) {
  EXPECT_EQ(Read(0), 0);
  EXPECT_TRUE(FCollector.Frames.empty());
  EXPECT_EQ(FPcap->bytesLeft, 0);
  EXPECT_EQ(Receives(), 1);
}

TEST_F(TPcapReadTest, CountSplitsOneReceiveAcrossReads) {
  TRecordBuilder records;
  for (uint8_t fill = 1; fill <= 5; ++fill) {
    records.Add(60, fill);
  }
  FDriver.PushRecords(records.Bytes());

  EXPECT_EQ(Read(2), 2);
  EXPECT_GT(FPcap->bytesLeft, 0);
  EXPECT_EQ(Read(2), 2);
  EXPECT_GT(FPcap->bytesLeft, 0);
  EXPECT_EQ(Read(2), 1);
  EXPECT_EQ(FPcap->bytesLeft, 0);
  EXPECT_EQ(Receives(), 1);
  EXPECT_EQ(Fills(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  EXPECT_EQ(Read(2), 0);
  EXPECT_EQ(Receives(), 2) << "bytes left 0: the next read receives afresh";
}

TEST_F(TPcapReadTest, RecordsFollowAtAlignedOffsets) {
  TRecordBuilder records;
  records.Add(60, 1);
  records.Add(61, 2);
  records.Add(62, 3);
  records.Add(63, 4);
  records.Add(1, 5);
  records.Add(60, 6, 20);  // a longer header moves the frame, not the stride
  records.Add(0, 7);
  FDriver.PushRecords(records.Bytes());

  EXPECT_EQ(Read(0), 7);
  const std::vector<size_t> starts = {0, 80, 160, 240, 324, 344, 424};
  const std::vector<size_t> lengths = {60, 61, 62, 63, 1, 60, 0};
  ASSERT_EQ(FCollector.Frames.size(), starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    const TSeenFrame& f = FCollector.Frames[i];
    EXPECT_EQ(f.Record, starts[i]) << i;
    EXPECT_EQ(f.Data, starts[i] + (i == 5 ? 20 : 18)) << i;
    EXPECT_EQ(f.Bytes, std::vector<uint8_t>(lengths[i], uint8_t(i + 1))) << i;
  }
  EXPECT_EQ(FPcap->bytesLeft, 0);
}

TEST_F(TPcapReadTest, ReceiveFailureLeavesTheObjectUsable) {
  FDriver.PushFailure();
  TRecordBuilder records;
  records.Add(60, 9);
  FDriver.PushRecords(records.Bytes());

  EXPECT_EQ(Read(0), -1);
  EXPECT_STREQ(FPcap->errorText, "Read Error: PacketRecievePacket failed");
  EXPECT_TRUE(FCollector.Frames.empty());
  EXPECT_EQ(FPcap->bytesLeft, 0);

  EXPECT_EQ(Read(0), 1);
  EXPECT_EQ(Receives(), 2);
  EXPECT_EQ(Fills(), std::vector<uint8_t>{9});
}

TEST_F(TPcapReadTest, PaddingPastTheDataLeavesNothingForTheNextRead) {
  TRecordBuilder records;
  records.Add(60, 1);  // 78 bytes, the next record would start at 80
  FDriver.PushReceive({true, records.Bytes(), 78});

  EXPECT_EQ(Read(1), 1);
  EXPECT_LT(FPcap->bytesLeft, 0);

  EXPECT_EQ(Read(1), 0);
  EXPECT_EQ(FPcap->bytesLeft, 0);
  EXPECT_EQ(Receives(), 1);
  EXPECT_EQ(FCollector.Frames.size(), 1u);

  EXPECT_EQ(Read(1), 0);
  EXPECT_EQ(Receives(), 2);
}

TEST_F(TPcapReadTest, ThrowingHandlerLeavesTheWalkAfterItsFrame) {
  TRecordBuilder records;
  for (uint8_t fill = 1; fill <= 3; ++fill) {
    records.Add(60, fill);
  }
  FDriver.PushRecords(records.Bytes());
  FCollector.ThrowAt = 2;

  EXPECT_THROW(Read(0), std::runtime_error);
  EXPECT_EQ(Read(0), 1);
  EXPECT_EQ(Fills(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(Receives(), 1);
}

TEST_F(TPcapReadTest, RefusesNoObjectAndNoHandler) {
  EXPECT_EQ(PcapRead(nullptr, 0, &TCollector::Handle, &FCollector), -1);
  EXPECT_EQ(PcapRead(FPcap, 0, nullptr, nullptr), -1);
  EXPECT_STRNE(FPcap->errorText, "");
  EXPECT_EQ(Receives(), 0);
}

// A reader with buffers of its own: the receive fills the caller's buffer,
// and a walk PcapRead left half done stays where it was.
TEST_F(TPcapReadTest, ReadIntoFillsTheCallersBufferAndLeavesPcapReadsWalk) {
  TRecordBuilder first;
  TRecordBuilder second;
  for (uint8_t fill = 1; fill <= 3; ++fill) {
    first.Add(60, fill);
    second.Add(60, static_cast<uint8_t>(fill + 10));
  }
  FDriver.PushRecords(first.Bytes());
  FDriver.PushRecords(second.Bytes());
  EXPECT_EQ(Read(1), 1);
  const uint8_t* const resumeAt = FPcap->nextRecord;
  const int32_t bytesLeft = FPcap->bytesLeft;

  std::vector<uint8_t> bytes(PcapBufferSize);
  PACKET* packet = Packet32.PacketAllocatePacket();
  ASSERT_NE(packet, nullptr);
  Packet32.PacketInitPacket(packet, bytes.data(), PcapBufferSize);
  TCollector into;
  into.Buffer = bytes.data();
  into.Received = bytes.size();
  const TPcapReceiveBuffer buffer{packet, bytes.data(), PcapBufferSize};
  EXPECT_EQ(PcapReadInto(FPcap, buffer, &TCollector::Handle, &into), 3);
  EXPECT_EQ(into.OutOfBounds, 0) << "every frame lies within the caller's buffer";
  ASSERT_EQ(into.Frames.size(), 3u);
  EXPECT_EQ(into.Frames.back().Bytes.front(), 13);
  EXPECT_EQ(FPcap->nextRecord, resumeAt);
  EXPECT_EQ(FPcap->bytesLeft, bytesLeft);

  EXPECT_EQ(Read(0), 2);
  EXPECT_EQ(Fills(), (std::vector<uint8_t>{1, 2, 3}));

  // No descriptor, no bytes or a size the walk cannot align to: refused
  // before any receive.
  const int receives = Receives();
  for (const TPcapReceiveBuffer& bad : {TPcapReceiveBuffer{nullptr, bytes.data(), PcapBufferSize},
                                        TPcapReceiveBuffer{packet, nullptr, PcapBufferSize},
                                        TPcapReceiveBuffer{packet, bytes.data(), 0},
                                        TPcapReceiveBuffer{packet, bytes.data(), 1001}}) {
    EXPECT_EQ(PcapReadInto(FPcap, bad, &TCollector::Handle, &into), -1);
  }
  EXPECT_EQ(PcapReadInto(FPcap, buffer, nullptr, nullptr), -1);
  EXPECT_EQ(Receives(), receives);
  Packet32.PacketFreePacket(packet);
}

struct TMalformedCase {
  const char* Name;
  std::function<TFakeReceive()> Make;
  size_t Frames;  // the well-formed records before the fault
};

void PrintTo(const TMalformedCase& c, std::ostream* os) {
  *os << c.Name;
}

class TPcapMalformedTest : public TPcapReadTest,
                           public ::testing::WithParamInterface<TMalformedCase> {};

TEST_P(TPcapMalformedTest, EndsTheWalkWithinTheReceivedBytes) {
  const TFakeReceive receive = GetParam().Make();
  FCollector.Received = std::min<size_t>(
      receive.ReportedBytes.value_or(uint32_t(receive.Records.size())), PcapBufferSize);
  FDriver.PushReceive(receive);

  int handed = -2;
  EXPECT_NO_THROW(handed = Read(-1));
  EXPECT_EQ(size_t(handed), GetParam().Frames);
  EXPECT_EQ(FCollector.Frames.size(), GetParam().Frames);
  EXPECT_EQ(FCollector.OutOfBounds, 0);
  EXPECT_EQ(FPcap->bytesLeft, 0);
  EXPECT_EQ(Read(-1), 0) << "the next read receives afresh";
  EXPECT_EQ(Receives(), 2);
}

TFakeReceive After(size_t goodRecords, const std::function<void(TRecordBuilder&)>& fault,
                   std::optional<uint32_t> reported = std::nullopt) {
  TRecordBuilder records;
  for (size_t i = 0; i < goodRecords; ++i) {
    records.Add(60, uint8_t(i + 1));
  }
  fault(records);
  return {true, records.Bytes(), reported};
}

INSTANTIATE_TEST_SUITE_P(
    Records, TPcapMalformedTest,
    ::testing::Values(
        TMalformedCase{"HeaderLengthZero",
                       [] { return After(1, [](TRecordBuilder& r) { r.AddHeader(0, 0); }); }, 1},
        TMalformedCase{"HeaderLengthZeroWithData",
                       [] {
                         return After(2, [](TRecordBuilder& r) {
                           r.AddHeader(60, 0);
                           r.AddBytes(60, 0xEE);
                         });
                       },
                       2},
        TMalformedCase{"HeaderLength17",
                       [] {
                         return After(1, [](TRecordBuilder& r) {
                           r.AddHeader(60, 17);
                           r.AddBytes(64, 0xEE);
                         });
                       },
                       1},
        TMalformedCase{"HeaderRunsPastTheEnd",
                       [] { return After(1, [](TRecordBuilder& r) { r.AddBytes(10, 0xEE); }); }, 1},
        TMalformedCase{"HeaderLengthPastTheEnd",
                       [] { return After(0, [](TRecordBuilder& r) { r.AddHeader(0, 0xFFFF); }); },
                       0},
        TMalformedCase{"FrameRunsPastTheEnd",
                       [] {
                         return After(
                             1, [](TRecordBuilder& r) { r.Add(100, 0xEE); }, 80 + 18 + 50);
                       },
                       1},
        TMalformedCase{"CaptureLengthWraps",
                       [] {
                         return After(1, [](TRecordBuilder& r) {
                           r.AddHeader(0xFFFFFFFF, 18);
                           r.AddBytes(64, 0xEE);
                         });
                       },
                       1},
        TMalformedCase{"HeaderCutByTheBufferEnd",
                       [] {
                         // 16 bytes of a header end the buffer exactly, so a
                         // walk that reads its header length reads past it.
                         return After(PcapBufferSize / 80 - 1, [](TRecordBuilder& r) {
                           r.Add(44, 0xEE);
                           r.AddBytes(16, 0xEE);
                         });
                       },
                       PcapBufferSize / 80},
        TMalformedCase{"ReceivedCountAboveTheBuffer",
                       [] {
                         // Records fill the buffer to its last byte; the count
                         // claims more.
                         return After(
                             PcapBufferSize / 80, [](TRecordBuilder&) {}, 300000);
                       },
                       PcapBufferSize / 80}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

}  // namespace gander
