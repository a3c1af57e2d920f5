// The loans of frames lent in place: tickets in order, each giving back the
// blocks it ended, and a frame with a VLAN tag the kernel took out made
// whole again in the ring, as a capture record has it.
#include "driver/FrameLoans.h"

#include <gtest/gtest.h>
#include <linux/if_packet.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <vector>

#include "base/Ethernet.h"
#include "base/bpf.h"
#include "driver/FrameInPlace.h"
#include "driver/RecordWriter.h"

namespace gander {

namespace {

TEST(FrameLoans, TicketsGoBackInOrderWithTheBlocksTheirLoanEnded) {
  TFrameLoans loans;
  const auto first = loans.Lent(5, 0);   // part of a block
  const auto second = loans.Lent(3, 1);  // the rest of it
  const auto third = loans.Lent(7, 2);   // a block, and one of nothing but skipped frames
  EXPECT_EQ(first.Ticket, 1u);
  EXPECT_EQ(second.Ticket, 2u);
  EXPECT_EQ(third.Ticket, 3u);
  EXPECT_EQ(loans.HeldBlocks(), 3u);

  EXPECT_EQ(loans.Return(2).error(), EINVAL) << "not the oldest";
  EXPECT_EQ(loans.Return(0).error(), EINVAL);
  EXPECT_EQ(loans.Return(1).value(), 0u);
  EXPECT_EQ(loans.Return(1).error(), EINVAL) << "given back already";
  EXPECT_EQ(loans.Return(2).value(), 1u);
  EXPECT_EQ(loans.Return(3).value(), 2u);
  EXPECT_FALSE(loans.AnyOut());
  EXPECT_EQ(loans.HeldBlocks(), 0u);
}

TEST(FrameLoans, BlocksEndedWithoutFramesWaitForTheNewestLoanOrGoAtOnce) {
  TFrameLoans loans;
  EXPECT_EQ(loans.Lent(0, 2).ReleaseNow, 2u) << "no loan out: nothing to wait for";
  const auto lent = loans.Lent(4, 0);
  const auto empty = loans.Lent(0, 1);
  EXPECT_EQ(empty.Ticket, 0u);
  EXPECT_EQ(empty.ReleaseNow, 0u) << "blocks go back in order, after the loan before them";
  EXPECT_EQ(loans.Return(lent.Ticket).value(), 1u);
}

// A frame as the kernel writes it into a block: header, address, head room,
// then the frame from its MAC header, its tag taken out.
struct TRingFrame {
  std::vector<uint8_t> Bytes = std::vector<uint8_t>(512);
  tpacket3_hdr* Header() { return reinterpret_cast<tpacket3_hdr*>(Bytes.data()); }
};

constexpr uint16_t MacOffset = 82;

TRingFrame TaggedFrame(uint32_t captured, uint32_t wire, uint16_t mac = MacOffset) {
  TRingFrame frame;
  tpacket3_hdr header{};
  header.tp_mac = mac;
  header.tp_snaplen = captured;
  header.tp_len = wire;
  header.tp_sec = 7;
  header.tp_nsec = 123456789;
  header.tp_status = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
  header.hv1.tp_vlan_tci = 0x0123;
  header.hv1.tp_vlan_tpid = 0x88a8;
  std::memcpy(frame.Bytes.data(), &header, sizeof header);
  for (uint32_t i = 0; i < captured; ++i) {
    frame.Bytes[mac + i] = static_cast<uint8_t>(i + 1);
  }
  return frame;
}

struct TTagCase {
  const char* Name;
  uint32_t Captured;
  uint32_t Wire;
};

void PrintTo(const TTagCase& c, std::ostream* out) {
  *out << c.Name;
}

class TFrameInPlaceTest : public testing::TestWithParam<TTagCase> {};

// The same frame through a capture record and in place: the same bytes, the
// same lengths.
TEST_P(TFrameInPlaceTest, GivesTheBytesACaptureRecordGives) {
  const TTagCase& c = GetParam();
  TRingFrame copied = TaggedFrame(c.Captured, c.Wire);
  std::vector<uint8_t> record(1024);
  TRecordWriter writer(record.data(), record.size());
  ASSERT_TRUE(writer.Append(CapturedFrameOf(copied.Header())));
  bpf_hdr header{};
  std::memcpy(&header, record.data(), BPF_HDR_LEN);
  const std::vector<uint8_t> expected(record.begin() + BPF_HDR_LEN,
                                      record.begin() + BPF_HDR_LEN + header.bh_caplen);

  TRingFrame inPlace = TaggedFrame(c.Captured, c.Wire);
  const auto lent = FrameInPlace(inPlace.Header());
  ASSERT_TRUE(lent);
  EXPECT_EQ(std::vector<uint8_t>(lent->Data, lent->Data + lent->Captured), expected);
  EXPECT_EQ(lent->Captured, header.bh_caplen);
  EXPECT_EQ(lent->WireLength, header.bh_datalen);
  EXPECT_EQ(lent->Seconds, 7u);
  EXPECT_EQ(lent->Nanoseconds, 123456789u) << "in place keeps the nanoseconds";
}

const TTagCase TagCases[] = {
    {"Whole", 60, 60},
    {"CutBySnapshot", 64, 1500},  // stays as long as the cut
    {"AddressesOnly", EthernetTypeOffset, 60},
    {"ShorterThanTheAddresses", 8, 60},  // no place for the tag: left out
};

INSTANTIATE_TEST_SUITE_P(Tags, TFrameInPlaceTest, testing::ValuesIn(TagCases),
                         [](const auto& info) { return info.param.Name; });

TEST(FrameInPlace, ATaggedFrameWithoutHeadRoomIsNotLent) {
  // Only a corrupted ring puts the MAC header right after the address.
  TRingFrame frame = TaggedFrame(60, 60, 70);
  EXPECT_FALSE(FrameInPlace(frame.Header()));
}

}  // namespace

}  // namespace gander
