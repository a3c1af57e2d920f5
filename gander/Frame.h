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
#include <type_traits>

namespace gander {

// Arrival times come from the system clock, whose ticks are nanoseconds.
// How fine a time really is depends on where it came from: a live capture
// over Gander's Linux driver gives the kernel's nanoseconds, one over a
// driver that copies capture records (Windows) whole microseconds, and a
// file what it holds.
using TClock = std::chrono::system_clock;
static_assert(std::is_same_v<TClock::duration, std::chrono::nanoseconds>,
              "TFrame::Time carries nanoseconds");

// Which way a frame went through the adapter, where the capture knows it
// (a pcapng file keeps it too).
enum class TFrameDirection {
  Unknown,   // not known: a driver that copies records, or a file
  Inbound,   // received: for this host, broadcast, multicast or for another host
  Outbound,  // sent by this host
};

// A frame, Ethernet header first. Bytes points into memory that the
// delivering object owns: it is valid only during the call that handed the
// frame out (a callback, or until the next call on the same queue); copy
// what must outlive it.
struct TFrame {
  std::span<const std::byte> Bytes;  // the captured bytes, at least 14
  uint32_t OriginalLength = 0;       // the frame's length on the wire, >= Bytes.size()
  TClock::time_point Time;           // when the driver received it
  TFrameDirection Direction = TFrameDirection::Unknown;
};

}  // namespace gander
