// PcapSetFilter against the fake driver: what program reaches the driver,
// how failures leave the filter in place, and which records the read judges
// again with the VLAN tag in place.
#include <linux/filter.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/FilterProgram.h"
#include "capture/Pcap.h"
#include "tests/support/FakeDriver.h"
#include "tests/support/RecordBuilder.h"

namespace gander {

namespace {

using TFrame = std::vector<uint8_t>;

// An Ethernet frame of type, behind a tag (tpid, vlan) when tpid is set;
// the first payload byte is mark, so a test tells the frames apart.
TFrame FrameOf(uint16_t type, uint8_t mark, uint16_t tpid = 0, uint16_t vlan = 0) {
  // To broadcast from 02:00:00:00:00:01.
  TFrame frame = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 0x01};
  auto put16 = [&frame](uint16_t v) {
    frame.push_back(static_cast<uint8_t>(v >> 8));
    frame.push_back(static_cast<uint8_t>(v));
  };
  if (tpid != 0) {
    put16(tpid);
    put16(vlan);
  }
  put16(type);
  frame.push_back(mark);
  frame.resize(frame.size() + 45, 0);
  return frame;
}

constexpr uint16_t Ipv4 = 0x0800;
constexpr uint16_t Arp = 0x0806;

// The records of one receive, marked 1 to 5.
const std::vector<TFrame> Mix = {
    FrameOf(Ipv4, 1),              // untagged: the kernel judged these
    FrameOf(Arp, 2),               //
    FrameOf(Arp, 3, 0x8100, 10),   // tagged: the kernel let them through
    FrameOf(Ipv4, 4, 0x8100, 20),  //
    FrameOf(Arp, 5, 0x88a8, 10),   // a service tag, taken out just the same
};

struct TMarks {
  std::vector<uint8_t> Seen;
  static void Handle(void* user, const bpf_hdr* header, const uint8_t* data) {
    const uint8_t* payload = data + 14;
    if (data[12] == 0x81 || data[12] == 0x88) {
      payload += 4;
    }
    ASSERT_GT(header->bh_caplen, static_cast<uint32_t>(payload - data));
    static_cast<TMarks*>(user)->Seen.push_back(*payload);
  }
};

class TPcapFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string errtext;
    FPcap = PcapOpen("eth0", 68, true, 100, errtext);
    ASSERT_NE(FPcap, nullptr) << errtext;
  }
  void TearDown() override {
    PcapClose(FPcap);
    EXPECT_EQ(FDriver.Calls().ForeignHandles, 0);
  }

  bool SetFilter(const std::string& expression) { return PcapSetFilter(FPcap, expression, FError); }

  // The marks of the frames of Mix one read hands out.
  std::vector<uint8_t> ReadMix() {
    FDriver.PushRecords(RecordsOf(Mix));
    TMarks marks;
    const int handed = PcapRead(FPcap, 0, &TMarks::Handle, &marks);
    EXPECT_EQ(handed, static_cast<int>(marks.Seen.size()));
    return marks.Seen;
  }

  TFakeDriver FDriver;
  PPcap FPcap = nullptr;
  TCaptureFailure FError;
};

// An instruction as a test compares it.
struct TInstruction {
  uint16_t Code;
  uint8_t Jt;
  uint8_t Jf;
  uint32_t K;
  bool operator==(const TInstruction&) const = default;
};

std::vector<TInstruction> Installed(const TFakeDriver& driver) {
  std::vector<TInstruction> program;
  for (const bpf_insn& i : driver.Calls().Program) {
    program.push_back({i.code, i.jt, i.jf, i.k});
  }
  return program;
}

// Frames the kernel holds a tag for skip the program whole; the read judges
// them. libpcap's own program follows unchanged.
TEST_F(TPcapFilterTest, InstallsTheCompiledProgramBehindTheTagCheck) {
  ASSERT_TRUE(SetFilter("arp")) << FError.Message();
  const std::vector<TInstruction> expected = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT)},
      {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 0},
      {BPF_RET | BPF_K, 0, 0, FilterSnapLength},
      // arp, as libpcap compiles it for Ethernet
      {BPF_LD | BPF_H | BPF_ABS, 0, 0, 12},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0x0806},
      {BPF_RET | BPF_K, 0, 0, FilterSnapLength},
      {BPF_RET | BPF_K, 0, 0, 0},
  };
  EXPECT_EQ(Installed(FDriver), expected);
}

