#include "capture/AdapterNames.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/CommaText.h"
#include "capture/Packet32.h"

namespace gander {

namespace {

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsHighSurrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// The driver hands a name byte that is not UTF-8 as the lone low surrogate
// U+DC00 + byte (0x80 to 0xFF); it becomes that byte again, so the name is
// the kernel's. Any other unpaired surrogate cannot be written as UTF-8; it
// becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (IsHighSurrogate(u) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      AppendUtf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      out += static_cast<char>(u - 0xDC00);
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

// The first try; a longer list is fetched again with the room it needs.
constexpr uint32_t AdapterNameBufferBytes = 2048;
constexpr uint32_t AdapterNameSizeOnEntry = 1024;
// A list that keeps growing between calls, or a size no list of interface
// names can need, ends the asking: what the last answer held is used.
constexpr int AdapterNameTriesMax = 8;
constexpr uint32_t AdapterNameUnitsMax = 1u << 22;

// A name as an item of the joined line. Only a line joined by commas is
// comma text, which the component splits; there a name the split would not
// give back is quoted. Joined by anything else, every name stands as it is.
std::string AsListItem(const std::string& name, char separator) {
  if (separator != ',' || ReadsBackUnquoted(name)) {
    return name;
  }
  std::string item;
  AppendQuotedItem(item, name);
  return item;
}

}  // namespace

std::string JoinAdapterNames8(char* buffer, uint32_t bufferBytes, uint32_t size, char separator) {
  const uint32_t limit = std::min(size, bufferBytes);
  // The buffer's last byte has no next byte to pair with; the walk ends there.
  for (uint32_t i = 0; i < limit && i + 1 < bufferBytes; ++i) {
    if (buffer[i] == '\0' && buffer[i + 1] == '\0') {
      break;
    }
    if (buffer[i] == ' ' || buffer[i] == '\0') {
      buffer[i] = separator;
    }
  }
  return std::string(buffer, strnlen(buffer, bufferBytes));
}

std::string JoinAdapterNames16(char16_t* buffer, uint32_t bufferUnits, uint32_t size,
                               char separator) {
  const uint32_t limit = std::min(size, bufferUnits);
  const auto wideSeparator = static_cast<char16_t>(static_cast<unsigned char>(separator));
  std::vector<uint32_t> cuts;
  for (uint32_t i = 0; i < limit && i + 1 < bufferUnits; ++i) {
    if (buffer[i] == u'\0') {
      if (buffer[i + 1] == u'\0') {
        break;
      }
      buffer[i] = wideSeparator;
      if (wideSeparator != u'\0') {  // a NUL separator ends the line right here
        cuts.push_back(i);
      }
    }
  }
  const std::u16string_view units(buffer, bufferUnits);
  const std::u16string_view line = units.substr(0, units.find(u'\0'));
  const std::string separatorText = Utf16ToUtf8(std::u16string_view(&wideSeparator, 1));
  std::string joined;
  size_t start = 0;
  for (size_t end : cuts) {
    joined += AsListItem(Utf16ToUtf8(line.substr(start, end - start)), separator);
    joined += separatorText;
    start = end + 1;
  }
  return joined + AsListItem(Utf16ToUtf8(line.substr(start)), separator);
}

bool HoldsNarrowAdapterNames(const char* buffer, uint32_t bufferBytes, bool nineXFamily,
                             bool narrowUnits) {
  if (nineXFamily) {
    return true;
  }
  if (!narrowUnits) {
    return false;
  }
  // An empty list reads as empty either way.
  return bufferBytes < 2 || buffer[0] == '\0' || buffer[1] != '\0';
}

std::string GetAdapterNameList(char separator) {
  // Cleared first, so a driver that writes nothing yields the empty line.
  std::vector<char16_t> names(AdapterNameBufferBytes / sizeof(char16_t));
  // The driver counts the buffer in its own units: 16-bit ones for
  // libPacket.so, bytes for Packet.dll.
  constexpr uint32_t unitsPerName = sizeof(char16_t) / sizeof(TPacketNameUnit);
  auto fetch = [&names](TPacketNameSize& size) {
    return Packet32.PacketGetAdapterNames(reinterpret_cast<TPacketNameUnit*>(names.data()),
                                          &size) != 0;
  };
  TPacketNameSize size = AdapterNameSizeOnEntry;
  bool whole = fetch(size);
  // "Too small" comes with the size the whole list takes; interfaces may
  // come and go between two calls, so ask again while the list outgrows the
  // room given, within bounds.
  for (int tries = 1; !whole && size > names.size() * unitsPerName && size <= AdapterNameUnitsMax &&
                      tries < AdapterNameTriesMax;
       ++tries) {
    names.assign((size + unitsPerName - 1) / unitsPerName, u'\0');
    size = static_cast<TPacketNameSize>(names.size() * unitsPerName);
    whole = fetch(size);
  }
  const auto units = static_cast<uint32_t>(names.size());
  auto* bytes = reinterpret_cast<char*>(names.data());
  if (HoldsNarrowAdapterNames(bytes, units * 2, GetWindowsFamily(), unitsPerName == 2)) {
    // size counts bytes here, whatever the driver's unit.
    return JoinAdapterNames8(bytes, units * 2, static_cast<uint32_t>(size) * (2 / unitsPerName),
                             separator);
  }
  // A 16-bit list from a driver that counts bytes is bounded by its bytes
  // halved.
  return JoinAdapterNames16(names.data(), units, static_cast<uint32_t>(size) / unitsPerName,
                            separator);
}

}  // namespace gander
