// Capture files: what the writer puts in them, read back by libpcap's own
// reader; the ring of files; a full disk and a missing directory; and the
// reader over whole, cut, foreign and pcapng files.
#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempDirectory.h"
#include "tools/SaveFileReader.h"
#include "tools/SaveFileWriter.h"

namespace {

using TBytes = std::vector<uint8_t>;

struct TFrame {
  TCaptureRecordHeader Header;
  TBytes Bytes;

  bool operator==(const TFrame& other) const {
    return Header.Seconds == other.Header.Seconds &&
           Header.Microseconds == other.Header.Microseconds &&
           Header.CapturedLength == other.Header.CapturedLength &&
           Header.OriginalLength == other.Header.OriginalLength && Bytes == other.Bytes;
  }
};

void PrintTo(const TFrame& frame, std::ostream* os) {
  *os << frame.Header.Seconds << "." << frame.Header.Microseconds << " "
      << frame.Header.CapturedLength << "/" << frame.Header.OriginalLength;
}

// A frame of length bytes that differ along it and from frame to frame.
TFrame MakeFrame(uint32_t sequence, uint32_t length) {
  TFrame frame{{1700000000 + sequence, sequence * 7 % 1000000, length, length}, TBytes(length)};
  for (uint32_t i = 0; i < length; ++i) {
    frame.Bytes[i] = static_cast<uint8_t>(i * 31 + sequence);
  }
  return frame;
}

struct TFileRead {
  std::vector<TFrame> Frames;
  int LinkType = -1;
  int SnapLength = -1;
  std::string Error;  // libpcap's, when the file is damaged or missing
};

// The file as libpcap's reader sees it.
TFileRead ReadWithLibpcap(const std::string& path) {
  TFileRead read;
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_open_offline(path.c_str(), error);
  if (handle == nullptr) {
    read.Error = error;
    return read;
  }
  read.LinkType = pcap_datalink(handle);
  read.SnapLength = pcap_snapshot(handle);
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int result;
  while ((result = pcap_next_ex(handle, &header, &data)) == 1) {
    read.Frames.push_back({{static_cast<uint32_t>(header->ts.tv_sec),
                            static_cast<uint32_t>(header->ts.tv_usec), header->caplen, header->len},
                           TBytes(data, data + header->caplen)});
  }
  if (result != PCAP_ERROR_BREAK) {
    read.Error = pcap_geterr(handle);
  }
  pcap_close(handle);
  return read;
}

std::unique_ptr<TSaveFileWriter> OpenWriter(const TSaveFileOptions& options) {
  std::string error;
  auto writer = TSaveFileWriter::Open(options, stdout, error);
  EXPECT_TRUE(writer) << error;
  return writer;
}

class TSaveFileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FDirectory.Valid()); }
  std::string PathOf(const std::string& name) const { return FDirectory.Path() + "/" + name; }

  TTempDirectory FDirectory = TTempDirectory::Under(testing::TempDir());
};

TEST_F(TSaveFileTest, LibpcapReadsBackTheExactFramesLengthsAndTimes) {
  std::vector<TFrame> frames;
  for (const uint32_t length : {14u, 60u, 61u, 1514u, 9000u, 65535u}) {
    frames.push_back(MakeFrame(static_cast<uint32_t>(frames.size()), length));
  }
  // A frame the capture had cut already keeps its wire length.
  TFrame cut = MakeFrame(9, 100);
  cut.Header.OriginalLength = 1500;
  frames.push_back(cut);

  const std::string path = PathOf("all.pcap");
  auto writer = OpenWriter({path});
  for (const TFrame& frame : frames) {
    ASSERT_TRUE(writer->Write(frame.Header, frame.Bytes.data()));
  }
  ASSERT_TRUE(writer->Close()) << writer->Error();

  const TFileRead read = ReadWithLibpcap(path);
  EXPECT_EQ(read.Error, "");
  EXPECT_EQ(read.LinkType, DLT_EN10MB);
  EXPECT_EQ(read.SnapLength, 262144);
  EXPECT_EQ(read.Frames, frames);
}

