// One captured Ethernet frame as the library hands it out.
//
// Part of Gander's library interface (namespace gander): this header
// includes only standard headers, so it compiles beside <pcap/pcap.h> and
// costs a program little to include.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace gander {

// Arrival times come from the system clock, with microsecond resolution.
using TClock = std::chrono::system_clock;

// A frame, Ethernet header first. Bytes points into memory that the
// delivering object owns: it is valid only during the call that handed the
// frame out (a callback, or until the next call on the same queue); copy
// what must outlive it.
struct TFrame {
  std::span<const std::byte> Bytes;  // the captured bytes, at least 14
  uint32_t OriginalLength = 0;       // the frame's length on the wire, >= Bytes.size()
  TClock::time_point Time;           // when the driver received it
};

}  // namespace gander
