// The Ethernet frames of a pcap or pcapng file, read through libpcap's
// savefile reader, one record at a time.
//
//   gander::TSaveFileReader file("eth0.pcap");
//   file.SetFilter("vlan and arp");  // optional, tcpdump's language
//   while (const auto frame = file.Next()) {
//     Use(frame->Bytes, frame->OriginalLength, frame->Time);
//   }
//
// The file is not trusted: libpcap checks each record against the file's
// snapshot length and the bytes present; here a file of another link type
// is refused, and records too short for an Ethernet header are passed over,
// as a live capture never hands them out. Times keep the file's resolution:
// microseconds, or nanoseconds from a file that has them; a pcapng time
// past what TClock holds (the year 2262) comes as the nearest it holds.
//
// Errors are thrown as gander::TError (gander/Error.h): code() is the
// system's errno when the file cannot be opened (ENOENT, EACCES),
// Errc::BadFile when it is no capture file of Ethernet frames or is damaged
// (what() names the file and, past its header, the record where the damage
// is: the frames before it have been handed out), Errc::BadFilter for an
// expression that does not compile.
//
// Thread rules: one thread at a time; a reader may pass to another thread
// when the hand-over synchronises.
//
// This header includes only standard headers and gander/ ones: libpcap
// stays inside the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "gander/Frame.h"

namespace gander {

class TSaveFileReader {
 public:
  // Opens path ("-": standard input). Throws TError.
  explicit TSaveFileReader(const std::string& path);
  // Reads stream, which the reader owns from here on (it is closed also
  // when this throws); name is what messages call it. Throws TError.
  TSaveFileReader(FILE* stream, const std::string& name);
  ~TSaveFileReader();
  TSaveFileReader(TSaveFileReader&& other) noexcept;
  TSaveFileReader& operator=(TSaveFileReader&& other) noexcept;
  TSaveFileReader(const TSaveFileReader&) = delete;
  TSaveFileReader& operator=(const TSaveFileReader&) = delete;

  // From now on Next hands out only the frames expression passes, in
  // tcpdump's language, judged as libpcap judges a file's frames: VLAN
  // tags in place, as Gander's live capture filter judges them. The empty
  // expression passes every frame. Throws TError (Errc::BadFilter, with
  // libpcap's reason) when it does not compile; the filter before stays.
  void SetFilter(const std::string& expression);

  // The next Ethernet frame, at least 14 bytes, or nullopt where the file
  // ends whole. The bytes are valid until the next call on this reader.
  // Throws TError (Errc::BadFile) where the file is damaged or cut short,
  // and again on every later call.
  std::optional<TFrame> Next();

 private:
  class TFile;
  std::unique_ptr<TFile> FFile;
};

}  // namespace gander
