// The frame texts the window, its copied rows and ganderdump share.
#include "component/FrameText.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>

namespace gander {

namespace {

struct TFrameTextCase {
  const char* Name;
  uint8_t Bytes[14];  // the header as it arrives: destination, source, type
  const char* Source;
  const char* Destination;
  const char* EtherType;
};

const TFrameTextCase FrameTextCases[] = {
    {"AllZero",
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00},
     "000000-000000",
     "000000-000000",
     "0000"},
    {"AllOnes",
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     "FFFFFF-FFFFFF",
     "FFFFFF-FFFFFF",
     "FFFF"},
    {"BroadcastIpv4",
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x08, 0x00},
     "0A1B2C-3D4E5F",
     "FFFFFF-FFFFFF",
     "0800"},
    // Each digit position tells high nibble from low and byte from byte.
    {"DistinctNibbles",
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x54, 0x76, 0x86, 0xDD},
     "CDEF10-325476",
     "012345-6789AB",
     "86DD"},
    {"TypeBytesInWireOrder",
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01},
     "000000-000000",
     "000000-000000",
     "0001"},
};

void PrintTo(const TFrameTextCase& frame, std::ostream* out) {
  *out << frame.Name;
}

class TFrameTextTest : public testing::TestWithParam<TFrameTextCase> {
 protected:
  ETHERNET_HDR Header() const {
    ETHERNET_HDR header;
    std::memcpy(&header, GetParam().Bytes, sizeof header);
    return header;
  }
};

// Each text fills exactly its span: the guard bytes around it stay.
template <size_t Length, typename TFormat>
std::string Written(TFormat format) {
  std::array<char, Length + 2> buffer;
  buffer.fill('#');
  format(std::span<char, Length>(buffer.data() + 1, Length));
  EXPECT_EQ(buffer.front(), '#');
  EXPECT_EQ(buffer.back(), '#');
  return std::string(buffer.data() + 1, Length);
}

TEST_P(TFrameTextTest, Addresses) {
  const ETHERNET_HDR header = Header();
  EXPECT_EQ(Written<MacAddrTextLength>([&](auto text) { FormatMacAddr(header.SrcAddr, text); }),
            GetParam().Source);
  EXPECT_EQ(Written<MacAddrTextLength>([&](auto text) { FormatMacAddr(header.DestAddr, text); }),
            GetParam().Destination);
  EXPECT_EQ(MacAddrToStr(header.SrcAddr), GetParam().Source);
  EXPECT_EQ(MacAddrToStr(header.DestAddr), GetParam().Destination);
}

TEST_P(TFrameTextTest, EtherType) {
  const ETHERNET_HDR header = Header();
  EXPECT_EQ(Written<EtherTypeTextLength>([&](auto text) { FormatEtherType(header, text); }),
            GetParam().EtherType);
}

TEST_P(TFrameTextTest, RowIsSourceDestinationTypeOneSpaceApart) {
  const ETHERNET_HDR header = Header();
  const std::string expected =
      std::string(GetParam().Source) + " " + GetParam().Destination + " " + GetParam().EtherType;
  EXPECT_EQ(Written<FrameRowTextLength>([&](auto text) { FormatFrameRow(header, text); }),
            expected);
}

INSTANTIATE_TEST_SUITE_P(Frames, TFrameTextTest, testing::ValuesIn(FrameTextCases),
                         [](const testing::TestParamInfo<TFrameTextCase>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace

}  // namespace gander