TEST_F(TSaveFileTest, SnapLengthCutsFramesAndKeepsTheirWireLength) {
  const std::string path = PathOf("cut.pcap");
  auto writer = OpenWriter({path, 64});
  const TFrame frames[] = {MakeFrame(0, 60), MakeFrame(1, 64), MakeFrame(2, 65),
                           MakeFrame(3, 1514)};
  for (const TFrame& frame : frames) {
    ASSERT_TRUE(writer->Write(frame.Header, frame.Bytes.data()));
  }
  ASSERT_TRUE(writer->Close());

  // libpcap's reader cuts records longer than the snapshot length itself,
  // so the file's size shows what was written: records of 60, 64, 64, 64.
  EXPECT_EQ(std::filesystem::file_size(path), 24u + 4 * 16 + 60 + 3 * 64);
  const TFileRead read = ReadWithLibpcap(path);
  EXPECT_EQ(read.SnapLength, 64);
  ASSERT_EQ(read.Frames.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const uint32_t kept = std::min<uint32_t>(frames[i].Header.CapturedLength, 64);
    EXPECT_EQ(read.Frames[i].Header.CapturedLength, kept);
    EXPECT_EQ(read.Frames[i].Header.OriginalLength, frames[i].Header.OriginalLength);
    EXPECT_EQ(read.Frames[i].Bytes,
              TBytes(frames[i].Bytes.begin(), frames[i].Bytes.begin() + kept));
  }
}

struct TNameCase {
  uint32_t Index;
  uint32_t Count;
  const char* Name;
};

TEST(RingFileNameTest, NamesFilesAsTcpdumpDoes) {
  const TNameCase cases[] = {
      {0, 0, "cap"},     {1, 0, "cap1"},     {12, 0, "cap12"},     {0, 1, "cap"},
      {0, 2, "cap0"},    {1, 2, "cap1"},     {9, 10, "cap9"},      {0, 11, "cap00"},
      {10, 11, "cap10"}, {5, 101, "cap005"}, {100, 101, "cap100"},
  };
  for (const TNameCase& c : cases) {
    EXPECT_EQ(RingFileName("cap", c.Index, c.Count), c.Name) << c.Index << " of " << c.Count;
  }
}

// Frames of 1000 bytes are records of 1016; with the file header, two fit
// in 2100 bytes and a third would pass it.
struct TRingCase {
  const char* Name;
  uint32_t FileCount;
  int Frames;
  // The files left, each with the sequence numbers of its frames.
  std::vector<std::pair<std::string, std::vector<uint32_t>>> Files;
};

class TSaveFileRingTest : public TSaveFileTest, public testing::WithParamInterface<TRingCase> {};

INSTANTIATE_TEST_SUITE_P(
    Rings, TSaveFileRingTest,
    testing::Values(
        TRingCase{"Unbounded", 0, 5, {{"ring", {0, 1}}, {"ring1", {2, 3}}, {"ring2", {4}}}},
        TRingCase{
            "ThreeFilesOverwritten", 3, 9, {{"ring0", {6, 7}}, {"ring1", {8}}, {"ring2", {4, 5}}}},
        TRingCase{"OneFile", 1, 5, {{"ring", {4}}}}),
    [](const auto& info) { return info.param.Name; });

TEST_P(TSaveFileRingTest, StartsANewFileBeforeOneWouldPassTheSize) {
  const TRingCase& c = GetParam();
  auto writer = OpenWriter({PathOf("ring"), 262144, 2100, c.FileCount});
  for (int i = 0; i < c.Frames; ++i) {
    const TFrame frame = MakeFrame(static_cast<uint32_t>(i), 1000);
    ASSERT_TRUE(writer->Write(frame.Header, frame.Bytes.data()));
  }
  ASSERT_TRUE(writer->Close());

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(FDirectory.Path())) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> expectedNames;
  for (const auto& [name, sequence] : c.Files) {
    expectedNames.push_back(name);
    const TFileRead read = ReadWithLibpcap(PathOf(name));
    EXPECT_EQ(read.Error, "") << name;
    std::vector<TFrame> expected;
    for (const uint32_t n : sequence) {
      expected.push_back(MakeFrame(n, 1000));
    }
    EXPECT_EQ(read.Frames, expected) << name;
    EXPECT_LE(std::filesystem::file_size(PathOf(name)), 2100u) << name;
  }
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(names, expectedNames);
}

