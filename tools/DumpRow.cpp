#include "tools/DumpRow.h"

#include <cstdint>

namespace {

constexpr char Digits[] = "0123456789ABCDEF";

char* PutByte(char* out, uint8_t byte) {
  *out++ = Digits[byte >> 4];
  *out++ = Digits[byte & 0x0F];
  return out;
}

char* PutAddress(char* out, const uint8_t (&address)[6]) {
  for (int i = 0; i < 6; ++i) {
    out = PutByte(out, address[i]);
    if (i == 2) {
      *out++ = '-';
    }
  }
  return out;
}

}  // namespace

void FormatDumpRow(const ETHERNET_HDR& header, TDumpRow& row) {
  char* out = PutAddress(row.data(), header.SrcAddr);
  *out++ = ' ';
  out = PutAddress(out, header.DestAddr);
  *out++ = ' ';
  // The bytes themselves are in network order: no 16-bit load, so a frame
  // at any alignment is fine.
  const auto* type = reinterpret_cast<const uint8_t*>(&header.EtherType);
  out = PutByte(out, type[0]);
  out = PutByte(out, type[1]);
  *out = '\n';
}
