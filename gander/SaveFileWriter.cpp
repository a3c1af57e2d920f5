#include "gander/SaveFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "base/FileDescriptor.h"
#include "base/FrameLength.h"
#include "gander/Error.h"

namespace gander {

// This header's copy stands alone, as installed headers include nothing of
// the tree's layers; the two must not part.
static_assert(MaxSnapLength == LargestSnapLength);

namespace {

constexpr uint64_t PcapHeaderBytes = 24;
constexpr uint64_t PcapRecordHeaderBytes = 16;
// An enhanced packet block around a frame: type, length, interface, time
// (two words), captured and original length, then the frame padded to 4
// bytes, the direction option (code, length, flags and the end of options)
// where known, and the length again.
constexpr uint64_t PcapngRecordBytes = 32;
constexpr uint64_t PcapngFlagsOptionBytes = 12;
constexpr uint64_t MaxRecordBytes = PcapngRecordBytes + PcapngFlagsOptionBytes + MaxSnapLength;
// Records gather in the writer's buffer and go out in one write() once the
// next would pass this many bytes: few system calls, and every write ends
// at a record's end. Small enough for the bytes to be still in the cache
// when they are written out: at full rate into a tmpfs file, 128 KiB kept
// more frames for less CPU than 1 MiB (docs/benchmarks.md).
constexpr uint64_t FlushThreshold = uint64_t{128} << 10;
// libpcap reads a record's 32-bit seconds signed: later times come back
// before 1970.
constexpr int64_t MaxPcapMicroseconds = (int64_t{1} << 31) * 1000000 - 1;

std::string Describe(const std::string& name) {
  return name == "-" ? std::string("standard output") : name;
}

// pcap's magic numbers, which also say what the record's second time field
// counts: microseconds, or (libpcap 1.5 on) nanoseconds.
constexpr uint32_t MicrosecondMagic = 0xa1b2c3d4;
constexpr uint32_t NanosecondMagic = 0xa1b23c4d;

// The pcap file header and record header, in the writing machine's byte
// order as libpcap writes them (its readers recognise either order by the
// magic number).
struct TPcapFileHeader {
  uint32_t Magic = MicrosecondMagic;
  uint16_t VersionMajor = 2;
  uint16_t VersionMinor = 4;
  int32_t ThisZone = 0;
  uint32_t SigFigs = 0;
  uint32_t SnapLength = 0;
  uint32_t LinkType = 1;  // Ethernet
};
static_assert(sizeof(TPcapFileHeader) == PcapHeaderBytes);

struct TPcapRecordHeader {
  uint32_t Seconds;
  uint32_t Fraction;  // microseconds or nanoseconds, as the magic says
  uint32_t CapturedLength;
  uint32_t OriginalLength;
};
static_assert(sizeof(TPcapRecordHeader) == PcapRecordHeaderBytes);

// pcapng's blocks, in the writing machine's byte order (the section
// header's byte-order magic tells readers which), each a whole number of
// 32-bit words.
namespace pcapng {

constexpr uint32_t SectionHeaderType = 0x0a0d0d0a;
constexpr uint32_t InterfaceDescriptionType = 1;
constexpr uint32_t InterfaceStatisticsType = 5;
constexpr uint32_t EnhancedPacketType = 6;
constexpr uint32_t ByteOrderMagic = 0x1a2b3c4d;
constexpr uint16_t LinkTypeEthernet = 1;

// Option codes.
constexpr uint16_t EndOfOptions = 0;
constexpr uint16_t Comment = 1;
constexpr uint16_t SectionHardware = 2;
constexpr uint16_t SectionOs = 3;
constexpr uint16_t SectionApplication = 4;
constexpr uint16_t InterfaceName = 2;
constexpr uint16_t InterfaceDescription = 3;
constexpr uint16_t InterfaceIPv4 = 4;
constexpr uint16_t InterfaceIPv6 = 5;
constexpr uint16_t InterfaceMac = 6;
constexpr uint16_t InterfaceTimeResolution = 9;
constexpr uint8_t Nanoseconds = 9;   // 10^-9 s
constexpr uint8_t Microseconds = 6;  // 10^-6 s
constexpr uint16_t PacketFlags = 2;
constexpr uint16_t StatisticsReceived = 4;
constexpr uint16_t StatisticsDropped = 5;
constexpr uint16_t StatisticsDelivered = 8;

constexpr uint32_t Padded(size_t length) {
  return static_cast<uint32_t>((length + 3) & ~size_t{3});
}

// One block being put together: the body grows word by word, and Finish
// sets the length at both ends.
class TBlock {
 public:
  explicit TBlock(uint32_t type) {
    Add32(type);
    Add32(0);
  }
  void Add16(uint16_t value) { Add(&value, sizeof value); }
  void Add32(uint32_t value) { Add(&value, sizeof value); }
  void Add64(uint64_t value) { Add(&value, sizeof value); }
  // Time in two words, the high one first, as the blocks hold it.
  void AddTime(uint64_t value) {
    Add32(static_cast<uint32_t>(value >> 32));
    Add32(static_cast<uint32_t>(value));
  }
  void AddOption(uint16_t code, const void* value, size_t length) {
    Add16(code);
    Add16(static_cast<uint16_t>(length));
    Add(value, length);
    FBytes.resize(Padded(FBytes.size()));
    FOptions = true;
  }
  void AddText(uint16_t code, const std::string& text) {
    // An option's length is 16 bits: a longer text is cut, never wrapped.
    if (!text.empty()) {
      AddOption(code, text.data(), std::min<size_t>(text.size(), 0xfffc));
    }
  }
  void Add64Option(uint16_t code, uint64_t value) { AddOption(code, &value, sizeof value); }
  std::vector<char> Finish() {
    if (FOptions) {
      Add32(EndOfOptions);
    }
    const uint32_t length = static_cast<uint32_t>(FBytes.size() + 4);
    Add32(length);
    std::memcpy(FBytes.data() + 4, &length, sizeof length);
    return std::move(FBytes);
  }

