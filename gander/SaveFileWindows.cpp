// Capture files on Windows. The writer and reader are libpcap's, which
// Debian carries for Linux only, so the Windows build refuses them with the
// reason: every constructor throws gander::TError, and nothing else can run.
#include <cerrno>
#include <string>

#include "gander/Error.h"
#include "gander/SaveFileReader.h"
#include "gander/SaveFileWriter.h"

namespace gander {

namespace {

[[noreturn]] void RefuseCaptureFiles() {
  throw TError(std::error_code(ENOSYS, std::generic_category()),
               "Capture files need libpcap, which the Windows build of Gander does not carry");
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
