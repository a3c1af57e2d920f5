// ganderdump -r's reading over whatever file it is given: the input is the
// file's bytes, pcap or pcapng or neither, read through libpcap's savefile
// reader and our checks around it, each frame formatted as its row.
//
// Properties: the reader ends (a frame, then the end or a damage report),
// never hands out a frame shorter than an Ethernet header or longer than it
// says, and a damaged file always comes with a reason.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/Require.h"
#include "tools/DumpRow.h"
#include "tools/SaveFileReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;  // fmemopen refuses an empty buffer
  }
  FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  GANDER_REQUIRE(stream != nullptr);
  std::string error;
  auto reader = TSaveFileReader::OpenStream(stream, "input", error);
  if (!reader) {
    GANDER_REQUIRE(!error.empty());
    return 0;
  }
  TCaptureRecordHeader header{};
  const uint8_t* frame = nullptr;
  TSaveFileReader::TStatus status;
  uint64_t frames = 0;
  volatile uint8_t sink = 0;
  while ((status = reader->Next(header, frame)) == TSaveFileReader::TStatus::Frame) {
    GANDER_REQUIRE(header.CapturedLength >= sizeof(ETHERNET_HDR));
    GANDER_REQUIRE(header.OriginalLength >= header.CapturedLength);
    // Every byte the header promises is there (AddressSanitizer watches).
    for (uint32_t i = 0; i < header.CapturedLength; ++i) {
      sink = sink ^ frame[i];
    }
    TDumpRow row;
    FormatDumpRow(*reinterpret_cast<const ETHERNET_HDR*>(frame), row);
    GANDER_REQUIRE(row.back() == '\n');
    ++frames;
  }
  GANDER_REQUIRE(status == TSaveFileReader::TStatus::End || !reader->Error().empty());
  (void)frames;
  return 0;
}
