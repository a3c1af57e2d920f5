// Capture files: what the writer puts in them, read back by libpcap's own
// reader; times at the ends of what a file holds; the ring of files; a full
// disk and a missing directory; a writer closed, moved, or writing to a
// stream of the caller's; what it finds planted at a name it is to write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gander/Error.h"
#include "gander/SaveFileWriter.h"
#include "tests/support/TempDirectory.h"

namespace gander {

namespace {

using namespace std::chrono_literals;
using TBytes = std::vector<uint8_t>;

// A frame as a file record holds it, with bytes of its own.
struct TRecord {
  int64_t Seconds = 0;
  int64_t Microseconds = 0;
  uint32_t CapturedLength = 0;
  uint32_t OriginalLength = 0;
  TBytes Bytes;

  bool operator==(const TRecord&) const = default;

  gander::TFrame Frame() const {
    return {.Bytes = {reinterpret_cast<const std::byte*>(Bytes.data()), Bytes.size()},
            .OriginalLength = OriginalLength,
            .Time = gander::TClock::time_point(std::chrono::seconds(Seconds) +
                                               std::chrono::microseconds(Microseconds))};
  }
};

void PrintTo(const TRecord& record, std::ostream* os) {
  *os << record.Seconds << "." << record.Microseconds << " " << record.CapturedLength << "/"
      << record.OriginalLength;
}

// A frame of length bytes that differ along it and from frame to frame.
TRecord MakeRecord(uint32_t sequence, uint32_t length) {
  TRecord record{1700000000 + sequence, sequence * 7 % 1000000, length, length, TBytes(length)};
  for (uint32_t i = 0; i < length; ++i) {
    record.Bytes[i] = static_cast<uint8_t>(i * 31 + sequence);
  }
  return record;
}

struct TFileRead {
  std::vector<TRecord> Records;
  int LinkType = -1;
  int SnapLength = -1;
  std::string Error;  // libpcap's, when the file is damaged or missing
};

// What libpcap's reader sees in handle, which it closes.
TFileRead ReadHandle(pcap_t* handle) {
  TFileRead read;
  read.LinkType = pcap_datalink(handle);
  read.SnapLength = pcap_snapshot(handle);
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int result;
  while ((result = pcap_next_ex(handle, &header, &data)) == 1) {
    read.Records.push_back({header->ts.tv_sec, header->ts.tv_usec, header->caplen, header->len,
                            TBytes(data, data + header->caplen)});
  }
  if (result != PCAP_ERROR_BREAK) {
    read.Error = pcap_geterr(handle);
  }
  pcap_close(handle);
  return read;
}

// The file as libpcap's reader sees it.
TFileRead ReadWithLibpcap(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_open_offline(path.c_str(), error);
  if (handle == nullptr) {
    TFileRead read;
    read.Error = error;
    return read;
  }
  return ReadHandle(handle);
}

class TSaveFileWriterTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FDirectory.Valid()); }
  std::string PathOf(const std::string& name) const { return FDirectory.Path() + "/" + name; }

  TTempDirectory FDirectory = TTempDirectory::Under(testing::TempDir());
};

TEST_F(TSaveFileWriterTest, LibpcapReadsBackTheExactFramesLengthsAndTimes) {
  std::vector<TRecord> records;
  for (const uint32_t length : {14u, 60u, 61u, 1514u, 9000u, 65535u}) {
    records.push_back(MakeRecord(static_cast<uint32_t>(records.size()), length));
  }
  // A frame the capture had cut already keeps its wire length.
  TRecord cut = MakeRecord(9, 100);
  cut.OriginalLength = 1500;
  records.push_back(cut);

  const std::string path = PathOf("all.pcap");
  gander::TSaveFileWriter writer({.Path = path});
  for (const TRecord& record : records) {
    writer.Write(record.Frame());
  }
  writer.Close();

  const TFileRead read = ReadWithLibpcap(path);
  EXPECT_EQ(read.Error, "");
  EXPECT_EQ(read.LinkType, DLT_EN10MB);
  EXPECT_EQ(read.SnapLength, 262144);
  EXPECT_EQ(read.Records, records);
}

