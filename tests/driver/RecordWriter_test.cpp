// The record writer on frames built by hand: VLAN tags the kernel took out
// go back in, records land at aligned positions, and frames are cut only
// when they could never fit.
#include "driver/RecordWriter.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/bpf.h"

namespace gander {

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
  frame.Data = data.data();
  frame.Captured = static_cast<uint32_t>(data.size());
  frame.WireLength = static_cast<uint32_t>(data.size());
  frame.Seconds = 1700000000;
  frame.Microseconds = 999999;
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
  uint32_t Captured;    // of the untagged frame
  uint32_t WireLength;  // of the untagged frame; above Captured: the kernel cut it
};

void PrintTo(const TVlanCase& c, std::ostream* out) {
  *out << c.FName;
}

class TVlanTest : public testing::TestWithParam<TVlanCase> {};

// The record holds the frame as it was on the wire, tag in place, and a
// frame the kernel cut as long as the cut: a snapshot of 68 gives 68 bytes,
// tagged or not.
TEST_P(TVlanTest, TagGoesBackAfterTheAddresses) {
  const TVlanCase& c = GetParam();
  std::vector<uint8_t> untagged = Bytes(c.Captured, 0x10);
  TCapturedFrame frame = Frame(untagged);
  frame.WireLength = c.WireLength;
  frame.HasVlanTag = true;
  frame.VlanTpid = c.FTpid;
  frame.VlanTci = c.FTci;
  std::vector<uint8_t> buffer(256, 0xee);
  TRecordWriter writer(buffer.data(), static_cast<uint32_t>(buffer.size()));
  ASSERT_TRUE(writer.Append(frame));

  const uint8_t tag[] = {uint8_t(c.FTpid >> 8), uint8_t(c.FTpid), uint8_t(c.FTci >> 8),
                         uint8_t(c.FTci)};
  std::vector<uint8_t> expected = untagged;
  expected.insert(expected.begin() + 12, std::begin(tag), std::end(tag));
  const bool cut = c.Captured < c.WireLength;
  expected.resize(cut ? c.Captured : c.Captured + 4);
  bpf_hdr header = HeaderAt(buffer, 0);
  EXPECT_EQ(header.bh_caplen, expected.size());
  EXPECT_EQ(header.bh_datalen, c.WireLength + 4);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 18, buffer.begin() + 18 + header.bh_caplen),
            expected);
  EXPECT_EQ(writer.BytesWritten(), 18 + expected.size());
}

INSTANTIATE_TEST_SUITE_P(Tags, TVlanTest,
                         testing::Values(TVlanCase{"Dot1Q", 0x8100, 0x2005, 60, 60},
                                         TVlanCase{"Dot1ad", 0x88a8, 0x0007, 60, 60},
                                         TVlanCase{"PriorityOnly", 0x8100, 0xe000, 14, 14},
                                         TVlanCase{"AddressesOnly", 0x8100, 0x0001, 12, 12},
                                         TVlanCase{"CutBySnapshot", 0x8100, 0x2005, 68, 100},
                                         TVlanCase{"CutInsideTheType", 0x8100, 0x0003, 14, 100},
                                         TVlanCase{"CutAfterTheAddresses", 0x8100, 0x0004, 12,
                                                   100}),
                         [](const auto& info) { return info.param.FName; });

TEST(RecordWriter, TagIsLeftOutWhenTheAddressesAreNotThere) {
  std::vector<uint8_t> stub = Bytes(10, 0x20);
  TCapturedFrame frame = Frame(stub);
  frame.HasVlanTag = true;
  frame.VlanTpid = 0x8100;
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
  frame.HasVlanTag = true;
  frame.VlanTpid = 0x8100;
  frame.VlanTci = 0x0123;
  std::vector<uint8_t> buffer(18 + 14, 0xee);
  TRecordWriter writer(buffer.data(), static_cast<uint32_t>(buffer.size()));
  ASSERT_TRUE(writer.Append(frame));
  bpf_hdr header = HeaderAt(buffer, 0);
  EXPECT_EQ(header.bh_caplen, 14u);
  EXPECT_EQ(header.bh_datalen, 64u);
  EXPECT_EQ(buffer[18 + 12], 0x81);
  EXPECT_EQ(buffer[18 + 13], 0x00);
}

// ---- Where records go --------------------------------------------------------

constexpr size_t Max32 = 0xffffffff;

struct TPlaceCase {
  std::string FName;
  size_t FEnd;
  size_t FLength;
  uint64_t Captured;
  std::optional<TRecordPlace> FExpected;
};

void PrintTo(const TPlaceCase& c, std::ostream* out) {
  *out << c.FName;
}

class TPlaceTest : public testing::TestWithParam<TPlaceCase> {};

TEST_P(TPlaceTest, PlacesOrRefuses) {
  const TPlaceCase& c = GetParam();
  const auto place = PlaceRecord(c.FEnd, c.FLength, c.Captured);
  ASSERT_EQ(place.has_value(), c.FExpected.has_value());
  if (place) {
    EXPECT_EQ(place->Start, c.FExpected->Start);
    EXPECT_EQ(place->Captured, c.FExpected->Captured);
  }
}

