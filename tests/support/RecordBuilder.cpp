#include "tests/support/RecordBuilder.h"

#include <cstring>

#include "capture/bpf.h"

namespace gander {

size_t TRecordBuilder::AddHeader(uint32_t caplen, uint16_t hdrlen) {
  const size_t offset = FBytes.size();
  bpf_hdr header{};
  header.bh_tstamp = {1700000000, 250000};
  header.bh_caplen = caplen;
  header.bh_datalen = caplen;
  header.bh_hdrlen = hdrlen;
  // The record header is packed: 18 bytes, not sizeof(bpf_hdr).
  FBytes.resize(offset + BPF_HDR_LEN);
  std::memcpy(FBytes.data() + offset, &header, BPF_HDR_LEN);
  return offset;
}

size_t TRecordBuilder::Add(uint32_t caplen, uint8_t fill, uint16_t hdrlen) {
  const size_t offset = AddHeader(caplen, hdrlen);
  if (hdrlen > BPF_HDR_LEN) {
    AddBytes(hdrlen - BPF_HDR_LEN, 0);
  }
  AddBytes(caplen, fill);
  AddBytes((4 - FBytes.size() % 4) % 4, 0);
  return offset;
}

void TRecordBuilder::AddBytes(size_t count, uint8_t value) {
  FBytes.insert(FBytes.end(), count, value);
}

size_t TRecordBuilder::AddFrame(std::span<const uint8_t> frame) {
  const size_t offset = AddHeader(static_cast<uint32_t>(frame.size()), BPF_HDR_LEN);
  FBytes.insert(FBytes.end(), frame.begin(), frame.end());
  AddBytes((4 - FBytes.size() % 4) % 4, 0);
  return offset;
}

std::vector<uint8_t> RecordsOf(const std::vector<std::vector<uint8_t>>& frames) {
  TRecordBuilder builder;
  for (const std::vector<uint8_t>& frame : frames) {
    builder.AddFrame(frame);
  }
  return builder.Bytes();
}

}  // namespace gander