// The cut-back after a failed write, and a pipe's reader, rely on the file
// ending at a record's end whenever it grows: the writer's buffer, not
// stdio's own, decides what goes out.
TEST_F(TSaveFileWriterTest, TheFileOnlyEverGrowsToARecordsEnd) {
  const std::string path = PathOf("whole.pcap");
  gander::TSaveFileWriter writer({.Path = path});
  std::vector<uint64_t> recordEnds{24};
  const uint32_t lengths[] = {60, 1514, 9000, 262144, 61};
  for (uint32_t sequence = 0; recordEnds.back() < 4'000'000; ++sequence) {
    const TRecord record = MakeRecord(sequence, lengths[sequence % std::size(lengths)]);
    writer.Write(record.Frame());
    recordEnds.push_back(recordEnds.back() + 16 + record.CapturedLength);
    const auto size = std::filesystem::file_size(path);
    ASSERT_TRUE(std::ranges::binary_search(recordEnds, size))
        << "after frame " << sequence << " the file holds " << size << " bytes";
  }
  writer.Close();
  EXPECT_EQ(std::filesystem::file_size(path), recordEnds.back());
}

TEST_F(TSaveFileWriterTest, SnapLengthCutsFramesAndKeepsTheirWireLength) {
  const std::string path = PathOf("cut.pcap");
  gander::TSaveFileWriter writer({.Path = path, .SnapLength = 64});
  const TRecord records[] = {MakeRecord(0, 60), MakeRecord(1, 64), MakeRecord(2, 65),
                             MakeRecord(3, 1514)};
  for (const TRecord& record : records) {
    writer.Write(record.Frame());
  }
  writer.Close();

  // libpcap's reader cuts records longer than the snapshot length itself,
  // so the file's size shows what was written: records of 60, 64, 64, 64.
  EXPECT_EQ(std::filesystem::file_size(path), 24u + 4 * 16 + 60 + 3 * 64);
  const TFileRead read = ReadWithLibpcap(path);
  EXPECT_EQ(read.SnapLength, 64);
  ASSERT_EQ(read.Records.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const uint32_t kept = std::min<uint32_t>(records[i].CapturedLength, 64);
    EXPECT_EQ(read.Records[i].CapturedLength, kept);
    EXPECT_EQ(read.Records[i].OriginalLength, records[i].OriginalLength);
    EXPECT_EQ(read.Records[i].Bytes,
              TBytes(records[i].Bytes.begin(), records[i].Bytes.begin() + kept));
  }
}

// pcap's seconds are 32 bits, and libpcap reads them signed: the writer
// takes 1970 to 2038-01-19 03:14:07.999999 UTC and refuses the rest, and
// drops what lies below a microsecond.
struct TTimeCase {
  const char* Name;
  gander::TClock::duration SinceEpoch;
  bool Written;
  int64_t Seconds;  // as libpcap reads them back
  int64_t Microseconds;
};

class TSaveFileWriterTimeTest : public TSaveFileWriterTest,
                                public testing::WithParamInterface<TTimeCase> {};

INSTANTIATE_TEST_SUITE_P(
    Times, TSaveFileWriterTimeTest,
    testing::Values(
        TTimeCase{"Epoch", 0s, true, 0, 0},
        TTimeCase{"BelowAMicrosecondDropped", 1700000000s + 123456789ns, true, 1700000000, 123456},
        TTimeCase{"LastOf2038", 2147483647s + 999999us, true, 2147483647, 999999},
        TTimeCase{"LastOf2038ToTheNanosecond", 2147483647s + 999999999ns, true, 2147483647, 999999},
        TTimeCase{"PastTheEndOf2038", 2147483648s, false, 0, 0},
        TTimeCase{"Year2100", 4102444800s, false, 0, 0},
        TTimeCase{"Before1970", -1us, false, 0, 0}),
    [](const auto& info) { return info.param.Name; });

