// How much of a frame is kept, and how long it was: the rules every layer
// that keeps, filters, reads or writes frames shares.
//
// Standard headers only, so any layer may include it. Any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/Ethernet.h"

namespace gander {

// The most bytes of a frame anything here keeps: libpcap's largest snapshot
// length. No frame reaches it, so a filter or a file set to it cuts none.
// The library's public gander::MaxSnapLength (gander/SaveFileWriter.h) is
// the same number under its own name, as installed headers stand alone.
inline constexpr uint32_t LargestSnapLength = 262144;

// A frame's length on the wire as a record gives it: never less than the
// bytes captured of it, whatever a driver or a file said.
constexpr uint32_t OriginalLength(uint32_t wireLength, uint32_t captured) {
  return std::max(wireLength, captured);
}

// Why a capture cannot cut its frames to snapLength, which is 0 for whole
// frames; empty when it can. A frame cut shorter than its Ethernet header
// could not be handed out.
inline std::string CaptureSnapLengthProblem(uint32_t snapLength) {
  if (snapLength == 0 || (snapLength >= EthernetHeaderLength && snapLength <= LargestSnapLength)) {
    return {};
  }
  return "Snapshot length " + std::to_string(snapLength) + " is not from " +
         std::to_string(EthernetHeaderLength) + " to " + std::to_string(LargestSnapLength);
}

}  // namespace gander
