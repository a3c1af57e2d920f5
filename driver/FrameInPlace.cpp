/*
 * Puts a VLAN tag the kernel took out back into a ring frame by shifting the two addresses into
 * the head room, so the payload never moves. Both overloads share one template, as only the header
 * type differs.
 */
#include "driver/FrameInPlace.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/Ethernet.h"
#include "driver/RecordWriter.h"
#include "driver/RingWalk.h"
#include "driver/SlotWalk.h"

namespace gander {

namespace {

template <typename THeader>
std::optional<PACKET_FRAME> WithTag(THeader* frame, PACKET_FRAME lent) {
  const TCapturedFrame captured = CapturedFrameOf(frame);
  const uint32_t wire = captured.WireLength;
  // Saturates rather than wraps: 1514 becomes 1518, while a length near the 32-bit maximum becomes
  // that maximum.
  lent.WireLength = wire > std::numeric_limits<uint32_t>::max() - VlanTagLength
                        ? std::numeric_limits<uint32_t>::max()
                        : wire + VlanTagLength;
  // As in a record: the tag only goes where it belongs, after both
  // addresses, and a frame the kernel cut stays as long as the cut.
  if (captured.Captured < EthernetTypeOffset) {
    return lent;
  }
  if (FrameHeadRoom(frame) < VlanTagLength) {
    return std::nullopt;
  }
  auto* start = const_cast<uint8_t*>(captured.Data) - VlanTagLength;
  // Source and target overlap, 12 bytes moved by 4, so memcpy would not do.
  std::memmove(start, captured.Data, EthernetTypeOffset);
  const uint8_t tag[VlanTagLength] = {
      static_cast<uint8_t>(captured.VlanTpid >> 8), static_cast<uint8_t>(captured.VlanTpid & 0xff),
      static_cast<uint8_t>(captured.VlanTci >> 8), static_cast<uint8_t>(captured.VlanTci & 0xff)};
  std::memcpy(start + EthernetTypeOffset, tag, VlanTagLength);
  lent.Data = start;
  const bool cut = captured.Captured < captured.WireLength;
  // 60 bytes captured whole become 64; a frame cut to 96 of 1514 stays 96, its last 4 captured
  // bytes falling off the end.
  lent.Captured = cut ? captured.Captured : captured.Captured + VlanTagLength;
  return lent;
}

}  // namespace

std::optional<PACKET_FRAME> WithTagInPlace(tpacket3_hdr* frame, const PACKET_FRAME& lent) {
  return WithTag(frame, lent);
}

std::optional<PACKET_FRAME> WithTagInPlace(tpacket2_hdr* frame, const PACKET_FRAME& lent) {
  return WithTag(frame, lent);
}

}  // namespace gander