TEST_F(TSaveFileTest, AFrameLargerThanTheSizeStillGetsAFileOfItsOwn) {
  auto writer = OpenWriter({PathOf("big"), 262144, 1000, 0});
  const TFrame frames[] = {MakeFrame(0, 1514), MakeFrame(1, 60), MakeFrame(2, 1514)};
  for (const TFrame& frame : frames) {
    ASSERT_TRUE(writer->Write(frame.Header, frame.Bytes.data()));
  }
  ASSERT_TRUE(writer->Close());
  EXPECT_EQ(ReadWithLibpcap(PathOf("big")).Frames, std::vector<TFrame>{frames[0]});
  EXPECT_EQ(ReadWithLibpcap(PathOf("big1")).Frames, std::vector<TFrame>({frames[1]}));
  EXPECT_EQ(ReadWithLibpcap(PathOf("big2")).Frames, std::vector<TFrame>({frames[2]}));
}

TEST_F(TSaveFileTest, AFileThatCannotBeMadeIsRefusedWithItsNameAndReason) {
  std::string error;
  const std::string path = PathOf("no/such/dir.pcap");
  EXPECT_EQ(TSaveFileWriter::Open({path}, stdout, error), nullptr);
  EXPECT_EQ(error, "cannot write " + path + ": No such file or directory");
}

// Runs body in a child process with a mount namespace of its own, where a
// tmpfs of the given size is mounted over directory; the child's exit
// status, or -1 when it died, or 77 when it could not make the mount.
int InPrivateTmpfs(const std::string& directory, const char* size, void (*body)(const char*)) {
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", directory.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str())) {
      _exit(77);
    }
    body(directory.c_str());
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In the child: write 1514-byte frames until the disk is full; exit 0 when
// the writer said so and left a file libpcap reads whole, with every frame
// the writer took; 1 to 6 for each way that fails.
void FillTheDisk(const char* directory) {
  const std::string path = std::string(directory) + "/full.pcap";
  std::string error;
  auto writer = TSaveFileWriter::Open({path}, stdout, error);
  if (!writer) {
    _exit(1);
  }
  uint32_t taken = 0;
  for (; taken < 1000000; ++taken) {
    const TFrame frame = MakeFrame(taken, 1514);
    if (!writer->Write(frame.Header, frame.Bytes.data())) {
      break;
    }
  }
  writer->Close();
  if (writer->Error() != "cannot write " + path + ": No space left on device") {
    _exit(2);
  }
  const TFileRead read = ReadWithLibpcap(path);
  if (!read.Error.empty()) {
    std::fprintf(stderr, "libpcap: %s\n", read.Error.c_str());
    _exit(3);
  }
  if (read.Frames.empty()) {
    _exit(4);
  }
  // Frames that were flushed whole are all there, in order; the ones taken
  // since the last good flush may be cut away.
  if (read.Frames.size() > taken + 1) {
    _exit(5);
  }
  for (uint32_t i = 0; i < read.Frames.size(); ++i) {
    if (!(read.Frames[i] == MakeFrame(i, 1514))) {
      _exit(6);
    }
  }
}

TEST_F(TSaveFileTest, AFullDiskStopsWritingAndLeavesOnlyWholeFrames) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a private tmpfs needs root";
  }
  // 3 MB: more than one flush reaches the file before the disk is full.
  const int status = InPrivateTmpfs(FDirectory.Path(), "3m", &FillTheDisk);
  if (status == 77) {
    GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace";
  }
  EXPECT_EQ(status, 0) << "1: not opened, 2: wrong error, 3: unreadable, 4: empty, "
                          "5: more frames than taken, 6: frames differ";
}

// --- Reading -----------------------------------------------------------------

std::vector<TFrame> ReadAll(TSaveFileReader& reader, TSaveFileReader::TStatus& last) {
  std::vector<TFrame> frames;
  TCaptureRecordHeader header{};
  const uint8_t* data = nullptr;
  while ((last = reader.Next(header, data)) == TSaveFileReader::TStatus::Frame) {
    frames.push_back({header, TBytes(data, data + header.CapturedLength)});
  }
  return frames;
}

TEST_F(TSaveFileTest, ReaderGivesTheFramesWrittenAndPassesOverRunts) {
  const std::string path = PathOf("read.pcap");
  auto writer = OpenWriter({path});
  const TFrame frames[] = {MakeFrame(0, 60), MakeFrame(1, 13), MakeFrame(2, 14), MakeFrame(3, 0),
                           MakeFrame(4, 1514)};
  for (const TFrame& frame : frames) {
    ASSERT_TRUE(writer->Write(frame.Header, frame.Bytes.data()));
  }
  ASSERT_TRUE(writer->Close());

  std::string error;
  auto reader = TSaveFileReader::Open(path, error);
  ASSERT_TRUE(reader) << error;
  TSaveFileReader::TStatus last;
  EXPECT_EQ(ReadAll(*reader, last), std::vector<TFrame>({frames[0], frames[2], frames[4]}));
  EXPECT_EQ(last, TSaveFileReader::TStatus::End);
  EXPECT_EQ(reader->Error(), "");
}

