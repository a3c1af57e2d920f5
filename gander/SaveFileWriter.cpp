#include "gander/SaveFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "base/FileDescriptor.h"
#include "base/FrameLength.h"
#include "gander/Error.h"

namespace gander {

// This header's copy stands alone, as installed headers include nothing of
// the tree's layers; the two must not part.
static_assert(MaxSnapLength == ::MaxSnapLength);

namespace {

constexpr uint64_t FileHeaderBytes = 24;
constexpr uint64_t RecordHeaderBytes = 16;
// Records gather in the writer's buffer and go out in one write() once the
// next would pass this many bytes: few system calls, and every write ends
// at a record's end. Small enough for the bytes to be still in the cache
// when they are written out: at full rate into a tmpfs file, 128 KiB kept
// more frames for less CPU than 1 MiB (docs/benchmarks.md).
constexpr uint64_t FlushThreshold = uint64_t{128} << 10;
constexpr size_t BufferSize = FlushThreshold + RecordHeaderBytes + MaxSnapLength;
// libpcap reads a record's 32-bit seconds signed: later times come back
// before 1970.
constexpr int64_t MaxMicroseconds = (int64_t{1} << 31) * 1000000 - 1;

std::string Describe(const std::string& name) {
  return name == "-" ? std::string("standard output") : name;
}

// The pcap file header and record header, in the writing machine's byte
// order as libpcap writes them (its readers recognise either order by the
// magic number).
struct TPcapFileHeader {
  uint32_t Magic = 0xa1b2c3d4;  // microsecond times
  uint16_t VersionMajor = 2;
  uint16_t VersionMinor = 4;
  int32_t ThisZone = 0;
  uint32_t SigFigs = 0;
  uint32_t SnapLength = 0;
  uint32_t LinkType = 1;  // Ethernet
};
static_assert(sizeof(TPcapFileHeader) == FileHeaderBytes);

struct TPcapRecordHeader {
  uint32_t Seconds;
  uint32_t Microseconds;
  uint32_t CapturedLength;
  uint32_t OriginalLength;
};
static_assert(sizeof(TPcapRecordHeader) == RecordHeaderBytes);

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
    // A stream is one file: there is no name for a next one.
    if (options.Path == "-") {
      FOptions.FileBytes = 0;
    }
    const bool ring = FOptions.FileBytes != 0;
    if (!OpenFile(ring ? RingFileName(options.Path, 0, options.FileCount) : options.Path)) {
      ThrowFailure();
    }
  }

  ~TFiles() {
    if (FFile.Valid()) {
      Flush();
    }
  }

  void Write(const TFrame& frame) {
    if (!FFile.Valid()) [[unlikely]] {
      ThrowFailure();
    }
    const int64_t microseconds =
        std::chrono::floor<std::chrono::microseconds>(frame.Time.time_since_epoch()).count();
    if (microseconds < 0 || microseconds > MaxMicroseconds) [[unlikely]] {
      throw TError(EOVERFLOW, "cannot write " + Describe(FName) +
                                  ": a frame's time is outside what a pcap file holds (1970 to "
                                  "2038-01-19 03:14:07 UTC)");
    }
    const uint32_t captured =
        static_cast<uint32_t>(std::min<size_t>(frame.Bytes.size(), FOptions.SnapLength));
    const uint64_t recordBytes = RecordHeaderBytes + captured;
    // A file takes at least one frame, however large.
    if (FOptions.FileBytes != 0 && FBytes > FileHeaderBytes &&
        FBytes + recordBytes > FOptions.FileBytes && !StartNextFile()) {
      ThrowFailure();
    }
    if (FBytes - FFlushed + recordBytes > FlushThreshold && !Flush()) {
      ThrowFailure();
    }
    const TPcapRecordHeader record{
        .Seconds = static_cast<uint32_t>(microseconds / 1000000),
        .Microseconds = static_cast<uint32_t>(microseconds % 1000000),
        .CapturedLength = captured,
        .OriginalLength = OriginalLength(frame.OriginalLength, captured),
    };
    Buffer(&record, sizeof record);
    Buffer(frame.Bytes.data(), captured);
  }

  void Close() {
    if (FFile.Valid()) {
      if (!Flush()) {
        ThrowFailure();
      }
      CloseFile();
      FClosed = true;
    } else if (!FClosed) {
      ThrowFailure();
    }
  }

 private:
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
      FFile = TFileDescriptor(OpenFile(name, FOptions.FileBytes == 0));
      if (!FFile.Valid()) {
        return false;
      }
    }
    struct stat status {};
    FRegular = fstat(FFile.Get(), &status) == 0 && S_ISREG(status.st_mode);
    FBytes = 0;
    FFlushed = 0;
    FBuffered = 0;
    const TPcapFileHeader header{.SnapLength = FOptions.SnapLength};
    Buffer(&header, sizeof header);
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
  // entry is there by then, and writes into none of them.
  int ReplaceWithNewFile(const std::string& name) {
    std::string temporary = name + ".XXXXXX";
    TFileDescriptor file(mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.Valid()) {
      SetFailure(errno, "cannot write " + name);
      return -1;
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

  bool StartNextFile() {
    if (!Flush()) {
      return false;
    }
    CloseFile();
    ++FIndex;
    if (FOptions.FileCount != 0 && FIndex == FOptions.FileCount) {
      FIndex = 0;
    }
    return OpenFile(RingFileName(FOptions.Path, FIndex, FOptions.FileCount));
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
  }

  // Where the last record that a file of size bytes holds whole ends: the
  // buffer, which starts at FFlushed (always a record's end), says where
  // its records end.
  uint64_t LastWholeRecordEnd(uint64_t size) const {
    uint64_t whole = FFlushed;
    size_t next = 0;
    if (FFlushed == 0 && FBuffered >= FileHeaderBytes) {
      next = FileHeaderBytes;
      if (FileHeaderBytes > size) {
        return whole;
      }
      whole = FileHeaderBytes;
    }
    while (next + RecordHeaderBytes <= FBuffered) {
      TPcapRecordHeader record;
      std::memcpy(&record, FBuffer.get() + next, sizeof record);
      next += RecordHeaderBytes + record.CapturedLength;
      if (FFlushed + next > size) {
        break;
      }
      whole = FFlushed + next;
    }
    return whole;
  }

  void SetFailure(int code, std::string text) {
    FFailure = code;
    FFailureText = std::move(text);
  }

  void CloseFile() { FFile = TFileDescriptor(); }

  TSaveFileOptions FOptions;
  TFileDescriptor FFile;  // the current file; invalid once closed or failed
  // Records not yet written, for every file in turn.
  std::unique_ptr<char[]> FBuffer = std::make_unique_for_overwrite<char[]>(BufferSize);
  size_t FBuffered = 0;   // bytes in FBuffer
  std::string FName;      // of the current file
  bool FRegular = false;  // a regular file, which can be cut back
  bool FClosed = false;   // by Close, after which nothing is written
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

void TSaveFileWriter::Write(const TFrame& frame) {
  if (!FFiles) [[unlikely]] {
    throw TError(EBADF, "cannot write: the writer was moved from");
  }
  FFiles->Write(frame);
}

void TSaveFileWriter::Close() {
  if (FFiles) {
    FFiles->Close();
  }
}

}  // namespace gander
