#include "driver/FrameInPlace.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/Ethernet.h"
#include "driver/RecordWriter.h"
#include "driver/RingWalk.h"
#include "driver/SlotWalk.h"

namespace {

// The header fields, straight, once per frame of every loan: no more work
// than the frame needs; the tag, when there is one, put back.
template <typename THeader>
std::optional<PACKET_FRAME> InPlace(THeader* frame) {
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
  const TCapturedFrame captured = CapturedFrameOf(frame);
  const uint32_t wire = captured.WireLength;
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
  std::memmove(start, captured.Data, EthernetTypeOffset);
  const uint8_t tag[VlanTagLength] = {
      static_cast<uint8_t>(captured.VlanTpid >> 8), static_cast<uint8_t>(captured.VlanTpid & 0xff),
      static_cast<uint8_t>(captured.VlanTci >> 8), static_cast<uint8_t>(captured.VlanTci & 0xff)};
  std::memcpy(start + EthernetTypeOffset, tag, VlanTagLength);
  lent.Data = start;
  const bool cut = captured.Captured < captured.WireLength;
  lent.Captured = cut ? captured.Captured : captured.Captured + VlanTagLength;
  return lent;
}

}  // namespace

std::optional<PACKET_FRAME> FrameInPlace(tpacket3_hdr* frame) {
  return InPlace(frame);
}

std::optional<PACKET_FRAME> FrameInPlace(tpacket2_hdr* frame) {
  return InPlace(frame);
}
