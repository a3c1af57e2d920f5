#include "driver/RecordWriter.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/Ethernet.h"
#include "base/FrameLength.h"
#include "base/bpf.h"

namespace gander {

namespace {

uint32_t SaturatingAdd(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                      : a + b;
}

}  // namespace

namespace {

// Both header versions name their fields alike; only the VLAN fields sit
// elsewhere.
template <typename THeader>
TCapturedFrame CapturedFrameWith(const THeader* frame, uint16_t tci, uint16_t tpid) {
  TCapturedFrame captured;
  captured.Data = reinterpret_cast<const uint8_t*>(frame) + frame->tp_mac;
  captured.Captured = frame->tp_snaplen;
  captured.WireLength = frame->tp_len;
  captured.Seconds = frame->tp_sec;
  captured.Microseconds = frame->tp_nsec / 1000;
  if ((frame->tp_status & TP_STATUS_VLAN_VALID) != 0) {
    captured.HasVlanTag = true;
    captured.VlanTci = tci;
    // Kernels before the TPID field only took 802.1Q tags out.
    captured.VlanTpid = (frame->tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? tpid : VlanTpid;
  }
  return captured;
}

}  // namespace

TCapturedFrame CapturedFrameOf(const tpacket3_hdr* frame) {
  return CapturedFrameWith(frame, frame->hv1.tp_vlan_tci, frame->hv1.tp_vlan_tpid);
}

TCapturedFrame CapturedFrameOf(const tpacket2_hdr* frame) {
  return CapturedFrameWith(frame, frame->tp_vlan_tci, frame->tp_vlan_tpid);
}

std::optional<TRecordPlace> PlaceRecord(size_t end, size_t length, uint64_t captured) {
  // Every length is compared with what is left, so nothing here can wrap.
  const size_t padding = (4 - end % 4) % 4;
  if (end > length || length - end < padding || length - end - padding < BPF_HDR_LEN) {
    return std::nullopt;
  }
  const size_t start = end + padding;
  const size_t room = length - start - BPF_HDR_LEN;
  if (captured > room) {
    if (end != 0) {
      return std::nullopt;  // waits for the next receive
    }
    captured = room;
  }
  // The header's captured length is 32 bits; only a tag on a frame of
  // nearly 4 GiB would need more.
  return TRecordPlace{start, static_cast<uint32_t>(std::min<uint64_t>(
                                 captured, std::numeric_limits<uint32_t>::max()))};
}

bool TRecordWriter::Append(const TCapturedFrame& frame) {
  // A tag is only put back where it belongs: after both addresses. A frame
  // the kernel cut (a snapshot length) stays as long as the cut, as the
  // tag had been there when it was cut: the tag goes in, the cut's last
  // bytes go.
  bool insertTag = frame.HasVlanTag && frame.Captured >= EthernetTypeOffset;
  const bool cut = frame.Captured < frame.WireLength;
  uint32_t wireLength = SaturatingAdd(frame.WireLength, frame.HasVlanTag ? VlanTagLength : 0);
  const auto place = PlaceRecord(
      FEnd, FLength, uint64_t{frame.Captured} + (insertTag && !cut ? VlanTagLength : 0));
  if (!place) {
    return false;
  }

  std::memset(FBuffer + FEnd, 0, place->Start - FEnd);
  bpf_hdr header{};
  header.bh_tstamp.tv_sec = frame.Seconds;
  header.bh_tstamp.tv_usec = frame.Microseconds;
  header.bh_caplen = place->Captured;
  header.bh_datalen = OriginalLength(wireLength, place->Captured);
  header.bh_hdrlen = BPF_HDR_LEN;
  // The header's packed size, not sizeof(bpf_hdr): the frame follows at 18.
  std::memcpy(FBuffer + place->Start, &header, BPF_HDR_LEN);
  CopyFrame(frame, FBuffer + place->Start + BPF_HDR_LEN, place->Captured);
  FEnd = place->Start + BPF_HDR_LEN + place->Captured;
  return true;
}

void TRecordWriter::CopyFrame(const TCapturedFrame& frame, uint8_t* out, uint32_t captured) const {
  if (!frame.HasVlanTag || frame.Captured < EthernetTypeOffset) {
    std::memcpy(out, frame.Data, std::min(captured, frame.Captured));
    return;
  }
  uint32_t head = std::min(captured, EthernetTypeOffset);
  std::memcpy(out, frame.Data, head);
  const uint8_t tag[VlanTagLength] = {
      static_cast<uint8_t>(frame.VlanTpid >> 8), static_cast<uint8_t>(frame.VlanTpid & 0xff),
      static_cast<uint8_t>(frame.VlanTci >> 8), static_cast<uint8_t>(frame.VlanTci & 0xff)};
  uint32_t tagBytes = std::min(captured - head, VlanTagLength);
  std::memcpy(out + head, tag, tagBytes);
  uint32_t rest = captured - head - tagBytes;
  std::memcpy(out + head + tagBytes, frame.Data + EthernetTypeOffset,
              std::min(rest, frame.Captured - EthernetTypeOffset));
}

}  // namespace gander
