// Frames into pcap files, byte for byte as libpcap writes them: one file,
// standard output (or a stream of the caller's), or a ring of files that
// rotates by size, named as tcpdump names them. Records gather in a buffer
// and go out 128 KiB or so at a time, in whole records.
//
//   gander::TSaveFileWriter file({.Path = "eth0.pcap", .SnapLength = 128});
//   file.Write(frame);  // for each frame: its bytes, wire length and time
//   file.Close();       // throws if the last frames did not reach the disk
//
// Errors are thrown as gander::TError (gander/Error.h): code() is the
// system's errno (ENOSPC for a full disk, ENOENT for a missing directory),
// what() names the file. A write that fails ends the writing: the file is
// cut back to its last whole record, so it stays readable with every frame
// that reached it whole, and every later Write and Close throws the same
// error again. A frame whose time a pcap file cannot hold is refused
// (EOVERFLOW) before anything is written, and the writer goes on.
//
// Thread rules: one thread at a time. A writer may pass from one thread to
// another (the capture thread writes, the main thread closes) when the
// hand-over synchronises, as a mutex or an acquire/release pair does.
// Write allocates nothing and throws only on failure, so it can be called
// once per frame on a capture thread.
//
// This header includes only standard headers and gander/ ones: libpcap
// stays inside the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "gander/Frame.h"

namespace gander {

// The most bytes of a frame a file keeps: libpcap's largest snapshot length,
// which no frame reaches.
inline constexpr uint32_t MaxSnapLength = 262144;

struct TSaveFileOptions {
  // The file to write; "-": Stream. With FileBytes, the first name of the
  // ring (see RingFileName).
  //
  // Files are opened as the calling process's effective user and never
  // through a symbolic link at the last component of the name. A new file
  // is made with mode 0600, whatever the umask: a capture may hold anyone's
  // traffic. An existing regular file is replaced only when it belongs to
  // that user, may be written by them and has no other name (hard link),
  // and then by a new file made beside it and renamed over it, never by
  // writing into it: no name added or taken away meanwhile can lead the
  // writing into another file. Root is no exception. The directory must
  // let that user make files. Without a ring, the name may also be a character
  // device (/dev/null) or a FIFO of that user's, which is waited on until
  // a reader opens it; a ring's files must be regular. Anything else is
  // refused with EPERM (a symbolic link: ELOOP), naming the reason, and
  // nothing is written there.
  std::string Path;
  // Where "-" writes: nullptr for standard output. The writer flushes it
  // and writes through a copy of its descriptor, which Close closes; the
  // stream itself stays the caller's.
  FILE* Stream = nullptr;
  // Frames longer than this are cut to it; their wire length is kept.
  // From 1 to MaxSnapLength.
  uint32_t SnapLength = MaxSnapLength;
  // Starts the next file of the ring before one would pass this many
  // bytes (a file takes at least one frame, however large); 0: one file.
  // Ignored for "-".
  uint64_t FileBytes = 0;
  // With FileBytes: files in the ring, the oldest overwritten; 0: no limit.
  uint32_t FileCount = 0;
};

// The name of the index-th file of a ring, as tcpdump names them: path
// itself for the first when there is no count, otherwise path and the index,
// zero-padded to the digits of count - 1.
std::string RingFileName(const std::string& path, uint32_t index, uint32_t count);

class TSaveFileWriter {
 public:
  // Opens the first file and writes its header out, so that a disk that is
  // already full says so here. Throws TError.
  explicit TSaveFileWriter(const TSaveFileOptions& options);
  // Closes the file; a failure to write out the last frames is not raised
  // here (destructors never throw): call Close to learn of it.
  ~TSaveFileWriter();
  TSaveFileWriter(TSaveFileWriter&& other) noexcept;
  TSaveFileWriter& operator=(TSaveFileWriter&& other) noexcept;
  TSaveFileWriter(const TSaveFileWriter&) = delete;
  TSaveFileWriter& operator=(const TSaveFileWriter&) = delete;

  // Adds one frame: its bytes cut to the snapshot length, its original
  // length (at least the bytes it has) and its time, to the microsecond
  // (the part below is dropped). pcap files hold times from 1970 to
  // 2038-01-19 03:14:07.999999 UTC, as libpcap reads their 32-bit
  // seconds signed; a time outside is refused with EOVERFLOW. Throws
  // TError; on a closed or moved-from writer, EBADF.
  void Write(const TFrame& frame);
  // Writes out what is buffered and closes the file. Throws TError when
  // that failed, or when a Write failed before; closing again does nothing
  // more (and throws again after a failure).
  void Close();

 private:
  class TFiles;
  std::unique_ptr<TFiles> FFiles;
};

}  // namespace gander
