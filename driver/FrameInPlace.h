// A frame of the ring as a caller sees it in place (base/LentFrame.h): its
// bytes where the kernel put them, with a VLAN tag the kernel took out
// written back in front of the frame's type, as a capture record has it
// (driver/RecordWriter.h), so both ways of receiving give the same bytes.
#pragma once

#include <linux/if_packet.h>

#include <optional>

#include "base/LentFrame.h"

// The frame, the tag put back in the head room before it (FrameHeadRoom):
// the two addresses move 4 bytes forward and the tag follows them. Changes
// the ring's bytes, so only once per frame. Nothing for a tagged frame with
// no room for its tag, which only a corrupted ring has.
std::optional<PACKET_FRAME> FrameInPlace(tpacket3_hdr* frame);
// The same for a frame of a TPACKET_V2 ring.
std::optional<PACKET_FRAME> FrameInPlace(tpacket2_hdr* frame);