TEST_P(TSaveFileWriterTimeTest, WritesTimesAFileHoldsAndRefusesTheOthersClearly) {
  const TTimeCase& c = GetParam();
  const std::string path = PathOf("time.pcap");
  gander::TSaveFileWriter writer({.Path = path});
  const TRecord before = MakeRecord(1, 60);
  const TRecord after = MakeRecord(2, 60);
  TRecord timed = MakeRecord(3, 60);
  gander::TFrame frame = timed.Frame();
  frame.Time = gander::TClock::time_point(c.SinceEpoch);

  writer.Write(before.Frame());
  if (c.Written) {
    writer.Write(frame);
  } else {
    try {
      writer.Write(frame);
      ADD_FAILURE() << "written";
    } catch (const gander::TError& error) {
      EXPECT_EQ(error.code(), std::errc::value_too_large);
      EXPECT_TRUE(std::string(error.what()).starts_with("cannot write " + path + ": "))
          << error.what();
      EXPECT_NE(std::string(error.what()).find("2038"), std::string::npos) << error.what();
    }
  }
  // A refused time costs that frame only.
  writer.Write(after.Frame());
  writer.Close();

  std::vector<TRecord> expected{before};
  if (c.Written) {
    timed.Seconds = c.Seconds;
    timed.Microseconds = c.Microseconds;
    expected.push_back(timed);
  }
  expected.push_back(after);
  const TFileRead read = ReadWithLibpcap(path);
  EXPECT_EQ(read.Error, "");
  EXPECT_EQ(read.Records, expected);
}

// Each format keeps the times to the precision asked for, and libpcap reads
// them back so: a pcap file of nanoseconds by its own magic number, a pcapng
// file by its interface's time resolution.
TEST_F(TSaveFileWriterTest, EachFormatKeepsTheTimesToThePrecisionAskedFor) {
  using enum gander::TSaveFilePrecision;
  struct TCase {
    const char* Name;
    gander::TSaveFileFormat Format;
    gander::TSaveFilePrecision Precision;
    bool Nanoseconds;
    uint32_t PcapMagic;  // 0 for pcapng
  };
  const TCase cases[] = {
      {"pcap", gander::TSaveFileFormat::Pcap, FormatDefault, false, 0xa1b2c3d4},
      {"pcap-micro", gander::TSaveFileFormat::Pcap, Microseconds, false, 0xa1b2c3d4},
      {"pcap-nano", gander::TSaveFileFormat::Pcap, Nanoseconds, true, 0xa1b23c4d},
      {"pcapng", gander::TSaveFileFormat::Pcapng, FormatDefault, true, 0},
      {"pcapng-micro", gander::TSaveFileFormat::Pcapng, Microseconds, false, 0},
      {"pcapng-nano", gander::TSaveFileFormat::Pcapng, Nanoseconds, true, 0},
  };
  const std::chrono::nanoseconds times[] = {1700000000s + 123456789ns, 1700000001s + 999999999ns,
                                            1700000002s + 1ns, 2147483647s + 999999999ns};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = PathOf(c.Name);
    gander::TSaveFileWriter writer({.Path = path, .Format = c.Format, .Precision = c.Precision});
    const TRecord record = MakeRecord(1, 60);
    for (const auto time : times) {
      gander::TFrame frame = record.Frame();
      frame.Time = gander::TClock::time_point(time);
      writer.Write(frame);
    }
    writer.Close();

    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
    ASSERT_NE(handle, nullptr) << error;
    std::vector<int64_t> read;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(handle, &header, &data) == 1) {
      read.push_back(int64_t{header->ts.tv_sec} * 1'000'000'000 + header->ts.tv_usec);
    }
    pcap_close(handle);
    std::vector<int64_t> expected;
    for (const auto time : times) {
      expected.push_back(c.Nanoseconds ? time.count() : time.count() / 1000 * 1000);
    }
    EXPECT_EQ(read, expected);
    if (c.PcapMagic != 0) {
      std::ifstream file(path, std::ios::binary);
      uint32_t magic = 0;
      file.read(reinterpret_cast<char*>(&magic), sizeof magic);
      EXPECT_EQ(magic, c.PcapMagic);
    }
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

class TSaveFileRingTest : public TSaveFileWriterTest,
                          public testing::WithParamInterface<TRingCase> {};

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
  gander::TSaveFileWriter writer(
      {.Path = PathOf("ring"), .FileBytes = 2100, .FileCount = c.FileCount});
  for (int i = 0; i < c.Frames; ++i) {
    writer.Write(MakeRecord(static_cast<uint32_t>(i), 1000).Frame());
  }
  writer.Close();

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
    std::vector<TRecord> expected;
    for (const uint32_t n : sequence) {
      expected.push_back(MakeRecord(n, 1000));
    }
    EXPECT_EQ(read.Records, expected) << name;
    EXPECT_LE(std::filesystem::file_size(PathOf(name)), 2100u) << name;
  }
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(names, expectedNames);
}

