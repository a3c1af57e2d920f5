// A frame of the ring as a caller sees it in place (base/LentFrame.h): its
// bytes where the kernel put them, with a VLAN tag the kernel took out
// written back in front of the frame's type, as a capture record has it
// (driver/RecordWriter.h), so both ways of receiving give the same bytes.
#pragma once

#include <linux/if_packet.h>

#include <optional>

#include "base/LentFrame.h"
#include "driver/RingWalk.h"
#include "driver/SlotWalk.h"

namespace gander {

// The frame, the tag put back in the head room before it (FrameHeadRoom):
// the two addresses move 4 bytes forward and the tag follows them. Changes
// the ring's bytes, so only once per frame. Nothing for a tagged frame with
// no room for its tag, which only a corrupted ring has.
// Of a TPACKET_V3 or TPACKET_V2 ring alike.
template <typename THeader>
std::optional<PACKET_FRAME> FrameInPlace(THeader* frame);

// lent, the frame's fields as its header has them, with the tag the header
// says the kernel took out put back (the rare case, so not inline).
std::optional<PACKET_FRAME> WithTagInPlace(tpacket3_hdr* frame, const PACKET_FRAME& lent);
std::optional<PACKET_FRAME> WithTagInPlace(tpacket2_hdr* frame, const PACKET_FRAME& lent);

// Once per frame of every loan: inline, the header's fields straight.
template <typename THeader>
inline std::optional<PACKET_FRAME> FrameInPlace(THeader* frame) {
  PACKET_FRAME lent{};
  lent.Data = reinterpret_cast<const uint8_t*>(frame) + frame->tp_mac;
  lent.Captured = frame->tp_snaplen;
  lent.WireLength = frame->tp_len;
  lent.Seconds = frame->tp_sec;
  lent.Nanoseconds = frame->tp_nsec;
  lent.PacketType = FramePacketType(frame);
  if ((frame->tp_status & TP_STATUS_VLAN_VALID) == 0) {
    return lent;
  }
  return WithTagInPlace(frame, lent);
}

}  // namespace gander
