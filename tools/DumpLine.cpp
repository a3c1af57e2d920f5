#include "tools/DumpLine.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "component/FrameText.h"

namespace gander {

namespace {

constexpr size_t BytesPerLine = 16;

bool IsGraphic(uint8_t byte) {
  return byte > 0x20 && byte <= 0x7e;
}

// "HH:MM:SS.uuuuuu", or with the date first, of seconds in the given form.
void AppendClock(std::string& text, int64_t seconds, int64_t microseconds, bool withDate,
                 bool local) {
  const time_t time = static_cast<time_t>(seconds);
  tm parts{};
#ifdef _WIN32
  const bool converted = (local ? localtime_s(&parts, &time) : gmtime_s(&parts, &time)) == 0;
#else
  const bool converted = (local ? localtime_r(&time, &parts) : gmtime_r(&time, &parts)) != nullptr;
#endif
  if (!converted) {
    text += "[time?]";
    return;
  }
  char buffer[64];
  std::strftime(buffer, sizeof buffer, withDate ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S", &parts);
  text += buffer;
  std::snprintf(buffer, sizeof buffer, ".%06" PRId64, microseconds);
  text += buffer;
}

// tcpdump's -x layout: "\n\t0x0000: " and then groups of two bytes.
void AppendHex(std::string& text, std::span<const uint8_t> bytes) {
  char buffer[32];
  for (size_t i = 0; i < bytes.size(); i += 2) {
    if (i % BytesPerLine == 0) {
      std::snprintf(buffer, sizeof buffer, "\n\t0x%04zx: ", i);
      text += buffer;
    }
    if (i + 1 < bytes.size()) {
      std::snprintf(buffer, sizeof buffer, " %02x%02x", bytes[i], bytes[i + 1]);
    } else {
      std::snprintf(buffer, sizeof buffer, " %02x", bytes[i]);
    }
    text += buffer;
  }
}

// tcpdump's -X layout: the hex column padded to 40 characters, two spaces,
// then the bytes as characters, '.' for those that print as none.
void AppendHexAndAscii(std::string& text, std::span<const uint8_t> bytes) {
  char buffer[32];
  for (size_t line = 0; line < bytes.size(); line += BytesPerLine) {
    const auto part = bytes.subspan(line, std::min(BytesPerLine, bytes.size() - line));
    std::snprintf(buffer, sizeof buffer, "\n\t0x%04zx: ", line);
    text += buffer;
    size_t hexWidth = 0;
    for (size_t i = 0; i < part.size(); i += 2) {
      if (i + 1 < part.size()) {
        std::snprintf(buffer, sizeof buffer, " %02x%02x", part[i], part[i + 1]);
      } else {
        std::snprintf(buffer, sizeof buffer, " %02x", part[i]);
      }
      text += buffer;
      hexWidth += i + 1 < part.size() ? 5 : 3;
    }
    text.append(40 - hexWidth, ' ');
    text += "  ";
    for (const uint8_t byte : part) {
      text += IsGraphic(byte) ? static_cast<char>(byte) : '.';
    }
  }
}

// tcpdump's -A layout: a new line, then the bytes as they print, tabs,
// spaces and line ends kept, a carriage return before a line end or at the
// end dropped.
void AppendAscii(std::string& text, std::span<const uint8_t> bytes) {
  text += '\n';
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t byte = bytes[i];
    if (byte == '\r') {
      if (i + 1 < bytes.size() && bytes[i + 1] != '\n') {
        text += '.';
      }
    } else if (IsGraphic(byte) || byte == '\t' || byte == ' ' || byte == '\n') {
      text += static_cast<char>(byte);
    } else {
      text += '.';
    }
  }
}

}  // namespace

size_t LinkHeaderLength(std::span<const uint8_t> frame) {
  size_t length = 14;
  // 802.1Q, 802.1ad and the older QinQ type: a tag of 4 bytes each.
  while (length + 4 <= frame.size()) {
    const unsigned type = frame[length - 2] << 8 | frame[length - 1];
    if (type != 0x8100 && type != 0x88a8 && type != 0x9100) {
      break;
    }
    length += 4;
  }
  return std::min(length, frame.size());
}

TDumpLine::TDumpLine(const TDumpOptions& options)
    : FTime(options.Time), FBytes(options.Bytes), FWithLinkHeader(options.BytesWithLinkHeader) {}

std::span<const char> TDumpLine::Format(std::span<const uint8_t> frame, int64_t microseconds) {
  FText.clear();
  AppendTime(microseconds);
  TFrameLine row;
  FormatFrameLine(*reinterpret_cast<const ETHERNET_HDR*>(frame.data()), row);
  FText.append(row.data(), row.size() - 1);
  AppendBytes(frame);
  FText += '\n';
  return FText;
}

void TDumpLine::AppendTime(int64_t microseconds) {
  char buffer[32];
  switch (FTime) {
    case TDumpTime::None:
      return;
    case TDumpTime::Epoch:
      std::snprintf(buffer, sizeof buffer, "%" PRId64 ".%06" PRId64 " ", microseconds / 1000000,
                    microseconds % 1000000);
      FText += buffer;
      return;
    case TDumpTime::LocalDate:
      AppendClock(FText, microseconds / 1000000, microseconds % 1000000, true, true);
      FText += ' ';
      return;
    case TDumpTime::SincePrevious:
    case TDumpTime::SinceFirst: {
      if (!FHaveReference) {
        FReference = microseconds;
        FHaveReference = true;
      }
      const bool negative = microseconds < FReference;
      const int64_t delta = negative ? FReference - microseconds : microseconds - FReference;
      FText += negative ? '-' : ' ';
      AppendClock(FText, delta / 1000000, delta % 1000000, false, false);
      FText += ' ';
      if (FTime == TDumpTime::SincePrevious) {
        FReference = microseconds;
      }
      return;
    }
  }
}

void TDumpLine::AppendBytes(std::span<const uint8_t> frame) {
  if (FBytes == TDumpBytes::None) {
    return;
  }
  const auto bytes = FWithLinkHeader ? frame : frame.subspan(LinkHeaderLength(frame));
  // As tcpdump: without the link header, a frame that is all header shows
  // nothing at all.
  if (bytes.empty()) {
    return;
  }
  switch (FBytes) {
    case TDumpBytes::Hex:
      AppendHex(FText, bytes);
      break;
    case TDumpBytes::HexAndAscii:
      AppendHexAndAscii(FText, bytes);
      break;
    default:
      AppendAscii(FText, bytes);
      break;
  }
}

}  // namespace gander
