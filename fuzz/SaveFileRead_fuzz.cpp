// ganderdump -r's reading over whatever file it is given: the input is the
// file's bytes, pcap or pcapng or neither, read through the library's
// savefile reader (libpcap's, and our checks around it), each frame
// formatted as its row.
//
// Properties: the reader ends (a frame, then the end or a damage report),
// never hands out a frame shorter than an Ethernet header or longer than it
// says, and a file it refuses or finds damaged always comes with a reason.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "component/FrameText.h"
#include "fuzz/Require.h"
#include "gander/Error.h"
#include "gander/SaveFileReader.h"

using namespace gander;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;  // fmemopen refuses an empty buffer
  }
  FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  GANDER_REQUIRE(stream != nullptr);
  std::optional<gander::TSaveFileReader> reader;
  try {
    reader.emplace(stream, "input");
  } catch (const gander::TError& error) {
    GANDER_REQUIRE(error.code() == gander::Errc::BadFile);
    return 0;
  }
  volatile uint8_t sink = 0;
  try {
    while (const auto frame = reader->Next()) {
      GANDER_REQUIRE(frame->Bytes.size() >= sizeof(ETHERNET_HDR));
      GANDER_REQUIRE(frame->OriginalLength >= frame->Bytes.size());
      // Every byte the frame promises is there (AddressSanitizer watches).
      for (const std::byte byte : frame->Bytes) {
        sink = sink ^ static_cast<uint8_t>(byte);
      }
      TFrameLine row;
      FormatFrameLine(*reinterpret_cast<const ETHERNET_HDR*>(frame->Bytes.data()), row);
      GANDER_REQUIRE(row.back() == '\n');
    }
  } catch (const gander::TError& error) {
    GANDER_REQUIRE(error.code() == gander::Errc::BadFile);
    GANDER_REQUIRE(std::string(error.what()).starts_with("input: "));
  }
  return 0;
}
