// Capture files on Windows, refused with the reason: the reader is
// libpcap's, which Debian carries for Linux only, and the writer, Gander's
// own, opens its files with Linux's calls (O_PATH, /proc/self/fd) to judge
// them before it writes. Every constructor throws gander::TError, and
// nothing else can run.
#include <cerrno>
#include <string>

#include "gander/Error.h"
#include "gander/SaveFileReader.h"
#include "gander/SaveFileWriter.h"

namespace gander {

namespace {

[[noreturn]] void RefuseCaptureFiles() {
  throw TError(std::error_code(ENOSYS, std::generic_category()),
               "Capture files are not offered by the Windows build of Gander: reading them needs "
               "libpcap, which it does not carry, and the writer opens files as only Linux can");
}

}  // namespace

class TSaveFileWriter::TFiles {};
class TSaveFileReader::TFile {};

TSaveFileWriter::TSaveFileWriter(const TSaveFileOptions&) {
  RefuseCaptureFiles();
}
TSaveFileWriter::~TSaveFileWriter() = default;
TSaveFileWriter::TSaveFileWriter(TSaveFileWriter&& other) noexcept = default;
TSaveFileWriter& TSaveFileWriter::operator=(TSaveFileWriter&& other) noexcept = default;
void TSaveFileWriter::Write(const TFrame&, const TFrameOrigin&) {}
void TSaveFileWriter::SetCounts(uint32_t, const TSaveFileCounts&) {}
void TSaveFileWriter::Close() {}

TSaveFileInterface DescribeInterface(const std::string& name) {
  return {.Name = name};
}

TSaveFileReader::TSaveFileReader(const std::string&) {
  RefuseCaptureFiles();
}
TSaveFileReader::TSaveFileReader(FILE*, const std::string&) {
  RefuseCaptureFiles();
}
TSaveFileReader::~TSaveFileReader() = default;
TSaveFileReader::TSaveFileReader(TSaveFileReader&& other) noexcept = default;
TSaveFileReader& TSaveFileReader::operator=(TSaveFileReader&& other) noexcept = default;
void TSaveFileReader::SetFilter(const std::string&) {}
std::optional<TFrame> TSaveFileReader::Next() {
  return std::nullopt;
}

}  // namespace gander