 private:
  void Add(const void* bytes, size_t length) {
    const auto* first = static_cast<const char*>(bytes);
    FBytes.insert(FBytes.end(), first, first + length);
  }

  std::vector<char> FBytes;
  bool FOptions = false;
};

std::string SystemText(bool hardware) {
  utsname names{};
  if (uname(&names) != 0) {
    return {};
  }
  return hardware ? std::string(names.machine) : std::string(names.sysname) + " " + names.release;
}

std::vector<char> SectionHeaderBlock(const TSaveFileOptions& options) {
  TBlock block(SectionHeaderType);
  block.Add32(ByteOrderMagic);
  block.Add16(1);  // version 1.0
  block.Add16(0);
  block.Add64(~uint64_t{0});  // the section's length is not said
  block.AddText(Comment, options.Comment);
  block.AddText(SectionHardware, SystemText(true));
  block.AddText(SectionOs, SystemText(false));
  block.AddText(SectionApplication, options.Application);
  return block.Finish();
}

std::vector<char> InterfaceDescriptionBlock(const TSaveFileInterface& interface,
                                            uint32_t snapLength, bool nanoseconds) {
  TBlock block(InterfaceDescriptionType);
  block.Add16(LinkTypeEthernet);
  block.Add16(0);
  block.Add32(snapLength);
  block.AddText(InterfaceName, interface.Name);
  block.AddText(InterfaceDescription, interface.Description);
  for (const auto& address : interface.IPv4) {
    std::array<uint8_t, 8> value{};
    std::ranges::copy(address.Address, value.begin());
    std::ranges::copy(address.Mask, value.begin() + 4);
    block.AddOption(InterfaceIPv4, value.data(), value.size());
  }
  for (const auto& address : interface.IPv6) {
    std::array<uint8_t, 17> value{};
    std::ranges::copy(address.Address, value.begin());
    value[16] = address.PrefixLength;
    block.AddOption(InterfaceIPv6, value.data(), value.size());
  }
  if (interface.Mac) {
    block.AddOption(InterfaceMac, interface.Mac->data(), interface.Mac->size());
  }
  block.AddOption(InterfaceTimeResolution, nanoseconds ? &Nanoseconds : &Microseconds,
                  sizeof Nanoseconds);
  return block.Finish();
}

// An interface statistics block: its header and time, three counts and
// the end of options.
constexpr size_t StatisticsBytes = 8 + 12 + 3 * 12 + 4 + 4;

// time: when the counts were taken, in the interface's ticks.
std::vector<char> InterfaceStatisticsBlock(uint32_t interface, uint64_t time,
                                           const TSaveFileCounts& counts) {
  TBlock block(InterfaceStatisticsType);
  block.Add32(interface);
  block.AddTime(time);
  block.Add64Option(StatisticsReceived, counts.Received);
  block.Add64Option(StatisticsDropped, counts.Dropped);
  block.Add64Option(StatisticsDelivered, counts.Delivered);
  return block.Finish();
}

uint32_t FlagsOf(TFrameDirection direction) {
  return direction == TFrameDirection::Inbound ? 1 : 2;
}

}  // namespace pcapng

// Why the file at the handle fd may not be written; empty when it may:
// a regular file of the writing user with no other name, or, when the caller
// named it itself (special), a character device or a FIFO of that user.
std::string Refusal(int fd, bool special) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    return std::string("cannot look at it (") + std::strerror(errno) + ")";
  }
  const uid_t writer = geteuid();
  const bool fifo = S_ISFIFO(status.st_mode);
  if (S_ISREG(status.st_mode) || fifo) {
    // Someone else's file in a shared directory is theirs to read: writing
    // into it hands them the capture. Root is no exception.
    if (status.st_uid != writer) {
      return "it belongs to user " + std::to_string(status.st_uid) + ", not to the writing user " +
             std::to_string(writer) + "; not replaced";
    }
    if (fifo && !special) {
      return "it is a FIFO, not a regular file";
    }
    // Another name of the file may be one someone planted for a file of
    // the user's own.
    if (!fifo && status.st_nlink > 1) {
      return "it has other names (hard links); not replaced";
    }
    return {};
  }
  if (S_ISCHR(status.st_mode) && special) {
    return {};
  }
  return "it is not a regular file";
}

}  // namespace

