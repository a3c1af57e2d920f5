// Frames into capture files: pcap, byte for byte as libpcap writes it, or
// pcapng as Wireshark's dumpcap writes it (a section header naming the
// application and the system, an interface description per interface, a
// block per frame with nanosecond times, the capture's counts at the end).
// One file, standard output (or a stream of the caller's), or a ring of
// files that rotates by size, named as tcpdump names them. Records gather
// in a buffer and go out 128 KiB or so at a time, in whole records.
//
//   gander::TSaveFileWriter file({.Path = "eth0.pcap", .SnapLength = 128});
//   file.Write(frame);  // for each frame: its bytes, wire length and time
//   file.Close();       // throws if the last frames did not reach the disk
//
//   gander::TSaveFileWriter both({.Path = "both.pcapng",
//                                 .Format = gander::TSaveFileFormat::Pcapng,
//                                 .Interfaces = {gander::DescribeInterface("eth0"),
//                                                gander::DescribeInterface("eth1")},
//                                 .Application = "mytool 1.0"});
//   both.Write(frame, {.Interface = 1});  // a frame of eth1
//   both.SetCounts(0, {.Received = 10, .Dropped = 0, .Delivered = 10});
//   both.Close();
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

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gander/Frame.h"

namespace gander {

// The most bytes of a frame a file keeps: libpcap's largest snapshot length,
// which no frame reaches.
inline constexpr uint32_t MaxSnapLength = 262144;

enum class TSaveFileFormat {
  Pcap,    // one interface, no counts
  Pcapng,  // interfaces named, counts and a comment
};

// How finely a file keeps the frames' times.
enum class TSaveFilePrecision {
  FormatDefault,  // microseconds in pcap (as most readers expect), nanoseconds in pcapng
  Microseconds,   // pcap's classic magic; pcapng's if_tsresol 6
  Nanoseconds,    // pcap's nanosecond magic (0xa1b23c4d, libpcap 1.5 and later); if_tsresol 9
};

// What a pcapng file says about an interface, beside its link type
// (Ethernet) and the snapshot length. Every part but the name is optional.
struct TSaveFileInterface {
  struct TIPv4 {
    std::array<uint8_t, 4> Address{};
    std::array<uint8_t, 4> Mask{};
    bool operator==(const TIPv4&) const = default;
  };
  struct TIPv6 {
    std::array<uint8_t, 16> Address{};
    uint8_t PrefixLength = 0;
    bool operator==(const TIPv6&) const = default;
  };
  std::string Name{};
  std::string Description{};
  std::optional<std::array<uint8_t, 6>> Mac{};
  std::vector<TIPv4> IPv4{};
  std::vector<TIPv6> IPv6{};

  bool operator==(const TSaveFileInterface&) const = default;
};

// The interface of that name as the system sees it now: its hardware
// address and IP addresses where it has them; only the name when there is
// no such interface. Any thread.
TSaveFileInterface DescribeInterface(const std::string& name);

// Where a frame came from: the index of its interface in
// TSaveFileOptions::Interfaces, and its direction (gander/Frame.h). A pcap
// file keeps neither.
struct TFrameOrigin {
  uint32_t Interface = 0;
  TFrameDirection Direction = TFrameDirection::Unknown;
};

// A capture's counts for one interface, as its statistics show them.
struct TSaveFileCounts {
  uint64_t Received = 0;   // frames the capture received
  uint64_t Dropped = 0;    // of those, frames lost for want of room
  uint64_t Delivered = 0;  // frames handed to the program
};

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
  // Starts the next file once a frame's time reaches the next multiple of
  // this many seconds since 1970, as dumpcap's -b interval: does; Path is
  // then a strftime(3) pattern, filled in with the local time at the
  // interval's start (tcpdump's -G names), and with FileBytes too the files
  // within an interval are numbered after it. 0: by size only. Ignored for
  // "-"; not with FileCount (EINVAL).
  //
  // Every file of a ring (FileBytes or FileSeconds) is written under a
  // hidden name beside its own, ".NAME.XXXXXX.part", and renamed to its
  // name once it is complete: ended for the next one, closed, or cut back
  // to its last whole record after a failed write. A reader watching the
  // directory never finds a file under its name that is still growing.
  uint32_t FileSeconds = 0;
  // Each frame written out by its Write, for a reader that follows the file
  // as it grows (tcpdump -U): a write() a frame instead of one per 128 KiB.
  bool WriteEachFrame = false;
  TSaveFileFormat Format = TSaveFileFormat::Pcap;
  // Microseconds cut the part below off; a reader that knows only pcap's
  // classic magic (libpcap before 1.5) cannot read a pcap file of
  // nanoseconds.
  TSaveFilePrecision Precision = TSaveFilePrecision::FormatDefault;
  // pcapng: the interfaces, each frame naming its own by index; none: one
  // interface without a name. pcap: at most one, and only its index is
  // taken (a pcap file cannot say which interface a frame came from).
  std::vector<TSaveFileInterface> Interfaces{};
  // pcapng: the program that wrote the file, and a comment on the capture
  // (both may be empty). The system's name and release are added.
  std::string Application{};
  std::string Comment{};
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
  // length (at least the bytes it has) and its time, to the precision the
  // options chose (below it the time is cut). A pcap file holds
  // times from 1970 to 2038-01-19 03:14:07 UTC (its last second whole), as
  // libpcap reads their 32-bit seconds signed; a pcapng file from 1970 on. A time outside is
  // refused with EOVERFLOW, and an origin whose interface the options do not list with EINVAL,
  // before anything is written; the writer goes on. Throws TError; on a closed or moved-from
  // writer, EBADF.
  void Write(const TFrame& frame, const TFrameOrigin& origin = {});
  // pcapng: the counts each file written from now on ends with (in an
  // interface statistics block), stamped with the time of this call; call
  // it before Close for the last file to have them. A file ended before
  // this was first called has none. Ignored for pcap. Throws TError
  // (EINVAL) for an interface the options do not list.
  void SetCounts(uint32_t interface, const TSaveFileCounts& counts);
  // Writes out what is buffered and closes the file. Throws TError when
  // that failed, or when a Write failed before; closing again does nothing
  // more (and throws again after a failure).
  void Close();

 private:
  class TFiles;
  std::unique_ptr<TFiles> FFiles;
};

}  // namespace gander
