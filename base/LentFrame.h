// Frames the packet driver lends straight from its receive ring, with no
// copy: the C types of its optional lending entries, and of several rings
// (driver/PacketExtraEntries.def). The same on every platform, so that the
// capture layer builds where the driver has no such entries.
#pragma once

#include <cstdint>

extern "C" {

// One frame, in place in the ring.
struct PACKET_FRAME {
  const uint8_t* Data;  // the frame from its Ethernet header on
  uint32_t Captured;    // bytes at Data
  uint32_t WireLength;  // the frame's length as it was on the wire
  uint32_t Seconds;     // when it arrived
  uint32_t Nanoseconds;
  uint16_t PacketType;  // PACKET_HOST, PACKET_OUTGOING, ... (linux/if_packet.h)
  uint16_t Reserved;    // zero
};

// A request to lend frames, and what was lent.
struct PACKET_LOAN {
  PACKET_FRAME* Frames;  // the caller's array of Capacity entries
  uint32_t Capacity;
  uint32_t Count;   // on return: the frames lent, Frames[0] the oldest
  uint64_t Ticket;  // on return: gives them back; 0 when Count is 0
};

// How PacketOpenAdapterRings spreads frames over its rings.
enum : uint32_t {
  PACKET_RINGS_BY_FLOW = 0,
  PACKET_RINGS_BY_CPU = 1,
};
// The most rings PacketOpenAdapterRings opens.
enum : uint32_t { PACKET_RINGS_MAX = 64 };
}