// The file being written, and the ring it belongs to.
class TSaveFileWriter::TFiles {
 public:
  explicit TFiles(const TSaveFileOptions& options) : FOptions(options) {
    if (options.SnapLength == 0 || options.SnapLength > MaxSnapLength) {
      throw TError(EINVAL, "cannot write " + Describe(options.Path) + ": snapshot length " +
                               std::to_string(options.SnapLength) + " is not from 1 to " +
                               std::to_string(MaxSnapLength));
    }
    if (!Pcapng() && options.Interfaces.size() > 1) {
      throw TError(EINVAL, "cannot write " + Describe(options.Path) +
                               ": a pcap file cannot say which interface a frame came from; "
                               "write pcapng for several interfaces");
    }
    if (FOptions.Interfaces.empty()) {
      FOptions.Interfaces.emplace_back();
    }
    FHeader = FileHeader();
    FCounts.resize(FOptions.Interfaces.size());
    // The largest record, the header of the next file and the counts that
    // end this one fit behind a buffer about to be written out.
    const size_t trailer = Pcapng() ? pcapng::StatisticsBytes * FCounts.size() : 0;
    FBuffer = std::make_unique_for_overwrite<char[]>(FlushThreshold + MaxRecordBytes +
                                                     FHeader.size() + trailer);
    if (options.FileSeconds != 0 && options.FileCount != 0) {
      throw TError(EINVAL, "cannot write " + Describe(options.Path) +
                               ": a ring of a given count of files rotates by size, not by time");
    }
    // A stream is one file: there is no name for a next one.
    if (options.Path == "-") {
      FOptions.FileBytes = 0;
      FOptions.FileSeconds = 0;
    }
    FRing = FOptions.FileBytes != 0 || FOptions.FileSeconds != 0;
    if (FOptions.FileSeconds != 0) {
      StartInterval(NanosecondsOf(TClock::now()));
    }
    if (!OpenFile(FRing ? RingName() : options.Path)) {
      ThrowFailure();
    }
  }

