// Turns captured frames into capture records (base/bpf.h) in a caller's
// buffer: an 18-byte header, the frame, then padding to the next 4-byte
// boundary where the next record starts.
#pragma once

#include <linux/if_packet.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace gander {

// What a record needs to know about one frame the kernel captured.
struct TCapturedFrame {
  const uint8_t* Data = nullptr;  // the frame from its MAC header
  uint32_t Captured = 0;          // bytes present at Data
  uint32_t WireLength = 0;        // the frame's length as the kernel received it
  uint32_t Seconds = 0;
  uint32_t Microseconds = 0;
  // The kernel takes a VLAN tag out of a received frame and keeps it beside
  // it; the record puts it back, so the frame reads as it was on the wire.
  bool HasVlanTag = false;
  uint16_t VlanTpid = 0;
  uint16_t VlanTci = 0;
};

// The frame a TPACKET_V3 or TPACKET_V2 frame header describes.
TCapturedFrame CapturedFrameOf(const tpacket3_hdr* frame);
TCapturedFrame CapturedFrameOf(const tpacket2_hdr* frame);

// Where one record goes in a caller's buffer.
struct TRecordPlace {
  size_t Start;       // from the buffer start; a multiple of 4
  uint32_t Captured;  // frame bytes the record holds
};

// The place of the record after those ending at end, in a buffer of length
// bytes, for a frame of captured bytes (tag included): the next 4-byte
// boundary. Nothing when the record does not fit there, except for the first
// record (end 0), which is cut to fit when the buffer holds its header.
// Positions are in the buffer's width, never 32 bits: past a record ending
// just short of 4 GiB the next start is past 4 GiB, not back at 0.
std::optional<TRecordPlace> PlaceRecord(size_t end, size_t length, uint64_t captured);

class TRecordWriter {
 public:
  // buffer holds length bytes; a buffer shorter than BPF_HDR_LEN takes no
  // record.
  TRecordWriter(uint8_t* buffer, size_t length) : FBuffer(buffer), FLength(length) {}

  // Appends the frame's record. When it does not fit, nothing is written and
  // the result is false, except for the first record: a frame larger than
  // the whole buffer is cut to fit (its captured length says so).
  bool Append(const TCapturedFrame& frame);

  // Bytes from the buffer start to the end of the last record written.
  size_t BytesWritten() const { return FEnd; }

 private:
  void CopyFrame(const TCapturedFrame& frame, uint8_t* out, uint32_t captured) const;

  uint8_t* FBuffer;
  size_t FLength;
  size_t FEnd = 0;
};

}  // namespace gander
