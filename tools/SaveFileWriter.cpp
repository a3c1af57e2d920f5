#include "tools/SaveFileWriter.h"

#include <pcap/pcap.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint64_t FileHeaderBytes = 24;
constexpr uint64_t RecordHeaderBytes = 16;
// The stream's buffer is larger than the flush threshold plus the largest
// record, so stdio itself never writes a part of a record: every write
// starts at a flush of ours, and the file is cut back knowing every record
// end since the last good one.
constexpr uint64_t FlushThreshold = uint64_t{1} << 20;
constexpr size_t StreamBufferSize = FlushThreshold + (uint64_t{1} << 19);

std::string Describe(const std::string& name) {
  return name == "-" ? std::string("standard output") : name;
}

}  // namespace

std::string RingFileName(const std::string& path, uint32_t index, uint32_t count) {
  int width = 0;
  for (uint32_t rest = count == 0 ? 0 : count - 1; rest > 0; rest /= 10) {
    ++width;
  }
  if (index == 0 && width == 0) {
    return path;
  }
  char digits[16];
  std::snprintf(digits, sizeof digits, "%0*u", width, index);
  return path + digits;
}

TSaveFileWriter::TSaveFileWriter(const TSaveFileOptions& options, FILE* standardOutput)
    : FOptions(options), FStandardOutput(standardOutput) {
  FRecordEnds.reserve(FlushThreshold / RecordHeaderBytes / 4);
}

std::unique_ptr<TSaveFileWriter> TSaveFileWriter::Open(const TSaveFileOptions& options,
                                                       FILE* standardOutput, std::string& error) {
  std::unique_ptr<TSaveFileWriter> writer(new TSaveFileWriter(options, standardOutput));
  writer->FDead = pcap_open_dead(DLT_EN10MB, static_cast<int>(options.SnapLength));
  if (writer->FDead == nullptr) {
    error = "cannot make a pcap handle to write with";
    return nullptr;
  }
  const bool ring = options.FileBytes != 0 && options.Path != "-";
  if (!writer->OpenFile(ring ? RingFileName(options.Path, 0, options.FileCount) : options.Path)) {
    error = writer->FError;
    return nullptr;
  }
  return writer;
}

TSaveFileWriter::~TSaveFileWriter() {
  Close();
  if (FDead != nullptr) {
    pcap_close(FDead);
  }
}

bool TSaveFileWriter::OpenFile(const std::string& name) {
  FName = name;
  if (name == "-") {
    // A stream of our own on a copy of the descriptor: closing the dumper
    // closes only the copy.
    std::fflush(FStandardOutput);
    const int fd = fileno(FStandardOutput) < 0 ? -1 : dup(fileno(FStandardOutput));
    FFile = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (FFile == nullptr && fd >= 0) {
      close(fd);
    }
  } else {
    FFile = std::fopen(name.c_str(), "wbe");
  }
  if (FFile == nullptr) {
    FError = "cannot write " + Describe(name) + ": " + std::strerror(errno);
    return false;
  }
  std::setvbuf(FFile, nullptr, _IOFBF, StreamBufferSize);
  // One thread at a time writes (the capture thread, then the main thread
  // once capture has ended): stdio's per-call lock, taken three times a
  // frame in a program with threads, is pure cost here.
  __fsetlocking(FFile, FSETLOCKING_BYCALLER);
  struct stat status {};
  FRegular = fstat(fileno(FFile), &status) == 0 && S_ISREG(status.st_mode);
  FDumper = pcap_dump_fopen(FDead, FFile);
  if (FDumper == nullptr) {
    FError = "cannot write " + Describe(name) + ": " + pcap_geterr(FDead);
    std::fclose(FFile);
    FFile = nullptr;
    return false;
  }
  FBytes = FileHeaderBytes;
  FFlushed = 0;
  FRecordEnds.clear();
  FRecordEnds.push_back(FBytes);
  // The header goes out now: a disk that is already full says so before
  // the first frame.
  return Flush();
}

bool TSaveFileWriter::Write(const TCaptureRecordHeader& header, const uint8_t* frame) {
  if (FDumper == nullptr) {
    return false;
  }
  const uint32_t captured = std::min(header.CapturedLength, FOptions.SnapLength);
  const uint64_t recordBytes = RecordHeaderBytes + captured;
  // A file takes at least one frame, however large.
  if (FOptions.FileBytes != 0 && FBytes > FileHeaderBytes &&
      FBytes + recordBytes > FOptions.FileBytes && !StartNextFile()) {
    return false;
  }
  if (FBytes - FFlushed + recordBytes > FlushThreshold && !Flush()) {
    return false;
  }
  pcap_pkthdr record{};
  record.ts.tv_sec = header.Seconds;
  record.ts.tv_usec = header.Microseconds;
  record.caplen = captured;
  record.len = std::max(header.OriginalLength, captured);
  pcap_dump(reinterpret_cast<u_char*>(FDumper), &record, frame);
  FBytes += recordBytes;
  FRecordEnds.push_back(FBytes);
  return CheckWritten();
}

bool TSaveFileWriter::CheckWritten() {
  if (std::ferror(FFile) == 0) {
    return true;
  }
  Fail(errno != 0 ? errno : EIO);
  return false;
}

bool TSaveFileWriter::StartNextFile() {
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

bool TSaveFileWriter::Flush() {
  errno = 0;
  if (pcap_dump_flush(FDumper) != 0 || std::ferror(FFile) != 0) {
    Fail(errno != 0 ? errno : EIO);
    return false;
  }
  FFlushed = FBytes;
  FRecordEnds.clear();
  return true;
}

void TSaveFileWriter::Fail(int code) {
  FError = "cannot write " + Describe(FName) + ": " + std::strerror(code);
  // What stdio still holds must not reach the file when it closes.
  __fpurge(FFile);
  struct stat status {};
  if (FRegular && fstat(fileno(FFile), &status) == 0) {
    // The last record end the file holds whole; FFlushed is always one.
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    uint64_t whole = FFlushed;
    for (const uint64_t end : FRecordEnds) {
      if (end <= size) {
        whole = std::max(whole, end);
      }
    }
    if (whole < size && ftruncate(fileno(FFile), static_cast<off_t>(whole)) != 0) {
      FError +=
          std::string("; cannot cut it back to its last whole frame: ") + std::strerror(errno);
    }
  }
  CloseFile();
}

void TSaveFileWriter::CloseFile() {
  if (FDumper != nullptr) {
    // Closes FFile too; after a failure nothing is left to write.
    pcap_dump_close(FDumper);
    FDumper = nullptr;
    FFile = nullptr;
  }
}

bool TSaveFileWriter::Close() {
  if (FDumper == nullptr) {
    return FError.empty();
  }
  if (!Flush()) {
    return false;
  }
  CloseFile();
  return true;
}