  ~TFiles() {
    if (FFile.Valid()) {
      EndFile();
    }
  }

  void Write(const TFrame& frame, const TFrameOrigin& origin) {
    if (!FFile.Valid()) [[unlikely]] {
      ThrowFailure();
    }
    const int64_t nanoseconds =
        std::chrono::floor<std::chrono::nanoseconds>(frame.Time.time_since_epoch()).count();
    CheckFrame(nanoseconds, origin);
    const uint32_t captured =
        static_cast<uint32_t>(std::min<size_t>(frame.Bytes.size(), FOptions.SnapLength));
    const uint64_t recordBytes = RecordBytes(captured, origin.Direction);
    // A frame of a later interval starts its file; an earlier one (a clock
    // set back) stays in this one.
    const bool nextInterval = FOptions.FileSeconds != 0 && nanoseconds >= FIntervalEnd;
    // A file takes at least one frame, however large.
    const bool full = FOptions.FileBytes != 0 && FBytes > FHeader.size() &&
                      FBytes + recordBytes + TrailerBytes() > FOptions.FileBytes;
    if ((nextInterval || full) && !StartNextFile(nextInterval, nanoseconds)) {
      ThrowFailure();
    }
    if (FBytes - FFlushed + recordBytes > FlushThreshold && !Flush()) {
      ThrowFailure();
    }
    if (Pcapng()) {
      BufferEnhancedPacket(frame, origin, Ticks(nanoseconds), captured);
    } else {
      BufferPcapRecord(frame, nanoseconds, captured);
    }
    if (FOptions.WriteEachFrame && !Flush()) {
      ThrowFailure();
    }
  }

  void SetCounts(uint32_t interface, const TSaveFileCounts& counts) {
    CheckInterface(interface);
    FCounts[interface] = counts;
    FCountsTime = static_cast<uint64_t>(std::max<int64_t>(
        0, std::chrono::floor<std::chrono::nanoseconds>(TClock::now().time_since_epoch()).count()));
    FCountsSet = true;
  }

  void Close() {
    if (FFile.Valid()) {
      if (!EndFile()) {
        ThrowFailure();
      }
      FClosed = true;
    } else if (!FClosed) {
      ThrowFailure();
    }
  }

 private:
  bool Pcapng() const { return FOptions.Format == TSaveFileFormat::Pcapng; }
  bool Nanoseconds() const {
    return FOptions.Precision == TSaveFilePrecision::Nanoseconds ||
           (FOptions.Precision == TSaveFilePrecision::FormatDefault && Pcapng());
  }
  // A time as the file counts it: nanoseconds or whole microseconds.
  uint64_t Ticks(int64_t nanoseconds) const {
    return static_cast<uint64_t>(Nanoseconds() ? nanoseconds : nanoseconds / 1000);
  }

  // The bytes every file starts with.
  std::vector<char> FileHeader() const {
    if (!Pcapng()) {
      const TPcapFileHeader header{.Magic = Nanoseconds() ? NanosecondMagic : MicrosecondMagic,
                                   .SnapLength = FOptions.SnapLength};
      const auto* bytes = reinterpret_cast<const char*>(&header);
      return {bytes, bytes + sizeof header};
    }
    std::vector<char> header = pcapng::SectionHeaderBlock(FOptions);
    for (const TSaveFileInterface& interface : FOptions.Interfaces) {
      const std::vector<char> block =
          pcapng::InterfaceDescriptionBlock(interface, FOptions.SnapLength, Nanoseconds());
      header.insert(header.end(), block.begin(), block.end());
    }
    return header;
  }

  // The most bytes a file's counts take at its end.
  size_t TrailerBytes() const {
    return Pcapng() && FCountsSet ? pcapng::StatisticsBytes * FCounts.size() : 0;
  }

