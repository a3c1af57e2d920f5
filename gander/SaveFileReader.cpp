#include "gander/SaveFileReader.h"

#include <pcap/pcap.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/Ethernet.h"
#include "base/FrameLength.h"
#include "gander/Error.h"

namespace gander {

namespace {

// pcapng's 64-bit times reach past what the clock holds (the year 2262 at
// nanoseconds); such a time is given as the nearest the clock holds.
constexpr int64_t MaxSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(TClock::duration::max()).count() - 1;

std::string Describe(const std::string& name) {
  return name == "-" ? std::string("standard input") : name;
}

}  // namespace

// The open file, its filter and how far it has been read.
class TSaveFileReader::TFile {
 public:
  // Takes handle, which must not be null.
  TFile(pcap* handle, std::string name) : FHandle(handle), FName(std::move(name)) {
    const int linkType = pcap_datalink(handle);
    if (linkType != DLT_EN10MB) {
      const char* linkName = pcap_datalink_val_to_name(linkType);
      pcap_close(handle);
      throw TError(Errc::BadFile,
                   Describe(FName) + ": its frames are not Ethernet frames (link type " +
                       (linkName != nullptr ? std::string(linkName) : std::to_string(linkType)) +
                       ")");
    }
  }

  ~TFile() {
    pcap_freecode(&FProgram);
    pcap_close(FHandle);
  }

  void SetFilter(const std::string& expression) {
    bpf_program program{};
    // A file has no adapter to take a mask from: 0, as tcpdump -r uses, so
    // that `ip broadcast` still compiles (all-ones and all-zeros addresses).
    if (pcap_compile(FHandle, &program, expression.c_str(), 1, 0) != 0) {
      throw TError(Errc::BadFilter,
                   "cannot compile \"" + expression + "\": " + pcap_geterr(FHandle));
    }
    pcap_freecode(&FProgram);
    FProgram = program;
  }

  std::optional<TFrame> Next() {
    if (!FDamage.empty()) {
      throw TError(Errc::BadFile, FDamage);
    }
    for (;;) {
      pcap_pkthdr* record = nullptr;
      const u_char* data = nullptr;
      const int result = pcap_next_ex(FHandle, &record, &data);
      if (result == PCAP_ERROR_BREAK) {
        return std::nullopt;
      }
      ++FRecords;
      if (result != 1) {
        FDamage = Describe(FName) + ": " + pcap_geterr(FHandle) + " (record " +
                  std::to_string(FRecords) + ")";
        throw TError(Errc::BadFile, FDamage);
      }
      // The filter runs here rather than inside libpcap's reader, so that
      // every record is counted and a damage report can say where it is.
      if (record->caplen < EthernetHeaderLength ||
          (FProgram.bf_insns != nullptr && pcap_offline_filter(&FProgram, record, data) == 0)) {
        continue;
      }
      // The handle was opened for nanoseconds: tv_usec holds them, and
      // libpcap scales a microsecond file's times up exactly.
      const int64_t seconds = std::clamp<int64_t>(record->ts.tv_sec, -MaxSeconds, MaxSeconds);
      const auto sinceEpoch =
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(record->ts.tv_usec);
      return TFrame{
          .Bytes = {reinterpret_cast<const std::byte*>(data), record->caplen},
          .OriginalLength = OriginalLength(record->len, record->caplen),
          .Time = TClock::time_point(std::chrono::duration_cast<TClock::duration>(sinceEpoch)),
      };
    }
  }

 private:
  pcap* FHandle;
  std::string FName;
  bpf_program FProgram{};  // empty: no filter
  uint64_t FRecords = 0;   // read so far, whether handed out or not
  std::string FDamage;     // why reading stopped, once it has
};

namespace {

// Opens the reading handle over stream, closing stream when it cannot.
pcap* OpenHandle(FILE* stream, const std::string& name) {
  char errorText[PCAP_ERRBUF_SIZE] = {};
  pcap* handle =
      pcap_fopen_offline_with_tstamp_precision(stream, PCAP_TSTAMP_PRECISION_NANO, errorText);
  if (handle == nullptr) {
    // libpcap leaves the stream to the caller when it cannot read it.
    std::fclose(stream);
    throw TError(Errc::BadFile, Describe(name) + ": " + errorText);
  }
  return handle;
}

pcap* OpenPath(const std::string& path) {
  if (path == "-") {
    char errorText[PCAP_ERRBUF_SIZE] = {};
    pcap* handle =
        pcap_open_offline_with_tstamp_precision("-", PCAP_TSTAMP_PRECISION_NANO, errorText);
    if (handle == nullptr) {
      throw TError(Errc::BadFile, Describe(path) + ": " + errorText);
    }
    return handle;
  }
  // Opened here rather than by libpcap, so that the system's reason comes
  // as its errno.
  FILE* stream = std::fopen(path.c_str(), "rbe");
  if (stream == nullptr) {
    throw TError(errno, path);
  }
  struct stat status {};
  if (fstat(fileno(stream), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::fclose(stream);
    throw TError(EISDIR, path);
  }
  return OpenHandle(stream, path);
}

}  // namespace

TSaveFileReader::TSaveFileReader(const std::string& path)
    : FFile(std::make_unique<TFile>(OpenPath(path), path)) {}

TSaveFileReader::TSaveFileReader(FILE* stream, const std::string& name)
    : FFile(std::make_unique<TFile>(OpenHandle(stream, name), name)) {}

TSaveFileReader::~TSaveFileReader() = default;
TSaveFileReader::TSaveFileReader(TSaveFileReader&& other) noexcept = default;
TSaveFileReader& TSaveFileReader::operator=(TSaveFileReader&& other) noexcept = default;

void TSaveFileReader::SetFilter(const std::string& expression) {
  if (!FFile) {
    throw TError(EBADF, "cannot filter: the reader was moved from");
  }
  FFile->SetFilter(expression);
}

std::optional<TFrame> TSaveFileReader::Next() {
  if (!FFile) {
    throw TError(EBADF, "cannot read: the reader was moved from");
  }
  return FFile->Next();
}

}  // namespace gander
