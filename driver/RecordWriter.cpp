#include "driver/RecordWriter.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/Ethernet.h"
#include "base/FrameLength.h"
#include "base/bpf.h"

namespace {

uint32_t SaturatingAdd(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                      : a + b;
}

}  // namespace

TCapturedFrame CapturedFrameOf(const tpacket3_hdr* frame) {
  TCapturedFrame captured;
  captured.FData = reinterpret_cast<const uint8_t*>(frame) + frame->tp_mac;
  captured.FCaptured = frame->tp_snaplen;
  captured.FWireLength = frame->tp_len;
  captured.FSeconds = frame->tp_sec;
  captured.FMicroseconds = frame->tp_nsec / 1000;
  if ((frame->tp_status & TP_STATUS_VLAN_VALID) != 0) {
    captured.FHasVlanTag = true;
    captured.FVlanTci = frame->hv1.tp_vlan_tci;
    // Kernels before the TPID field only took 802.1Q tags out.
    captured.FVlanTpid =
        (frame->tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? frame->hv1.tp_vlan_tpid : VlanTpid;
  }
  return captured;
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
  // A tag is only put back where it belongs: after both addresses.
  bool insertTag = frame.FHasVlanTag && frame.FCaptured >= EthernetTypeOffset;
  uint32_t wireLength = SaturatingAdd(frame.FWireLength, frame.FHasVlanTag ? VlanTagLength : 0);
  const auto place =
      PlaceRecord(FEnd, FLength, uint64_t{frame.FCaptured} + (insertTag ? VlanTagLength : 0));
  if (!place) {
    return false;
  }

  std::memset(FBuffer + FEnd, 0, place->FStart - FEnd);
  bpf_hdr header{};
  header.bh_tstamp.tv_sec = frame.FSeconds;
  header.bh_tstamp.tv_usec = frame.FMicroseconds;
  header.bh_caplen = place->FCaptured;
  header.bh_datalen = OriginalLength(wireLength, place->FCaptured);
  header.bh_hdrlen = BPF_HDR_LEN;
  // The header's packed size, not sizeof(bpf_hdr): the frame follows at 18.
  std::memcpy(FBuffer + place->FStart, &header, BPF_HDR_LEN);
  CopyFrame(frame, FBuffer + place->FStart + BPF_HDR_LEN, place->FCaptured);
  FEnd = place->FStart + BPF_HDR_LEN + place->FCaptured;
  return true;
}

void TRecordWriter::CopyFrame(const TCapturedFrame& frame, uint8_t* out, uint32_t captured) const {
  if (!frame.FHasVlanTag || frame.FCaptured < EthernetTypeOffset) {
    std::memcpy(out, frame.FData, std::min(captured, frame.FCaptured));
    return;
  }
  uint32_t head = std::min(captured, EthernetTypeOffset);
  std::memcpy(out, frame.FData, head);
  const uint8_t tag[VlanTagLength] = {
      static_cast<uint8_t>(frame.FVlanTpid >> 8), static_cast<uint8_t>(frame.FVlanTpid & 0xff),
      static_cast<uint8_t>(frame.FVlanTci >> 8), static_cast<uint8_t>(frame.FVlanTci & 0xff)};
  uint32_t tagBytes = std::min(captured - head, VlanTagLength);
  std::memcpy(out + head, tag, tagBytes);
  uint32_t rest = captured - head - tagBytes;
  std::memcpy(out + head + tagBytes, frame.FData + EthernetTypeOffset,
              std::min(rest, frame.FCaptured - EthernetTypeOffset));
}
