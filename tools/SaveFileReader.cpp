/*
 * Turns a libpcap savefile handle into a pull-style source of Ethernet frames. Both ways of
 * opening end in Checked, which alone constructs a reader, so Next can rely on the link type. A
 * filter set on the handle acts inside pcap_next_ex, so Next needs no filter code. The handle
 * belongs to the reader until its destructor closes it.
 */
#include "tools/SaveFileReader.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <utility>

namespace {

constexpr uint32_t EthernetHeaderBytes = sizeof(ETHERNET_HDR);

std::string Describe(const std::string& name) {
  return name == "-" ? std::string("standard input") : name;
}

}  // namespace

std::unique_ptr<TSaveFileReader> TSaveFileReader::Open(const std::string& path,
                                                       std::string& error) {
  char errorText[PCAP_ERRBUF_SIZE] = {};
  pcap* handle = pcap_open_offline(path.c_str(), errorText);
  if (handle == nullptr) {
    // libpcap names the file itself when the system refused to open it.
    const std::string text = errorText;
    // A message that already starts with the path, such as "a.pcap: No such file or directory",
    // stays as it is; others get the name put in front once.
    error = text.starts_with(path + ": ") ? text : Describe(path) + ": " + text;
    return nullptr;
  }
  return Checked(handle, path, error);
}

std::unique_ptr<TSaveFileReader> TSaveFileReader::OpenStream(FILE* stream, const std::string& name,
                                                             std::string& error) {
  char errorText[PCAP_ERRBUF_SIZE] = {};
  pcap* handle = pcap_fopen_offline(stream, errorText);
  if (handle == nullptr) {
    // libpcap leaves the stream to the caller when it cannot read it.
    std::fclose(stream);
    error = Describe(name) + ": " + errorText;
    return nullptr;
  }
  return Checked(handle, name, error);
}

// Takes over the handle: it is closed here on refusal, otherwise by the reader.
std::unique_ptr<TSaveFileReader> TSaveFileReader::Checked(pcap* handle, const std::string& name,
                                                          std::string& error) {
  const int linkType = pcap_datalink(handle);
  if (linkType != DLT_EN10MB) {
    const char* linkName = pcap_datalink_val_to_name(linkType);
    error = Describe(name) + ": its frames are not Ethernet frames (link type " +
            (linkName != nullptr ? std::string(linkName) : std::to_string(linkType)) + ")";
    pcap_close(handle);
    return nullptr;
  }
  return std::unique_ptr<TSaveFileReader>(new TSaveFileReader(handle, name));
}

bool TSaveFileReader::SetFilter(const std::string& expression, std::string& error) {
  bpf_program program{};
  // With the netmask unknown, an expression that needs it, such as "ip broadcast", fails to
  // compile.
  if (pcap_compile(FHandle, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    error = pcap_geterr(FHandle);
    return false;
  }
  // libpcap's reader then runs the program over each record itself.
  const bool installed = pcap_setfilter(FHandle, &program) == 0;
  // pcap_setfilter keeps its own copy, so the program is freed whether or not it was installed.
  pcap_freecode(&program);
  if (!installed) {
    error = pcap_geterr(FHandle);
  }
  return installed;
}

TSaveFileReader::~TSaveFileReader() {
  pcap_close(FHandle);
}

TSaveFileReader::TStatus TSaveFileReader::Next(TCaptureRecordHeader& header,
                                               const uint8_t*& frame) {
  for (;;) {
    pcap_pkthdr* record = nullptr;
    const u_char* data = nullptr;
    const int result = pcap_next_ex(FHandle, &record, &data);
    // For a savefile this result means the end of the file, not an error.
    if (result == PCAP_ERROR_BREAK) {
      return TStatus::End;
    }
    if (result != 1) {
      FError = Describe(FName) + ": " + pcap_geterr(FHandle);
      return TStatus::Damaged;
    }
    // A record of 13 captured bytes is skipped, one of 14 is handed out.
    if (record->caplen < EthernetHeaderBytes) {
      continue;
    }
    header.Seconds = static_cast<uint32_t>(record->ts.tv_sec);
    header.Microseconds = static_cast<uint32_t>(record->ts.tv_usec);
    header.CapturedLength = record->caplen;
    // Keeps OriginalLength from falling below CapturedLength: a record claiming 60 bytes with 64
    // captured reports 64.
    header.OriginalLength = std::max(record->len, record->caplen);
    frame = data;
    return TStatus::Frame;
  }
}