  uint64_t RecordBytes(uint32_t captured, TFrameDirection direction) const {
    if (!Pcapng()) {
      return PcapRecordHeaderBytes + captured;
    }
    return PcapngRecordBytes + pcapng::Padded(captured) +
           (direction == TFrameDirection::Unknown ? 0 : PcapngFlagsOptionBytes);
  }

  // Refuses, before anything is written, what the file cannot hold.
  void CheckFrame(int64_t nanoseconds, const TFrameOrigin& origin) const {
    if (nanoseconds < 0 || (!Pcapng() && nanoseconds / 1000 > MaxPcapMicroseconds)) [[unlikely]] {
      throw TError(EOVERFLOW,
                   "cannot write " + Describe(FName) +
                       (Pcapng() ? std::string(": a frame's time is before 1970")
                                 : std::string(": a frame's time is outside what a pcap file "
                                               "holds (1970 to 2038-01-19 03:14:07 UTC)")));
    }
    CheckInterface(origin.Interface);
  }

  void CheckInterface(uint32_t interface) const {
    if (interface >= FOptions.Interfaces.size()) [[unlikely]] {
      throw TError(EINVAL, "cannot write " + Describe(FName) + ": no interface " +
                               std::to_string(interface) + " among the " +
                               std::to_string(FOptions.Interfaces.size()) + " of the file");
    }
  }

  void BufferPcapRecord(const TFrame& frame, int64_t nanoseconds, uint32_t captured) {
    const int64_t fraction = nanoseconds % 1000000000;
    const TPcapRecordHeader record{
        .Seconds = static_cast<uint32_t>(nanoseconds / 1000000000),
        .Fraction = static_cast<uint32_t>(Nanoseconds() ? fraction : fraction / 1000),
        .CapturedLength = captured,
        .OriginalLength = OriginalLength(frame.OriginalLength, captured),
    };
    Buffer(&record, sizeof record);
    Buffer(frame.Bytes.data(), captured);
  }

  // Put together in place: a block per frame must cost no allocation.
  // time: the frame's, in the interface's ticks.
  void BufferEnhancedPacket(const TFrame& frame, const TFrameOrigin& origin, uint64_t time,
                            uint32_t captured) {
    const uint32_t length = static_cast<uint32_t>(RecordBytes(captured, origin.Direction));
    const uint32_t head[] = {
        pcapng::EnhancedPacketType,
        length,
        origin.Interface,
        static_cast<uint32_t>(time >> 32),
        static_cast<uint32_t>(time),
        captured,
        OriginalLength(frame.OriginalLength, captured),
    };
    Buffer(head, sizeof head);
    Buffer(frame.Bytes.data(), captured);
    constexpr char padding[4] = {};
    Buffer(padding, pcapng::Padded(captured) - captured);
    if (origin.Direction != TFrameDirection::Unknown) {
      const uint32_t flags[] = {pcapng::PacketFlags | 4u << 16, pcapng::FlagsOf(origin.Direction),
                                pcapng::EndOfOptions};
      Buffer(flags, sizeof flags);
    }
    Buffer(&length, sizeof length);
  }

  // The counts last set, at the end of a pcapng file, and the file written
  // out; false, having failed, when that did not reach it.
  bool EndFile() {
    if (Pcapng() && FCountsSet) {
      for (uint32_t i = 0; i < FCounts.size(); ++i) {
        const std::vector<char> block = pcapng::InterfaceStatisticsBlock(
            i, Ticks(static_cast<int64_t>(FCountsTime)), FCounts[i]);
        Buffer(block.data(), block.size());
      }
    }
    if (!Flush()) {
      return false;
    }
    CloseFile();
    return Publish();
  }

  // Why writing stopped: the failure, or that the file was closed.
  [[noreturn]] void ThrowFailure() const {
    if (FClosed) {
      throw TError(EBADF, "cannot write " + Describe(FName) + ": it is closed");
    }
    throw TError(FFailure, FFailureText);
  }

