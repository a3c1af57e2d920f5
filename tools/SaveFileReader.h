// The frames of a pcap or pcapng file, read through libpcap's savefile
// reader, one record at a time.
//
// The file is not trusted: libpcap checks each record against the file's
// snapshot length and the bytes present; here a file of another link type
// is refused, and records too short for an Ethernet header are passed over,
// as a live capture never hands them out.
//
// Thread rules: one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "component/Gander.h"

struct pcap;

class TSaveFileReader {
 public:
  enum class TStatus {
    Frame,    // header and frame are set
    End,      // the file ended where a record may end
    Damaged,  // the file is damaged or cut short here; Error() says how
  };

  // Opens path ("-": standard input); nullptr with error set when it is
  // no capture file of Ethernet frames.
  static std::unique_ptr<TSaveFileReader> Open(const std::string& path, std::string& error);
  // As Open, over a stream it then owns; name is what messages call it.
  static std::unique_ptr<TSaveFileReader> OpenStream(FILE* stream, const std::string& name,
                                                     std::string& error);
  ~TSaveFileReader();
  TSaveFileReader(const TSaveFileReader&) = delete;
  TSaveFileReader& operator=(const TSaveFileReader&) = delete;

  // The next Ethernet frame. The frame holds header.CapturedLength bytes,
  // at least an Ethernet header's, and is valid until the next call.
  TStatus Next(TCaptureRecordHeader& header, const uint8_t*& frame);

  // From now on Next hands out only the frames expression passes, in
  // tcpdump's language, judged as libpcap judges a file's frames (VLAN tags
  // in place, as a live capture's filter judges them); the empty expression
  // passes every frame. False with error set to libpcap's reason when it
  // does not compile.
  bool SetFilter(const std::string& expression, std::string& error);

  const std::string& Error() const { return FError; }

 private:
  TSaveFileReader(pcap* handle, std::string name) : FHandle(handle), FName(std::move(name)) {}
  static std::unique_ptr<TSaveFileReader> Checked(pcap* handle, const std::string& name,
                                                  std::string& error);

  pcap* FHandle;
  std::string FName;
  std::string FError;
};