TEST_F(TSaveFileWriterTest, AFrameLargerThanTheSizeStillGetsAFileOfItsOwn) {
  gander::TSaveFileWriter writer({.Path = PathOf("big"), .FileBytes = 1000});
  const TRecord records[] = {MakeRecord(0, 1514), MakeRecord(1, 60), MakeRecord(2, 1514)};
  for (const TRecord& record : records) {
    writer.Write(record.Frame());
  }
  writer.Close();
  EXPECT_EQ(ReadWithLibpcap(PathOf("big")).Records, std::vector<TRecord>{records[0]});
  EXPECT_EQ(ReadWithLibpcap(PathOf("big1")).Records, std::vector<TRecord>({records[1]}));
  EXPECT_EQ(ReadWithLibpcap(PathOf("big2")).Records, std::vector<TRecord>({records[2]}));
}

// What the constructor refuses, with the code and the text it says.
TEST_F(TSaveFileWriterTest, WhatCannotBeOpenedIsRefusedWithItsNameAndReason) {
  const std::string missing = PathOf("no/such/dir.pcap");
  const struct {
    gander::TSaveFileOptions Options;
    std::errc Code;
    std::string What;
  } cases[] = {
      {{.Path = missing},
       std::errc::no_such_file_or_directory,
       "cannot write " + missing + ": No such file or directory"},
      {{.Path = PathOf("zero.pcap"), .SnapLength = 0},
       std::errc::invalid_argument,
       "cannot write " + PathOf("zero.pcap") +
           ": snapshot length 0 is not from 1 to 262144: Invalid argument"},
      {{.Path = PathOf("huge.pcap"), .SnapLength = 262145},
       std::errc::invalid_argument,
       "cannot write " + PathOf("huge.pcap") +
           ": snapshot length 262145 is not from 1 to 262144: Invalid argument"},
  };
  for (const auto& c : cases) {
    try {
      gander::TSaveFileWriter writer(c.Options);
      ADD_FAILURE() << c.What << ": opened";
    } catch (const gander::TError& error) {
      EXPECT_EQ(error.code(), c.Code) << c.What;
      EXPECT_EQ(std::string(error.what()), c.What);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(PathOf("zero.pcap")));
}

TEST_F(TSaveFileWriterTest, AClosedOrMovedFromWriterRefusesFramesAndTheMovedOneWrites) {
  const std::string path = PathOf("moved.pcap");
  gander::TSaveFileWriter first({.Path = path});
  first.Write(MakeRecord(0, 60).Frame());
  gander::TSaveFileWriter second(std::move(first));
  second.Write(MakeRecord(1, 60).Frame());
  try {
    first.Write(MakeRecord(2, 60).Frame());
    ADD_FAILURE() << "a moved-from writer wrote";
  } catch (const gander::TError& error) {
    EXPECT_EQ(error.code(), std::errc::bad_file_descriptor);
  }
  second.Close();
  second.Close();  // again: nothing more
  try {
    second.Write(MakeRecord(3, 60).Frame());
    ADD_FAILURE() << "a closed writer wrote";
  } catch (const gander::TError& error) {
    EXPECT_EQ(error.code(), std::errc::bad_file_descriptor);
    EXPECT_EQ(std::string(error.what()),
              "cannot write " + path + ": it is closed: Bad file descriptor");
  }
  EXPECT_EQ(ReadWithLibpcap(path).Records,
            std::vector<TRecord>({MakeRecord(0, 60), MakeRecord(1, 60)}));
}

// "-" writes to the caller's stream, through a descriptor of its own: the
// stream stays open and usable after Close.
TEST_F(TSaveFileWriterTest, DashWritesToTheStreamGiven) {
  FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  {
    gander::TSaveFileWriter writer({.Path = "-", .Stream = stream, .FileBytes = 100});
    writer.Write(MakeRecord(0, 200).Frame());
    writer.Write(MakeRecord(1, 200).Frame());  // no ring on a stream
    writer.Close();
  }
  std::rewind(stream);
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_fopen_offline(stream, error);  // closes stream
  ASSERT_NE(handle, nullptr) << error;
  EXPECT_EQ(ReadHandle(handle).Records,
            std::vector<TRecord>({MakeRecord(0, 200), MakeRecord(1, 200)}));
}

std::string Contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The writer lays records out itself; libpcap's own writer is the reference.
TEST_F(TSaveFileWriterTest, WritesTheBytesLibpcapsWriterWrites) {
  constexpr uint32_t SnapLength = 1000;
  std::vector<TRecord> records;
  for (const uint32_t length : {14u, 60u, 999u, 1000u, 1001u, 1514u, 9000u}) {
    records.push_back(MakeRecord(static_cast<uint32_t>(records.size()), length));
  }
  records.back().OriginalLength = 20000;  // cut by the capture already

  const std::string ours = PathOf("ours.pcap");
  gander::TSaveFileWriter writer({.Path = ours, .SnapLength = SnapLength});
  for (const TRecord& record : records) {
    writer.Write(record.Frame());
  }
  writer.Close();

  const std::string theirs = PathOf("libpcap.pcap");
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, SnapLength);
  ASSERT_NE(dead, nullptr);
  pcap_dumper_t* dumper = pcap_dump_open(dead, theirs.c_str());
  ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
  for (const TRecord& record : records) {
    pcap_pkthdr header{};
    header.ts.tv_sec = record.Seconds;
    header.ts.tv_usec = record.Microseconds;
    header.caplen = std::min(record.CapturedLength, SnapLength);
    header.len = record.OriginalLength;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, record.Bytes.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);

  EXPECT_EQ(Contents(ours), Contents(theirs));
}