  bool OpenFile(const std::string& name) {
    FName = name;
    if (name == "-") {
      // A copy of the stream's descriptor: closing the file closes only
      // the copy.
      FILE* stream = FOptions.Stream != nullptr ? FOptions.Stream : stdout;
      std::fflush(stream);
      FFile = TFileDescriptor(fileno(stream) < 0 ? -1 : fcntl(fileno(stream), F_DUPFD_CLOEXEC, 0));
      if (!FFile.Valid()) {
        SetFailure(errno, "cannot write " + Describe(name));
        return false;
      }
    } else {
      FFile = TFileDescriptor(OpenFile(name, !FRing));
      if (!FFile.Valid()) {
        return false;
      }
    }
    struct stat status {};
    FRegular = fstat(FFile.Get(), &status) == 0 && S_ISREG(status.st_mode);
    FBytes = 0;
    FFlushed = 0;
    FBuffered = 0;
    Buffer(FHeader.data(), FHeader.size());
    // The header goes out now: a disk that is already full says so before
    // the first frame.
    return Flush();
  }

  // Opens a file by name, safely (see TSaveFileOptions::Path); special:
  // the name is the caller's own, so a device or a FIFO is taken. -1 with
  // the failure set.
  //
  // What is at the name is judged through a handle that cannot write, and
  // a device or FIFO is then opened through that very handle. A regular
  // file is never opened for writing at all: the capture goes into a new
  // file beside it, made here, that is renamed over the name. So no name
  // added or removed meanwhile (a hard link to another file put there and
  // taken away again) can lead the writing into a file that is not new.
  int OpenFile(const std::string& name, bool special) {
    const TFileDescriptor path(open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!path.Valid() && errno != ENOENT) {
      SetFailure(errno, "cannot write " + name);
      return -1;
    }
    if (path.Valid()) {
      struct stat status {};
      if (fstat(path.Get(), &status) != 0) {
        SetFailure(errno, "cannot write " + name);
        return -1;
      }
      if (S_ISLNK(status.st_mode)) {
        SetFailure(ELOOP,
                   "cannot write " + name + ": it is a symbolic link, which is not followed");
        return -1;
      }
      if (S_ISDIR(status.st_mode)) {
        SetFailure(EISDIR, "cannot write " + name);
        return -1;
      }
      if (const std::string refusal = Refusal(path.Get(), special); !refusal.empty()) {
        SetFailure(EPERM, "cannot write " + name + ": " + refusal);
        return -1;
      }
      if (!S_ISREG(status.st_mode)) {
        return OpenSpecial(path.Get(), name);
      }
      // Replaced as if written in place: a file its owner made read-only
      // stays, unless root writes.
      if ((status.st_mode & S_IWUSR) == 0 && geteuid() != 0) {
        SetFailure(EACCES, "cannot write " + name);
        return -1;
      }
    }
    return ReplaceWithNewFile(name);
  }

