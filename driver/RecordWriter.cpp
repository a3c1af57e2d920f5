#include "driver/RecordWriter.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "capture/bpf.h"

namespace {

// Destination and source addresses: the tag goes right after them.
constexpr uint32_t MacAddressBytes = 12;
constexpr uint32_t VlanTagBytes = 4;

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
    captured.FVlanTpid = (frame->tp_status & TP_STATUS_VLAN_TPID_VALID) != 0
                             ? frame->hv1.tp_vlan_tpid
                             : uint16_t{0x8100};
  }
  return captured;
}

bool TRecordWriter::Append(const TCapturedFrame& frame) {
  // A tag is only put back where it belongs: after both addresses.
  bool insertTag = frame.FHasVlanTag && frame.FCaptured >= MacAddressBytes;
  uint32_t captured = frame.FCaptured + (insertTag ? VlanTagBytes : 0);
  uint32_t wireLength = SaturatingAdd(frame.FWireLength, frame.FHasVlanTag ? VlanTagBytes : 0);

  uint32_t start = WordAlign(FEnd);
  uint64_t needed = uint64_t{BPF_HDR_LEN} + captured;
  if (start > FLength || needed > FLength - start) {
    if (FEnd != 0) {
      return false;  // waits for the next receive
    }
    captured = FLength - BPF_HDR_LEN;
  }

  std::memset(FBuffer + FEnd, 0, start - FEnd);
  bpf_hdr header{};
  header.bh_tstamp.tv_sec = frame.FSeconds;
  header.bh_tstamp.tv_usec = frame.FMicroseconds;
  header.bh_caplen = captured;
  header.bh_datalen = std::max(wireLength, captured);
  header.bh_hdrlen = BPF_HDR_LEN;
  // The header's packed size, not sizeof(bpf_hdr): the frame follows at 18.
  std::memcpy(FBuffer + start, &header, BPF_HDR_LEN);
  CopyFrame(frame, FBuffer + start + BPF_HDR_LEN, captured);
  FEnd = start + BPF_HDR_LEN + captured;
  return true;
}

void TRecordWriter::CopyFrame(const TCapturedFrame& frame, uint8_t* out, uint32_t captured) const {
  if (!frame.FHasVlanTag || frame.FCaptured < MacAddressBytes) {
    std::memcpy(out, frame.FData, std::min(captured, frame.FCaptured));
    return;
  }
  uint32_t head = std::min(captured, MacAddressBytes);
  std::memcpy(out, frame.FData, head);
  const uint8_t tag[VlanTagBytes] = {
      static_cast<uint8_t>(frame.FVlanTpid >> 8), static_cast<uint8_t>(frame.FVlanTpid & 0xff),
      static_cast<uint8_t>(frame.FVlanTci >> 8), static_cast<uint8_t>(frame.FVlanTci & 0xff)};
  uint32_t tagBytes = std::min(captured - head, VlanTagBytes);
  std::memcpy(out + head, tag, tagBytes);
  uint32_t rest = captured - head - tagBytes;
  std::memcpy(out + head + tagBytes, frame.FData + MacAddressBytes,
              std::min(rest, frame.FCaptured - MacAddressBytes));
}
