#include "component/FrameText.h"

#include "base/Ethernet.h"

namespace gander {

static_assert(sizeof(ETHERNET_HDR) == EthernetHeaderLength);

namespace {

constexpr char Digits[] = "0123456789ABCDEF";

char* PutByte(char* out, uint8_t byte) {
  *out++ = Digits[byte >> 4];
  *out++ = Digits[byte & 0x0F];
  return out;
}

}  // namespace

void FormatMacAddr(const uint8_t (&address)[6], std::span<char, MacAddrTextLength> text) {
  char* out = text.data();
  for (int i = 0; i < 6; ++i) {
    out = PutByte(out, address[i]);
    if (i == 2) {
      *out++ = '-';
    }
  }
}

void FormatEtherType(const ETHERNET_HDR& header, std::span<char, EtherTypeTextLength> text) {
  // The bytes themselves are in network order: no 16-bit load.
  const auto* type = reinterpret_cast<const uint8_t*>(&header.EtherType);
  PutByte(PutByte(text.data(), type[0]), type[1]);
}

void FormatFrameRow(const ETHERNET_HDR& header, std::span<char, FrameRowTextLength> text) {
  FormatMacAddr(header.SrcAddr, text.first<MacAddrTextLength>());
  text[MacAddrTextLength] = ' ';
  FormatMacAddr(header.DestAddr, text.subspan<MacAddrTextLength + 1, MacAddrTextLength>());
  text[2 * MacAddrTextLength + 1] = ' ';
  FormatEtherType(header, text.last<EtherTypeTextLength>());
}

std::string MacAddrToStr(const uint8_t (&address)[6]) {
  std::string text(MacAddrTextLength, '\0');
  FormatMacAddr(address, std::span<char, MacAddrTextLength>(text.data(), MacAddrTextLength));
  return text;
}

void FormatFrameLine(const ETHERNET_HDR& header, TFrameLine& line) {
  FormatFrameRow(header, std::span(line).first<FrameRowTextLength>());
  line.back() = '\n';
}

}  // namespace gander