  // A device or FIFO of the caller's, through the handle that was judged:
  // a FIFO without a reader yet is waited on until one opens it.
  int OpenSpecial(int path, const std::string& name) {
    const std::string handle = "/proc/self/fd/" + std::to_string(path);
    TFileDescriptor file(open(handle.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.Valid() && errno == ENXIO) {
      file = TFileDescriptor(open(handle.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    }
    if (!file.Valid() ||
        fcntl(file.Get(), F_SETFL, fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK) != 0) {
      SetFailure(errno, "cannot write " + name);
      return -1;
    }
    return file.Release();
  }

  // A new file beside name, private whatever the umask (a capture may hold
  // anyone's traffic), renamed over name: the rename replaces whatever
  // entry is there by then, and writes into none of them. A ring's file
  // keeps a hidden name until it is complete (Publish).
  int ReplaceWithNewFile(const std::string& name) {
    const size_t slash = name.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string temporary =
        FRing ? name.substr(0, base) + "." + name.substr(base) + ".XXXXXX.part" : name + ".XXXXXX";
    TFileDescriptor file(mkostemps(temporary.data(), FRing ? 5 : 0, O_CLOEXEC));
    if (!file.Valid()) {
      SetFailure(errno, "cannot write " + name);
      return -1;
    }
    if (FRing) {
      if (fchmod(file.Get(), S_IRUSR | S_IWUSR) != 0) {
        const int code = errno;
        unlink(temporary.c_str());
        SetFailure(code, "cannot write " + name);
        return -1;
      }
      FPart = std::move(temporary);
      return file.Release();
    }
    if (fchmod(file.Get(), S_IRUSR | S_IWUSR) != 0 ||
        rename(temporary.c_str(), name.c_str()) != 0) {
      const int code = errno;
      unlink(temporary.c_str());
      SetFailure(code, "cannot write " + name);
      return -1;
    }
    return file.Release();
  }

  // Ends this file and opens the next: of the interval of the frame at
  // nanoseconds when it starts one, else the next of the ring.
  bool StartNextFile(bool newInterval, int64_t nanoseconds) {
    if (!EndFile()) {
      return false;
    }
    if (newInterval) {
      StartInterval(nanoseconds);
    } else {
      ++FIndex;
      if (FOptions.FileCount != 0 && FIndex == FOptions.FileCount) {
        FIndex = 0;
      }
    }
    return OpenFile(RingName());
  }

  static int64_t NanosecondsOf(TClock::time_point time) {
    return std::chrono::floor<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  }

  void StartInterval(int64_t nanoseconds) {
    const int64_t length = int64_t{FOptions.FileSeconds} * 1'000'000'000;
    FIntervalStart = nanoseconds - (nanoseconds % length + length) % length;
    FIntervalEnd = FIntervalStart + length;
    FIndex = 0;
  }

  // The name of the ring's current file.
  std::string RingName() const {
    if (FOptions.FileSeconds == 0) {
      return RingFileName(FOptions.Path, FIndex, FOptions.FileCount);
    }
    return RingFileName(TimeName(FOptions.Path, FIntervalStart / 1'000'000'000), FIndex, 0);
  }

  // pattern filled in by strftime(3) with the local time at seconds; the
  // pattern itself where that gives nothing.
  static std::string TimeName(const std::string& pattern, int64_t seconds) {
    const time_t time = static_cast<time_t>(seconds);
    tm parts{};
    if (localtime_r(&time, &parts) == nullptr) {
      return pattern;
    }
    std::string name(pattern.size() * 4 + 256, '\0');
    const size_t length = std::strftime(name.data(), name.size(), pattern.c_str(), &parts);
    if (length == 0) {
      return pattern;
    }
    name.resize(length);
    return name;
  }

  // A ring's file goes under its name once complete: false, with the
  // failure set, when it cannot.
  bool Publish() {
    if (FPart.empty()) {
      return true;
    }
    const std::string part = std::exchange(FPart, {});
    if (rename(part.c_str(), FName.c_str()) != 0) {
      const int code = errno;
      if (FFailure == 0) {
        SetFailure(code, "cannot write " + FName + ": cannot rename " + part + " to it");
      }
      return false;
    }
    return true;
  }

  void Buffer(const void* bytes, size_t count) {
    std::memcpy(FBuffer.get() + FBuffered, bytes, count);
    FBuffered += count;
    FBytes += count;
  }

  // Writes the buffer out; on failure cuts the file back and closes it.
  bool Flush() {
    for (size_t written = 0; written < FBuffered;) {
      const ssize_t result = write(FFile.Get(), FBuffer.get() + written, FBuffered - written);
      if (result < 0 && errno == EINTR) {
        continue;
      }
      if (result <= 0) {
        Fail(result < 0 ? errno : EIO);
        return false;
      }
      written += static_cast<size_t>(result);
    }
    FBuffered = 0;
    FFlushed = FBytes;
    return true;
  }

  // Ends a file whose write failed with errno code: cuts a regular file
  // back to its last whole record and drops what is still buffered.
  void Fail(int code) {
    std::string text = "cannot write " + Describe(FName);
    struct stat status {};
    if (FRegular && fstat(FFile.Get(), &status) == 0) {
      const uint64_t size = static_cast<uint64_t>(status.st_size);
      const uint64_t whole = LastWholeRecordEnd(size);
      if (whole < size && ftruncate(FFile.Get(), static_cast<off_t>(whole)) != 0) {
        text +=
            std::string(", nor cut it back to its last whole frame (") + std::strerror(errno) + ")";
      }
    }
    FBuffered = 0;
    SetFailure(code, std::move(text));
    CloseFile();
    // Cut back, it holds whole records only: complete as far as it goes.
    Publish();
  }

  // Where the last record that a file of size bytes holds whole ends: the
  // buffer, which starts at FFlushed (always a record's end), says where
  // its records end.
  uint64_t LastWholeRecordEnd(uint64_t size) const {
    uint64_t whole = FFlushed;
    size_t next = 0;
    if (FFlushed == 0 && FBuffered >= FHeader.size()) {
      next = FHeader.size();
      if (FHeader.size() > size) {
        return whole;
      }
      whole = FHeader.size();
    }
    while (next + PcapRecordHeaderBytes <= FBuffered) {
      next += BufferedRecordBytes(next);
      if (FFlushed + next > size) {
        break;
      }
      whole = FFlushed + next;
    }
    return whole;
  }

  // The length of the record that starts at offset in the buffer: a pcap
  // record says its captured length, a pcapng block its own length.
  uint64_t BufferedRecordBytes(size_t offset) const {
    uint32_t words[4];
    std::memcpy(words, FBuffer.get() + offset, sizeof words);
    return Pcapng() ? words[1] : PcapRecordHeaderBytes + words[2];
  }

  void SetFailure(int code, std::string text) {
    FFailure = code;
    FFailureText = std::move(text);
  }

  void CloseFile() { FFile = TFileDescriptor(); }

  TSaveFileOptions FOptions;
  TFileDescriptor FFile;  // the current file; invalid once closed or failed
  // Records not yet written, for every file in turn.
  std::unique_ptr<char[]> FBuffer;
  size_t FBuffered = 0;                  // bytes in FBuffer
  std::vector<char> FHeader;             // what each file starts with
  std::vector<TSaveFileCounts> FCounts;  // per interface, once set
  uint64_t FCountsTime = 0;              // when they were set, in nanoseconds
  bool FCountsSet = false;
  std::string FName;           // of the current file
  bool FRegular = false;       // a regular file, which can be cut back
  bool FClosed = false;        // by Close, after which nothing is written
  bool FRing = false;          // files by size or time, each published when complete
  std::string FPart;           // the current file's hidden name until published
  int64_t FIntervalStart = 0;  // with FileSeconds: the current file's interval
  int64_t FIntervalEnd = 0;
  uint32_t FIndex = 0;    // of the current file in the ring
  uint64_t FBytes = 0;    // of the current file, buffered ones included
  uint64_t FFlushed = 0;  // of those, known to be in the file
  int FFailure = 0;       // why writing stopped (errno), with FFailureText
  std::string FFailureText;
};

TSaveFileWriter::TSaveFileWriter(const TSaveFileOptions& options)
    : FFiles(std::make_unique<TFiles>(options)) {}

TSaveFileWriter::~TSaveFileWriter() = default;
TSaveFileWriter::TSaveFileWriter(TSaveFileWriter&& other) noexcept = default;
TSaveFileWriter& TSaveFileWriter::operator=(TSaveFileWriter&& other) noexcept = default;

void TSaveFileWriter::Write(const TFrame& frame, const TFrameOrigin& origin) {
  if (!FFiles) [[unlikely]] {
    throw TError(EBADF, "cannot write: the writer was moved from");
  }
  FFiles->Write(frame, origin);
}

void TSaveFileWriter::SetCounts(uint32_t interface, const TSaveFileCounts& counts) {
  if (!FFiles) [[unlikely]] {
    throw TError(EBADF, "cannot write: the writer was moved from");
  }
  FFiles->SetCounts(interface, counts);
}

void TSaveFileWriter::Close() {
  if (FFiles) {
    FFiles->Close();
  }
}

}  // namespace gander