void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

constexpr uid_t OtherUid = 65534;  // nobody

// What someone may have put at the name before the writer opens it, in a
// directory that also holds "victim", a file of the writing user's.
struct TPlanted {
  const char* Name;
  bool NeedsRoot;  // to make a file for another user
  void (*Plant)(const std::string& path, const std::string& directory);
  std::errc Code;
  const char* Reason;  // what() says after the name
};

void PrintTo(const TPlanted& planted, std::ostream* os) {
  *os << planted.Name;
}

const TPlanted PlantedCases[] = {
    {"a symbolic link to a file of the user's", false,
     [](const std::string& path, const std::string& directory) {
       ASSERT_EQ(symlink((directory + "/victim").c_str(), path.c_str()), 0);
     },
     std::errc::too_many_symbolic_link_levels, ": it is a symbolic link, which is not followed"},
    {"a symbolic link to nothing yet", false,
     [](const std::string& path, const std::string& directory) {
       ASSERT_EQ(symlink((directory + "/made").c_str(), path.c_str()), 0);
     },
     std::errc::too_many_symbolic_link_levels, ": it is a symbolic link, which is not followed"},
    {"another name of a file of the user's", false,
     [](const std::string& path, const std::string& directory) {
       ASSERT_EQ(link((directory + "/victim").c_str(), path.c_str()), 0);
     },
     std::errc::operation_not_permitted, ": it has other names (hard links); not replaced"},
    {"a file of another user that anyone may write", true,
     [](const std::string& path, const std::string&) {
       WriteText(path, "theirs", 0666);
       ASSERT_EQ(chown(path.c_str(), OtherUid, OtherUid), 0);
     },
     std::errc::operation_not_permitted, ": it belongs to user 65534, not to the writing user"},
    {"a FIFO of another user that anyone may write", true,
     [](const std::string& path, const std::string&) {
       ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
       ASSERT_EQ(chmod(path.c_str(), 0666), 0);
       ASSERT_EQ(chown(path.c_str(), OtherUid, OtherUid), 0);
     },
     std::errc::operation_not_permitted, ": it belongs to user 65534, not to the writing user"},
    {"a directory", false,
     [](const std::string& path, const std::string&) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
     std::errc::is_a_directory, ": Is a directory"},
};

