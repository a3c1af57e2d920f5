// The adapter-name decoding over arbitrary name buffers: both layouts (8-bit
// and 16-bit), arbitrary separators, arbitrary buffer sizes and arbitrary
// sizes reported by the driver, directly and through GetAdapterNameList with
// a driver whose PacketGetAdapterNames hands back the fuzz bytes.
//
// Input: a separator byte, a reported size, a buffer length, then the bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/AdapterNames.h"
#include "capture/Pcap.h"
#include "fuzz/Require.h"

using namespace gander;

namespace {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF, no NUL.
bool IsWellFormedUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length;
    char32_t c;
    if (lead == 0) {
      return false;
    } else if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      c = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) {
      return false;
    }
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      c = c << 6 | (next & 0x3F);
    }
    const char32_t shortest = length == 1 ? 0 : length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (c < shortest || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

// The driver carries name bytes that are not UTF-8 as lone surrogates
// U+DC80 to U+DCFF, which come out as those bytes; without them the line is
// well-formed UTF-8.
bool HoldsEscapedBytes(const std::vector<char16_t>& units) {
  return std::any_of(units.begin(), units.end(),
                     [](char16_t u) { return u >= 0xDC80 && u <= 0xDCFF; });
}

void RequireText(const std::string& names, const std::vector<char16_t>& units) {
  GANDER_REQUIRE(names.find('\0') == std::string::npos);
  GANDER_REQUIRE(HoldsEscapedBytes(units) || IsWellFormedUtf8(names));
}

// The walk may only turn a blank or a NUL into the separator, and only
// inside the reported size and before the buffer's last byte.
void CheckNames8(const std::vector<char>& before, uint32_t size, char separator) {
  auto buffer = std::make_unique<char[]>(before.size());
  std::copy(before.begin(), before.end(), buffer.get());
  const auto bytes = static_cast<uint32_t>(before.size());
  const std::string names = JoinAdapterNames8(buffer.get(), bytes, size, separator);

  GANDER_REQUIRE(names.size() <= before.size());
  GANDER_REQUIRE(names.find('\0') == std::string::npos);
  GANDER_REQUIRE(std::string_view(buffer.get(), names.size()) == names);
  const uint32_t walked = std::min(size, bytes == 0 ? 0 : bytes - 1);
  for (uint32_t i = 0; i < bytes; ++i) {
    if (buffer[i] != before[i]) {
      GANDER_REQUIRE(i < walked && (before[i] == ' ' || before[i] == '\0') &&
                     buffer[i] == separator);
    }
  }
}

void CheckNames16(const std::vector<char16_t>& before, uint32_t size, char separator) {
  auto buffer = std::make_unique<char16_t[]>(before.size());
  std::copy(before.begin(), before.end(), buffer.get());
  const auto units = static_cast<uint32_t>(before.size());
  const std::string names = JoinAdapterNames16(buffer.get(), units, size, separator);

  RequireText(names, before);
  // At most three bytes per unit, a pair of surrogates taking four for two;
  // a name that needs quotes takes two more and one per double quote.
  GANDER_REQUIRE(names.size() <= 6 * before.size() + 2);
  const uint32_t walked = std::min(size, units == 0 ? 0 : units - 1);
  const auto wideSeparator = static_cast<char16_t>(static_cast<unsigned char>(separator));
  for (uint32_t i = 0; i < units; ++i) {
    if (buffer[i] != before[i]) {
      GANDER_REQUIRE(i < walked && before[i] == u'\0' && buffer[i] == wideSeparator);
    }
  }
}

// The driver as GetAdapterNameList sees it: writes the fuzz units, no more
// than the size it is given, and reports an arbitrary size.
std::vector<char16_t> DriverNames;
uint32_t DriverSize = 0;

PacketBool GetAdapterNames(char16_t* names, uint32_t* size) {
  const size_t units = std::min<size_t>(DriverNames.size(), *size);
  std::copy_n(DriverNames.begin(), units, names);
  *size = DriverSize;
  return 1;
}

void CheckNameList(const std::vector<char16_t>& units, uint32_t size, char separator) {
  DriverNames = units;
  DriverSize = size;
  const TPacketEntries saved = Packet32;
  Packet32 = TPacketEntries{};
  Packet32.PacketGetAdapterNames = &GetAdapterNames;
  const std::string names = GetAdapterNameList(separator);
  Packet32 = saved;
  RequireText(names, units);
}

std::vector<char16_t> AsUnits(const std::vector<char>& bytes) {
  std::vector<char16_t> units(bytes.size() / 2);
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                     static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  }
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const char separator = input.ConsumeIntegral<char>();
  // Mostly sizes near the buffer's, sometimes anything at all.
  const uint32_t reported = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint32_t>(0, 1100)
                                                : input.ConsumeIntegral<uint32_t>();
  const std::vector<char> bytes = input.ConsumeRemainingBytes<char>();

  CheckNames8(bytes, reported, separator);
  const std::vector<char16_t> units = AsUnits(bytes);
  CheckNames16(units, reported, separator);
  CheckNameList(units, reported, separator);
  return 0;
}
