// The row text of a frame, against the window's own texts: MacAddrToStr for
// the addresses, 4 uppercase hex digits of the big-endian EtherType.
#include "component/FrameText.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace gander {

namespace {

std::string Row(const ETHERNET_HDR& header) {
  TFrameLine row;
  row.fill('?');
  FormatFrameLine(header, row);
  return std::string(row.data(), row.size());
}

// What the window shows, built from its own pieces.
std::string Expected(const ETHERNET_HDR& header) {
  char type[5];
  std::snprintf(type, sizeof type, "%04X", ntohs(header.EtherType));
  return MacAddrToStr(header.SrcAddr) + " " + MacAddrToStr(header.DestAddr) + " " + type + "\n";
}

TEST(FrameLineTest, MatchesTheWindowsTextsForEveryByteValue) {
  // Every byte value in every address position, and every value of either
  // EtherType byte.
  for (int value = 0; value < 256; ++value) {
    for (int position = 0; position < 6; ++position) {
      ETHERNET_HDR header;
      std::memset(&header, 0x5A, sizeof header);
      header.SrcAddr[position] = static_cast<uint8_t>(value);
      header.DestAddr[5 - position] = static_cast<uint8_t>(value ^ 0xFF);
      auto* type = reinterpret_cast<uint8_t*>(&header.EtherType);
      type[position % 2] = static_cast<uint8_t>(value);
      ASSERT_EQ(Row(header), Expected(header)) << "value " << value << " position " << position;
    }
  }
}

TEST(FrameLineTest, ReadsTheHeaderInWireOrder) {
  const uint8_t frame[14] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A,
                             0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x08, 0x06};
  ETHERNET_HDR header;
  std::memcpy(&header, frame, sizeof header);
  EXPECT_EQ(Row(header), "0A1B2C-3D4E5F FFFFFF-FFFFFF 0806\n");
  header.EtherType = htons(0x86DD);
  EXPECT_EQ(Row(header), "0A1B2C-3D4E5F FFFFFF-FFFFFF 86DD\n");
}

}  // namespace

}  // namespace gander