class TSaveFilePlantedTest : public TSaveFileWriterTest,
                             public testing::WithParamInterface<TPlanted> {
 protected:
  void SetUp() override {
    TSaveFileWriterTest::SetUp();
    if (GetParam().NeedsRoot && geteuid() != 0) {
      GTEST_SKIP() << "making a file for another user needs root";
    }
    WriteText(PathOf("victim"), "mine", 0600);
  }

  // The writer refused what was planted at path, said so, and left the
  // victim and anything the plant points at as they were.
  void ExpectRefused(const gander::TError& error, const std::string& path) {
    EXPECT_EQ(error.code(), GetParam().Code) << error.what();
    EXPECT_TRUE(std::string(error.what()).starts_with("cannot write " + path + GetParam().Reason))
        << error.what();
    EXPECT_EQ(Contents(PathOf("victim")), "mine");
    EXPECT_FALSE(std::filesystem::exists(PathOf("made")));
    if (std::filesystem::is_regular_file(path) &&
        !std::filesystem::equivalent(path, PathOf("victim"))) {
      EXPECT_EQ(Contents(path), "theirs");
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Plants, TSaveFilePlantedTest, testing::ValuesIn(PlantedCases));

TEST_P(TSaveFilePlantedTest, IsRefusedAtTheNameGiven) {
  const std::string path = PathOf("cap.pcap");
  GetParam().Plant(path, FDirectory.Path());
  try {
    gander::TSaveFileWriter writer({.Path = path});
    ADD_FAILURE() << "opened";
  } catch (const gander::TError& error) {
    ExpectRefused(error, path);
  }
}

// The ring's later names are predictable: a plant there ends the writing
// when the ring reaches it, and the files before it keep their frames.
TEST_P(TSaveFilePlantedTest, IsRefusedAtALaterFileOfTheRing) {
  const std::string path = PathOf("ring.pcap1");
  GetParam().Plant(path, FDirectory.Path());
  gander::TSaveFileWriter writer({.Path = PathOf("ring.pcap"), .FileBytes = 100, .FileCount = 2});
  writer.Write(MakeRecord(0, 60).Frame());
  try {
    writer.Write(MakeRecord(1, 60).Frame());
    ADD_FAILURE() << "wrote through";
  } catch (const gander::TError& error) {
    ExpectRefused(error, path);
  }
  EXPECT_EQ(ReadWithLibpcap(PathOf("ring.pcap0")).Records, std::vector<TRecord>{MakeRecord(0, 60)});
}

// A FIFO is taken only at the name the caller gave, where it may be the
// reader the caller set up; at a ring's later name it is a plant.
// A file at the name is replaced by a new one, never written into: what
// still holds the old file (another name planted a moment before the open
// and taken away after it) sees it as it was.
TEST_F(TSaveFileWriterTest, TheUsersOwnFileIsReplacedByANewOneNotWrittenInto) {
  const std::string path = PathOf("cap.pcap");
  WriteText(path, "mine", 0600);
  const int old = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  struct stat before {};
  ASSERT_EQ(fstat(old, &before), 0);
  {
    gander::TSaveFileWriter writer({.Path = path});
    writer.Write(MakeRecord(0, 60).Frame());
    writer.Close();
  }
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  char kept[8] = {};
  EXPECT_EQ(pread(old, kept, sizeof kept, 0), 4);
  EXPECT_EQ(std::string(kept), "mine");
  close(old);
  EXPECT_EQ(ReadWithLibpcap(path).Records, std::vector<TRecord>{MakeRecord(0, 60)});
  // Nothing of the new file's making is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FDirectory.Path()),
                          std::filesystem::directory_iterator()),
            1);
}