const TPlaceCase PlaceCases[] = {
    {"FirstAtTheStart", 0, 100, 60, TRecordPlace{0, 60}},
    {"AfterPaddingToFour", 79, 400, 60, TRecordPlace{80, 60}},
    {"FillsToTheLastByte", 80, 80 + 18 + 60, 60, TRecordPlace{80, 60}},
    {"OneByteShort", 80, 80 + 18 + 59, 60, std::nullopt},
    {"FirstIsCut", 0, 100, 1514, TRecordPlace{0, 82}},
    {"NoRoomForAHeader", 0, 17, 0, std::nullopt},
    {"PaddingPastTheEnd", 79, 81, 0, std::nullopt},
    // In 32 bits the next start after these ends would be 0 again.
    {"EndThreeShortOf4GiB", Max32 - 2, Max32, 0, std::nullopt},
    {"EndOneShortOf4GiB", Max32, Max32, 0, std::nullopt},
    {"StartPast4GiB", Max32 - 2, Max32 + 1 + 18 + 60, 60, TRecordPlace{Max32 + 1, 60}},
    // A tag on the largest frame a 32-bit length describes.
    {"TaggedLargestFrameIsCut", 0, Max32, Max32 + 4, TRecordPlace{0, Max32 - 18}},
    {"CaptureKeptTo32Bits", 0, size_t{8} << 30, Max32 + 4, TRecordPlace{0, Max32}},
};

INSTANTIATE_TEST_SUITE_P(Boundaries, TPlaceTest, testing::ValuesIn(PlaceCases),
                         [](const auto& info) { return info.param.FName; });

// ---- A buffer near 4 GiB ------------------------------------------------------

// A buffer as long as a 32-bit length can say (4 GiB - 1), ending right at an
// inaccessible page so that a write past its end faults, and a frame source
// of the same size. Both are 1 MiB of memory mapped over and over, so the test
// can fill the whole buffer without using 4 GiB (though touching that many
// pages still takes seconds).
class TNear4GiB {
 public:
  static constexpr size_t Length = 0xffffffff;

  TNear4GiB() {
    FRegion = Reserve(2 * Span + Page);
    if (FRegion == nullptr || !Alias(FRegion, PROT_READ | PROT_WRITE) ||
        !Alias(FRegion + Span + Page, PROT_READ)) {
      return;
    }
    // One byte in, so that the last byte of the buffer is the last before the
    // inaccessible page at FRegion + Span.
    FBuffer = FRegion + 1;
    FSource = FRegion + Span + Page;
  }
  ~TNear4GiB() {
    if (FRegion != nullptr) {
      ::munmap(FRegion, 2 * Span + Page);
    }
  }
  TNear4GiB(const TNear4GiB&) = delete;
  TNear4GiB& operator=(const TNear4GiB&) = delete;

  bool Ready() const { return FBuffer != nullptr; }
  uint8_t* Buffer() const { return FBuffer; }
  const uint8_t* Source() const { return FSource; }

 private:
  static constexpr size_t Span = size_t{1} << 32;
  static constexpr size_t Page = 4096;
  static constexpr size_t Piece = size_t{1} << 20;

  static uint8_t* Reserve(size_t length) {
    void* region =
        ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return region == MAP_FAILED ? nullptr : static_cast<uint8_t*>(region);
  }

  // Maps one piece of shared memory over [at, at + Span), again and again.
  static bool Alias(uint8_t* at, int protection) {
    const int fd = ::memfd_create("records", MFD_CLOEXEC);
    bool mapped = fd >= 0 && ::ftruncate(fd, Piece) == 0;
    for (size_t offset = 0; mapped && offset < Span; offset += Piece) {
      mapped = ::mmap(at + offset, Piece, protection, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd,
                      0) != MAP_FAILED;
    }
    if (fd >= 0) {
      ::close(fd);
    }
    return mapped;
  }

  uint8_t* FRegion = nullptr;
  uint8_t* FBuffer = nullptr;
  const uint8_t* FSource = nullptr;
};

// The writer itself at the 32-bit boundary: a first record cut to end at the
// buffer's last byte leaves no room, and the next frame writes nothing
// anywhere (not padding past the end, not a record over the first).
TEST(RecordWriter, NothingFollowsARecordEndingAtTheLastByteOf4GiB) {
  TNear4GiB memory;
  if (!memory.Ready()) {
    GTEST_SKIP() << "cannot map 8 GiB of address space here";
  }
  TRecordWriter writer(memory.Buffer(), TNear4GiB::Length);
  TCapturedFrame first;
  first.Data = memory.Source();
  first.Captured = Max32;
  first.WireLength = Max32;
  ASSERT_TRUE(writer.Append(first));
  ASSERT_EQ(writer.BytesWritten(), TNear4GiB::Length);
  // The frame's bytes run through every alias of the first record's header,
  // so what the buffer starts with now is whatever they left there.
  uint8_t before[BPF_HDR_LEN];
  std::memcpy(before, memory.Buffer(), BPF_HDR_LEN);

  std::vector<uint8_t> small = Bytes(60, 8);
  EXPECT_FALSE(writer.Append(Frame(small)));
  EXPECT_EQ(writer.BytesWritten(), TNear4GiB::Length);
  EXPECT_EQ(std::memcmp(memory.Buffer(), before, BPF_HDR_LEN), 0)
      << "the first record was overwritten";
}

}  // namespace

}  // namespace gander
