// The record writer on frames built by hand: VLAN tags the kernel took out
// go back in, records land at aligned positions, and frames are cut only
// when they could never fit.
#include "driver/RecordWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "capture/bpf.h"

namespace {

std::vector<uint8_t> Bytes(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<uint8_t>(seed + i);
  }
  return bytes;
}

TCapturedFrame Frame(const std::vector<uint8_t>& data) {
  TCapturedFrame frame;
  frame.FData = data.data();
  frame.FCaptured = static_cast<uint32_t>(data.size());
  frame.FWireLength = static_cast<uint32_t>(data.size());
  frame.FSeconds = 1700000000;
  frame.FMicroseconds = 999999;
  return frame;
}

bpf_hdr HeaderAt(const std::vector<uint8_t>& buffer, uint32_t offset) {
  bpf_hdr header{};
  std::memcpy(&header, buffer.data() + offset, BPF_HDR_LEN);
  return header;
}

struct TVlanCase {
  std::string FName;
  uint16_t FTpid;
  uint16_t FTci;
  uint32_t FCaptured;  // of the untagged frame
};

void PrintTo(const TVlanCase& c, std::ostream* out) {
  *out << c.FName;
}

class TVlanTest : public testing::TestWithParam<TVlanCase> {};

TEST_P(TVlanTest, TagGoesBackAfterTheAddresses) {
  const TVlanCase& c = GetParam();
  std::vector<uint8_t> untagged = Bytes(c.FCaptured, 0x10);
  TCapturedFrame frame = Frame(untagged);
  frame.FWireLength = 100;
  frame.FHasVlanTag = true;
  frame.FVlanTpid = c.FTpid;
  frame.FVlanTci = c.FTci;
  std::vector<uint8_t> buffer(256, 0xee);
  TRecordWriter writer(buffer.data(), static_cast<uint32_t>(buffer.size()));
  ASSERT_TRUE(writer.Append(frame));

  const uint8_t tag[] = {uint8_t(c.FTpid >> 8), uint8_t(c.FTpid), uint8_t(c.FTci >> 8),
                         uint8_t(c.FTci)};
  std::vector<uint8_t> expected = untagged;
  expected.insert(expected.begin() + 12, std::begin(tag), std::end(tag));
  bpf_hdr header = HeaderAt(buffer, 0);
  EXPECT_EQ(header.bh_caplen, c.FCaptured + 4);
  EXPECT_EQ(header.bh_datalen, 104u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 18, buffer.begin() + 18 + header.bh_caplen),
            expected);
  EXPECT_EQ(writer.BytesWritten(), 18 + c.FCaptured + 4);
}

INSTANTIATE_TEST_SUITE_P(Tags, TVlanTest,
                         testing::Values(TVlanCase{"Dot1Q", 0x8100, 0x2005, 60},
                                         TVlanCase{"Dot1ad", 0x88a8, 0x0007, 60},
                                         TVlanCase{"PriorityOnly", 0x8100, 0xe000, 14},
                                         TVlanCase{"AddressesOnly", 0x8100, 0x0001, 12}),
                         [](const auto& info) { return info.param.FName; });

TEST(RecordWriter, TagIsLeftOutWhenTheAddressesAreNotThere) {
  std::vector<uint8_t> stub = Bytes(10, 0x20);
  TCapturedFrame frame = Frame(stub);
  frame.FHasVlanTag = true;
  frame.FVlanTpid = 0x8100;
  std::vector<uint8_t> buffer(64);
  TRecordWriter writer(buffer.data(), 64);
  ASSERT_TRUE(writer.Append(frame));
  bpf_hdr header = HeaderAt(buffer, 0);
  EXPECT_EQ(header.bh_caplen, 10u);
  EXPECT_EQ(header.bh_datalen, 14u);  // the wire still carried the tag
}