// Someone who may add and remove names in the directory puts another name
// of the user's own file at the name and takes it away again, over and
// over, while files are opened there: the file is never written.
TEST_F(TSaveFileWriterTest, ANameAddedAndTakenAwayMeanwhileNeverLeadsIntoAnotherFile) {
  const std::string victim = PathOf("victim");
  WriteText(victim, "mine", 0600);
  const std::string path = PathOf("cap.pcap");
  std::atomic<bool> done{false};
  std::thread planter([&] {
    while (!done.load()) {
      if (link(victim.c_str(), path.c_str()) == 0) {
        unlink(path.c_str());
      }
    }
  });
  for (int attempt = 0; attempt < 5000 && Contents(victim) == "mine"; ++attempt) {
    try {
      gander::TSaveFileWriter writer({.Path = path});
      writer.Close();
    } catch (const gander::TError&) {
      // Refused while the other name was there: as it should be.
    }
  }
  done.store(true);
  planter.join();
  EXPECT_EQ(Contents(victim), "mine");
}

TEST_F(TSaveFileWriterTest, AFifoOfTheUsersOwnIsRefusedAtALaterFileOfTheRing) {
  ASSERT_EQ(mkfifo(PathOf("ring.pcap1").c_str(), 0600), 0);
  gander::TSaveFileWriter writer({.Path = PathOf("ring.pcap"), .FileBytes = 100, .FileCount = 2});
  writer.Write(MakeRecord(0, 60).Frame());
  try {
    writer.Write(MakeRecord(1, 60).Frame());
    ADD_FAILURE() << "wrote into the FIFO";
  } catch (const gander::TError& error) {
    EXPECT_EQ(error.code(), std::errc::operation_not_permitted);
    EXPECT_EQ(std::string(error.what()), "cannot write " + PathOf("ring.pcap1") +
                                             ": it is a FIFO, not a regular file: Operation not "
                                             "permitted");
  }
}

// A new file is private whatever the umask says; an existing file of the
// user's own is cut and rewritten, and private afterwards too.
TEST_F(TSaveFileWriterTest, FilesAreMode0600AndTheUsersOwnFileIsReplaced) {
  const struct {
    const char* Name;
    const char* Existing;  // nullptr: a new file
    mode_t ExistingMode;
    mode_t Umask;
  } cases[] = {
      {"new, umask 0", nullptr, 0, 0},
      {"new, umask 022", nullptr, 0, 022},
      {"new, umask 0277", nullptr, 0, 0277},
      {"the user's own, 0644, longer than the capture", "x", 0644, 022},
      {"the user's own, read-only", "x", 0400, 022},
  };
  for (const auto& c : cases) {
    const std::string path = PathOf(std::string(c.Name) + ".pcap");
    if (c.Existing != nullptr) {
      WriteText(path, std::string(10000, *c.Existing), c.ExistingMode);
    }
    const mode_t saved = umask(c.Umask);
    try {
      gander::TSaveFileWriter writer({.Path = path});
      writer.Write(MakeRecord(0, 60).Frame());
      writer.Close();
    } catch (const gander::TError& error) {
      // Root writes a read-only file of its own; anyone else may not open it.
      EXPECT_TRUE(c.ExistingMode == 0400 && geteuid() != 0) << c.Name << ": " << error.what();
      umask(saved);
      continue;
    }
    umask(saved);
    EXPECT_EQ(ModeOf(path), 0600u) << c.Name;
    const TFileRead read = ReadWithLibpcap(path);
    EXPECT_EQ(read.Error, "") << c.Name;
    EXPECT_EQ(read.Records, std::vector<TRecord>{MakeRecord(0, 60)}) << c.Name;
  }
}

