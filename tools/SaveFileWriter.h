// Captured frames into pcap files through libpcap's savefile writer: one
// file, standard output, or a ring of files that rotates by size.
//
// A write that fails (a full disk, a file that went away) ends the writing:
// the file is cut back to its last whole record, so it stays readable with
// every frame that reached it whole, and Error() says why.
//
// Thread rules: one thread at a time (the thread that takes the frames while
// capture runs, the main thread after it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "component/Gander.h"

struct pcap;
struct pcap_dumper;

struct TSaveFileOptions {
  std::string Path;  // "-": the output stream given to Open
  uint32_t SnapLength = 262144;
  uint64_t FileBytes = 0;  // a new file before one would pass this; 0: one file
  uint32_t FileCount = 0;  // with FileBytes: files in the ring; 0: no limit
};

// The name of the index-th file of a ring, as tcpdump names them: path
// itself for the first when there is no count, otherwise path and the index,
// zero-padded to the digits of count - 1.
std::string RingFileName(const std::string& path, uint32_t index, uint32_t count);

class TSaveFileWriter {
 public:
  // Opens the first file (writes its header); nullptr with error set when
  // it cannot. standardOutput is where "-" writes.
  static std::unique_ptr<TSaveFileWriter> Open(const TSaveFileOptions& options,
                                               FILE* standardOutput, std::string& error);
  ~TSaveFileWriter();
  TSaveFileWriter(const TSaveFileWriter&) = delete;
  TSaveFileWriter& operator=(const TSaveFileWriter&) = delete;

  // Adds one frame, cut to the snapshot length. False once writing failed.
  bool Write(const TCaptureRecordHeader& header, const uint8_t* frame);
  // Writes out what is buffered and closes the file; false when that failed.
  bool Close();

  // Why writing stopped; empty while it works.
  const std::string& Error() const { return FError; }

 private:
  explicit TSaveFileWriter(const TSaveFileOptions& options, FILE* standardOutput);

  bool OpenFile(const std::string& name);
  bool StartNextFile();
  // Flushes; on failure cuts the file back and closes it.
  bool Flush();
  bool CheckWritten();
  // Ends a file whose write failed with errno code: drops what stdio still
  // holds and cuts a regular file back to its last whole record.
  void Fail(int code);
  void CloseFile();

  TSaveFileOptions FOptions;
  FILE* FStandardOutput;
  pcap* FDead = nullptr;  // the link type and snapshot length the files carry
  pcap_dumper* FDumper = nullptr;
  FILE* FFile = nullptr;  // the dumper's stream
  std::string FName;      // of the current file
  bool FRegular = false;  // a regular file, which can be cut back
  uint32_t FIndex = 0;    // of the current file in the ring
  uint64_t FBytes = 0;    // handed to stdio for the current file
  uint64_t FFlushed = 0;  // of those, known to be in the file
  // Where each record handed over since the last good flush ends.
  std::vector<uint64_t> FRecordEnds;
  std::string FError;
};