TEST(RecordWriter, RecordsFollowAtWordAlignedPositionsWithZeroPadding) {
  std::vector<uint8_t> first = Bytes(61, 1);   // 18 + 61 = 79: one byte of padding
  std::vector<uint8_t> second = Bytes(60, 2);  // 18 + 60 = 78
  std::vector<uint8_t> buffer(400, 0xee);
  TRecordWriter writer(buffer.data(), static_cast<uint32_t>(buffer.size()));
  ASSERT_TRUE(writer.Append(Frame(first)));
  ASSERT_TRUE(writer.Append(Frame(second)));
  EXPECT_EQ(buffer[79], 0);
  EXPECT_EQ(HeaderAt(buffer, 80).bh_caplen, 60u);
  EXPECT_EQ(HeaderAt(buffer, 80).bh_hdrlen, 18u);
  EXPECT_EQ(HeaderAt(buffer, 80).bh_tstamp.tv_usec, 999999u);
  EXPECT_EQ(writer.BytesWritten(), 80u + 78u);
}

TEST(RecordWriter, FrameThatDoesNotFitLeavesTheBufferAsItWas) {
  std::vector<uint8_t> frame = Bytes(60, 3);
  std::vector<uint8_t> buffer(80 + 18 + 59, 0xee);
  TRecordWriter writer(buffer.data(), static_cast<uint32_t>(buffer.size()));
  ASSERT_TRUE(writer.Append(Frame(frame)));
  std::vector<uint8_t> after = buffer;
  EXPECT_FALSE(writer.Append(Frame(frame)));
  EXPECT_EQ(buffer, after);
  EXPECT_EQ(writer.BytesWritten(), 78u);
}

TEST(RecordWriter, AlignmentPastTheEndMeansNoRoom) {
  std::vector<uint8_t> frame = Bytes(61, 4);
  std::vector<uint8_t> buffer(79 + 2, 0xee);  // ends before the next aligned start (80)
  TRecordWriter writer(buffer.data(), static_cast<uint32_t>(buffer.size()));
  ASSERT_TRUE(writer.Append(Frame(frame)));
  EXPECT_FALSE(writer.Append(Frame(Bytes(0, 5))));
}

TEST(RecordWriter, FirstFrameLargerThanTheBufferIsCut) {
  for (uint32_t length : {18u, 19u, 100u, 1513u}) {
    std::vector<uint8_t> frame = Bytes(1514, 6);
    std::vector<uint8_t> buffer(length + 4, 0xee);
    TRecordWriter writer(buffer.data(), length);
    ASSERT_TRUE(writer.Append(Frame(frame))) << length;
    bpf_hdr header = HeaderAt(buffer, 0);
    EXPECT_EQ(header.bh_caplen, length - 18) << length;
    EXPECT_EQ(header.bh_datalen, 1514u) << length;
    EXPECT_EQ(writer.BytesWritten(), length) << length;
    EXPECT_TRUE(std::equal(buffer.begin() + 18, buffer.begin() + length, frame.begin()));
    EXPECT_EQ(buffer[length], 0xee) << "wrote past the buffer";
  }
}

TEST(RecordWriter, CutThroughTheTagKeepsTheWireLength) {
  std::vector<uint8_t> untagged = Bytes(60, 7);
  TCapturedFrame frame = Frame(untagged);
  frame.FHasVlanTag = true;
  frame.FVlanTpid = 0x8100;
  frame.FVlanTci = 0x0123;
  std::vector<uint8_t> buffer(18 + 14, 0xee);
  TRecordWriter writer(buffer.data(), static_cast<uint32_t>(buffer.size()));
  ASSERT_TRUE(writer.Append(frame));
  bpf_hdr header = HeaderAt(buffer, 0);
  EXPECT_EQ(header.bh_caplen, 14u);
  EXPECT_EQ(header.bh_datalen, 64u);
  EXPECT_EQ(buffer[18 + 12], 0x81);
  EXPECT_EQ(buffer[18 + 13], 0x00);
}

}  // namespace