// What a user names on purpose keeps working: the null device, and a FIFO
// of the user's own, which is waited on until its reader comes.
TEST_F(TSaveFileWriterTest, TheNullDeviceAndAFifoOfTheUsersOwnTakeTheFile) {
  {
    gander::TSaveFileWriter writer({.Path = "/dev/null"});
    writer.Write(MakeRecord(0, 60).Frame());
    writer.Close();
  }
  EXPECT_EQ(ModeOf("/dev/null"), 0666u);

  const std::string fifo = PathOf("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string read;
  // The reader most likely comes once the writer waits for it; either order
  // must deliver the file.
  std::thread reader([&] {
    std::this_thread::sleep_for(100ms);
    read = Contents(fifo);
  });
  try {
    gander::TSaveFileWriter writer({.Path = fifo});
    writer.Write(MakeRecord(0, 60).Frame());
    writer.Close();
  } catch (const gander::TError& error) {
    ADD_FAILURE() << error.what();
  }
  reader.join();
  EXPECT_EQ(read.size(), 24u + 16u + 60u);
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
// the writer took; 1 to 7 for each way that fails.
void FillTheDiskWith(const char* directory, gander::TSaveFileFormat format) {
  const bool pcapng = format == gander::TSaveFileFormat::Pcapng;
  const std::string path = std::string(directory) + (pcapng ? "/full.pcapng" : "/full.pcap");
  const std::string full = "cannot write " + path + ": No space left on device";
  try {
    gander::TSaveFileWriter writer(
        {.Path = path, .Format = format, .Interfaces = {{.Name = "eth0"}}});
    // The counts go at the end of a pcapng file: that last write fails too.
    writer.SetCounts(0, {.Received = 1, .Dropped = 0, .Delivered = 1});
    uint32_t taken = 0;
    try {
      for (; taken < 1000000; ++taken) {
        writer.Write(MakeRecord(taken, 1514).Frame());
      }
      writer.Close();
      _exit(2);
    } catch (const gander::TError& error) {
      if (error.code() != std::errc::no_space_on_device || error.what() != full) {
        std::fprintf(stderr, "%s\n", error.what());
        _exit(2);
      }
    }
    // The writer stays failed: Close says so again.
    try {
      writer.Close();
      _exit(7);
    } catch (const gander::TError& error) {
      if (error.what() != full) {
        _exit(7);
      }
    }
    const TFileRead read = ReadWithLibpcap(path);
    if (!read.Error.empty()) {
      std::fprintf(stderr, "libpcap: %s\n", read.Error.c_str());
      _exit(3);
    }
    if (read.Records.empty()) {
      _exit(4);
    }
    // Frames that were flushed whole are all there, in order; the ones
    // taken since the last good flush may be cut away.
    if (read.Records.size() > taken + 1) {
      _exit(5);
    }
    for (uint32_t i = 0; i < read.Records.size(); ++i) {
      if (!(read.Records[i] == MakeRecord(i, 1514))) {
        _exit(6);
      }
    }
  } catch (const gander::TError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    _exit(1);
  }
}

TEST_F(TSaveFileWriterTest, AFullDiskStopsWritingAndLeavesOnlyWholeFrames) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a private tmpfs needs root";
  }
  using enum gander::TSaveFileFormat;
  for (void (*fill)(const char*) :
       {+[](const char* directory) { FillTheDiskWith(directory, Pcap); },
        +[](const char* directory) { FillTheDiskWith(directory, Pcapng); }}) {
    // 3 MB: more than one flush reaches the file before the disk is full.
    const int status = InPrivateTmpfs(FDirectory.Path(), "3m", fill);
    if (status == 77) {
      GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace";
    }
    EXPECT_EQ(status, 0) << "1: not opened, 2: wrong error, 3: unreadable, 4: empty, "
                            "5: more frames than taken, 6: frames differ, 7: Close did not fail";
  }
}

}  // namespace

}  // namespace gander