// Cut at each place that matters: inside the file header, inside a record
// header, inside a frame.
TEST_F(TSaveFileTest, ACutFileGivesTheFramesBeforeTheCutThenSaysWhy) {
  const std::string path = PathOf("whole.pcap");
  auto writer = OpenWriter({path});
  for (uint32_t i = 0; i < 3; ++i) {
    const TFrame frame = MakeFrame(i, 100);
    ASSERT_TRUE(writer->Write(frame.Header, frame.Bytes.data()));
  }
  ASSERT_TRUE(writer->Close());
  // File header 24, records of 116 bytes.
  struct TCut {
    uintmax_t Size;
    size_t Frames;  // whole before the cut; SIZE_MAX: not a capture file at all
  };
  const TCut cuts[] = {{10, SIZE_MAX}, {24 + 116 + 8, 1}, {24 + 2 * 116 + 50, 2}, {24 + 115, 0}};
  for (const TCut& cut : cuts) {
    SCOPED_TRACE(cut.Size);
    const std::string cutPath = PathOf("cut.pcap");
    std::filesystem::copy_file(path, cutPath, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(cutPath, cut.Size);
    std::string error;
    auto reader = TSaveFileReader::Open(cutPath, error);
    if (cut.Frames == SIZE_MAX) {
      EXPECT_FALSE(reader);
      EXPECT_TRUE(error.starts_with(cutPath + ": ")) << error;
      continue;
    }
    ASSERT_TRUE(reader) << error;
    TSaveFileReader::TStatus last;
    EXPECT_EQ(ReadAll(*reader, last).size(), cut.Frames);
    EXPECT_EQ(last, TSaveFileReader::TStatus::Damaged);
    EXPECT_TRUE(reader->Error().starts_with(cutPath + ": truncated")) << reader->Error();
  }
}

TEST_F(TSaveFileTest, AFileOfAnotherLinkTypeIsRefused) {
  const std::string path = PathOf("raw.pcap");
  pcap_t* dead = pcap_open_dead(DLT_RAW, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(dumper, nullptr);
  pcap_dump_close(dumper);
  pcap_close(dead);
  std::string error;
  EXPECT_FALSE(TSaveFileReader::Open(path, error));
  EXPECT_EQ(error, path + ": its frames are not Ethernet frames (link type RAW)");
}

TEST_F(TSaveFileTest, ReadsPcapngToo) {
  // A pcapng file: section header, an Ethernet interface, one enhanced
  // packet block of a 60-byte frame, little-endian.
  const TFrame frame = MakeFrame(5, 60);
  TBytes file;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i)
      file.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    file.push_back(static_cast<uint8_t>(v));
    file.push_back(static_cast<uint8_t>(v >> 8));
  };
  u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u16(1), u16(0), u32(0xFFFFFFFF), u32(0xFFFFFFFF),
      u32(28);
  u32(1), u32(20), u16(1), u16(0), u32(0), u32(20);
  const uint64_t micros = uint64_t{frame.Header.Seconds} * 1000000 + frame.Header.Microseconds;
  u32(6), u32(32 + 60), u32(0), u32(static_cast<uint32_t>(micros >> 32)),
      u32(static_cast<uint32_t>(micros)), u32(60), u32(60);
  file.insert(file.end(), frame.Bytes.begin(), frame.Bytes.end());
  u32(32 + 60);
  FILE* stream = fmemopen(file.data(), file.size(), "rb");
  ASSERT_NE(stream, nullptr);
  std::string error;
  auto reader = TSaveFileReader::OpenStream(stream, "mem.pcapng", error);
  ASSERT_TRUE(reader) << error;
  TSaveFileReader::TStatus last;
  EXPECT_EQ(ReadAll(*reader, last), std::vector<TFrame>{frame});
  EXPECT_EQ(last, TSaveFileReader::TStatus::End);
}

}  // namespace
