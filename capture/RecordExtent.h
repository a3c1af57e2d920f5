// Where one capture record's frame lies: the check both the read's walk
// (capture/Pcap.cpp) and the count of records a receive took
// (capture/DriverCounts.cpp) make before they trust a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "capture/bpf.h"

namespace gander {

// Where a record's frame starts and ends, as offsets from the record start.
struct TRecordExtent {
  size_t FrameStart;
  size_t FrameEnd;  // 0: the record is malformed
};

// The driver's records are not trusted: a header length below the header's
// own size, or a header or frame running past end, makes the record
// malformed.
inline TRecordExtent ExtentOf(const uint8_t* buffer, size_t pos, size_t end) {
  if (end - pos < BPF_HDR_LEN) {
    return {0, 0};
  }
  const uint8_t* record = buffer + pos;
  uint32_t caplen;
  uint16_t hdrlen;
  std::memcpy(&caplen, record + offsetof(bpf_hdr, bh_caplen), sizeof caplen);
  std::memcpy(&hdrlen, record + offsetof(bpf_hdr, bh_hdrlen), sizeof hdrlen);
  if (hdrlen < BPF_HDR_LEN || uint64_t{caplen} + hdrlen > end - pos) {
    return {0, 0};
  }
  return {size_t{hdrlen}, size_t{caplen} + hdrlen};
}

// Where the record after the one at pos starts; records start at 4-byte
// boundaries.
inline size_t NextRecord(size_t pos, const TRecordExtent& extent) {
  return pos + WordAlign(static_cast<uint32_t>(extent.FrameEnd));
}

}  // namespace gander