TEST_F(TPcapFilterTest, EmptyExpressionPassesEveryFrame) {
  ASSERT_TRUE(SetFilter("not vlan")) << FError.Message();
  ASSERT_TRUE(SetFilter("")) << FError.Message();
  const std::vector<TInstruction> acceptAll = {{BPF_RET | BPF_K, 0, 0, FilterSnapLength}};
  EXPECT_EQ(Installed(FDriver), acceptAll);
  EXPECT_EQ(ReadMix(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

struct TFailure {
  const char* Name;
  const char* Expression;
  bool DriverRefuses;
  TFailureKind Kind;
  const char* TextStart;
  const char* TextPart;
  int SetBpfCalls;  // after the first filter's one
};

void PrintTo(const TFailure& c, std::ostream* os) {
  *os << c.Name;
}

class TPcapFilterFailureTest : public TPcapFilterTest,
                               public ::testing::WithParamInterface<TFailure> {};

// A failed change says why and leaves the filter in place, in the kernel
// and in the read.
TEST_P(TPcapFilterFailureTest, SaysWhyAndKeepsTheFilterInPlace) {
  const TFailure& c = GetParam();
  ASSERT_TRUE(SetFilter("vlan 10")) << FError.Message();
  const std::vector<TInstruction> installed = Installed(FDriver);
  FDriver.FailSetBpf = c.DriverRefuses;
  EXPECT_FALSE(SetFilter(c.Expression));
  EXPECT_EQ(FError.Kind, c.Kind);
  const std::string message = FError.Message();
  EXPECT_TRUE(message.starts_with(c.TextStart)) << message;
  EXPECT_NE(message.find(c.TextPart), std::string::npos) << message;
  EXPECT_EQ(FDriver.Calls().Count("PacketSetBpf"), 1 + c.SetBpfCalls);
  EXPECT_EQ(Installed(FDriver), installed);
  EXPECT_EQ(ReadMix(), (std::vector<uint8_t>{1, 2, 3, 5}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TPcapFilterFailureTest,
    ::testing::Values(TFailure{"syntax", "tcp prot 80", false, TFailureKind::BadFilter,
                               "Bad filter \"tcp prot 80\": ", "syntax error", 0},
                      TFailure{"unknown_protocol", "ether proto nonsense", false,
                               TFailureKind::BadFilter,
                               "Bad filter \"ether proto nonsense\": ", "nonsense", 0},
                      TFailure{"driver_refuses", "arp", true, TFailureKind::System,
                               "Cannot install filter \"arp\"", "Invalid argument", 1}));

TEST_F(TPcapFilterTest, RefusesNoObject) {
  PPcap none = nullptr;
  EXPECT_FALSE(PcapSetFilter(none, "arp", FError));
  EXPECT_EQ(FError.Kind, TFailureKind::CaptureEnded);
  EXPECT_FALSE(FError.Message().empty());
}

struct TRecheck {
  const char* Expression;
  std::vector<uint8_t> Marks;
};

void PrintTo(const TRecheck& c, std::ostream* os) {
  *os << '"' << c.Expression << '"';
}

class TPcapFilterRecheckTest : public TPcapFilterTest,
                               public ::testing::WithParamInterface<TRecheck> {};

// The fake driver hands out every record, as the kernel would hand out the
// ones it let through: untagged frames stay (the kernel judged them), tagged
// ones pass only if the program accepts them with the tag in place.
TEST_P(TPcapFilterRecheckTest, JudgesTaggedRecordsWithTheTagInPlace) {
  const TRecheck& c = GetParam();
  ASSERT_TRUE(SetFilter(c.Expression)) << FError.Message();
  EXPECT_EQ(ReadMix(), c.Marks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TPcapFilterRecheckTest,
    ::testing::Values(TRecheck{"vlan", {1, 2, 3, 4, 5}}, TRecheck{"vlan 10", {1, 2, 3, 5}},
                      TRecheck{"vlan 20", {1, 2, 4}}, TRecheck{"vlan and arp", {1, 2, 3, 5}},
                      TRecheck{"vlan 10 and ip", {1, 2}}, TRecheck{"not vlan", {1, 2}},
                      // A tagged ARP frame reads as 802.1Q first.
                      TRecheck{"arp", {1, 2}},
                      TRecheck{"ether src 02:00:00:00:00:01", {1, 2, 3, 4, 5}},
                      TRecheck{"ether src 02:00:00:00:00:02", {1, 2}}));

// The read into a caller's buffer judges the same way, and a change between
// reads takes effect at the next.
TEST_F(TPcapFilterTest, ReadIntoJudgesTaggedRecordsWithTheCurrentFilter) {
  std::vector<uint8_t> bytes(PcapBufferSize);
  PACKET* packet = Packet32.PacketAllocatePacket();
  ASSERT_NE(packet, nullptr);
  Packet32.PacketInitPacket(packet, bytes.data(), PcapBufferSize);
  const TPcapReceiveBuffer into{packet, bytes.data(), PcapBufferSize};
  std::vector<std::vector<uint8_t>> seen;
  for (const char* expression : {"vlan 20", "not vlan"}) {
    ASSERT_TRUE(SetFilter(expression)) << FError.Message();
    FDriver.PushRecords(RecordsOf(Mix));
    TMarks marks;
    PcapReadInto(FPcap, into, &TMarks::Handle, &marks);
    seen.push_back(marks.Seen);
  }
  Packet32.PacketFreePacket(packet);
  EXPECT_EQ(seen, (std::vector<std::vector<uint8_t>>{{1, 2, 4}, {1, 2}}));
}

}  // namespace

}  // namespace gander
