// The line ganderdump prints for a frame when tcpdump's -tt... or -x...
// options ask for more than the row: a time stamp before it, the frame's
// bytes after it, both as tcpdump prints them.
//
//   1700000000.123456 0A1B2C-3D4E5F FFFFFF-FFFFFF 0806
//   	0x0000:  0001 0800 0604 0001 0a1b 2c3d 4e5f c0a8  ..........,=N_..
//
// Thread rules: one thread at a time (the one that prints the rows).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/DumpOptions.h"

namespace gander {

class TDumpLine {
 public:
  explicit TDumpLine(const TDumpOptions& options);

  // False when the row is all that is printed.
  bool Extended() const { return FTime != TDumpTime::None || FBytes != TDumpBytes::None; }

  // The line for frame (captured bytes, at least an Ethernet header's),
  // received at microseconds since the epoch; valid until the next call.
  // Times before the frame before (a clock set back) count as negative, as
  // tcpdump prints them. Reuses its buffer: no allocation once it is large
  // enough.
  std::span<const char> Format(std::span<const uint8_t> frame, int64_t microseconds);

 private:
  void AppendTime(int64_t microseconds);
  void AppendBytes(std::span<const uint8_t> frame);

  TDumpTime FTime;
  TDumpBytes FBytes;
  bool FWithLinkHeader;
  bool FHaveReference = false;
  int64_t FReference = 0;  // the first frame's time, or the previous one's
  std::string FText;
};

// The length of the Ethernet header, VLAN tags included, that -x, -X and -A
// leave out, as tcpdump counts the link-level header; at most the frame.
size_t LinkHeaderLength(std::span<const uint8_t> frame);

}  // namespace gander
