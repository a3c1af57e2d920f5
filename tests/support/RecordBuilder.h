// Capture records laid out as the driver writes them, for scripted receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gander {

class TRecordBuilder {
 public:
  // Appends a record whose frame is caplen bytes of fill, padded with zeros
  // to the next 4-byte boundary; returns the record's offset.
  size_t Add(uint32_t caplen, uint8_t fill, uint16_t hdrlen = 18);
  // Appends a header alone, claiming whatever lengths it is given; returns
  // its offset.
  size_t AddHeader(uint32_t caplen, uint16_t hdrlen);
  void AddBytes(size_t count, uint8_t value);
  // Appends a record holding the whole frame; returns its offset.
  size_t AddFrame(std::span<const uint8_t> frame);

  const std::vector<uint8_t>& Bytes() const { return FBytes; }
  size_t Size() const { return FBytes.size(); }

 private:
  std::vector<uint8_t> FBytes;
};

// The records of one receive that brought these frames, whole.
std::vector<uint8_t> RecordsOf(const std::vector<std::vector<uint8_t>>& frames);

}  // namespace gander
