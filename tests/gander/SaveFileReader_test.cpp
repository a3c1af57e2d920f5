// Capture files read: files libpcap itself wrote, pcap in microseconds and
// nanoseconds and pcapng, handed out with their exact bytes, lengths and
// times; filters judged with VLAN tags in place; and a table of files that
// cannot be read, cut short, foreign or of another link type.
#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gander/Error.h"
#include "gander/SaveFileReader.h"
#include "tests/support/TempDirectory.h"

namespace gander {

namespace {

using TBytes = std::vector<uint8_t>;

// A record as a file holds it; Fraction is in the file's resolution.
struct TRecord {
  int64_t Seconds = 0;
  int64_t Fraction = 0;
  uint32_t OriginalLength = 0;
  TBytes Bytes;
};

// What the reader handed out, with bytes of its own.
struct TRead {
  gander::TClock::time_point Time;
  uint32_t OriginalLength = 0;
  TBytes Bytes;

  bool operator==(const TRead&) const = default;
};

void PrintTo(const TRead& read, std::ostream* os) {
  *os << read.Time.time_since_epoch().count() << " " << read.Bytes.size() << "/"
      << read.OriginalLength;
}

// The frame the reader should hand out for record, read from a file of
// the given resolution.
TRead Expected(const TRecord& record,
               std::chrono::nanoseconds unit = std::chrono::microseconds(1)) {
  return {gander::TClock::time_point(std::chrono::seconds(record.Seconds) + record.Fraction * unit),
          std::max<uint32_t>(record.OriginalLength, static_cast<uint32_t>(record.Bytes.size())),
          record.Bytes};
}

// A frame of length bytes after an Ethernet header of the given EtherType,
// tagged with vlan when it is not 0.
TBytes MakeFrame(uint16_t etherType, uint16_t vlan, uint32_t length) {
  TBytes frame = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  if (vlan != 0) {
    frame.insert(frame.end(),
                 {0x81, 0x00, static_cast<uint8_t>(vlan >> 8), static_cast<uint8_t>(vlan)});
  }
  frame.insert(frame.end(),
               {static_cast<uint8_t>(etherType >> 8), static_cast<uint8_t>(etherType)});
  if (etherType == 0x0800) {
    // IPv4, 20-byte header, UDP.
    frame.insert(frame.end(), {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2});
  }
  for (size_t i = frame.size(); i < length; ++i) {
    frame.push_back(static_cast<uint8_t>(i * 31));
  }
  return frame;
}

// Writes records with libpcap's own writer.
void WriteWithLibpcap(const std::string& path, const std::vector<TRecord>& records,
                      int linkType = DLT_EN10MB, u_int precision = PCAP_TSTAMP_PRECISION_MICRO) {
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(linkType, 262144, precision);
  ASSERT_NE(dead, nullptr);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
  for (const TRecord& record : records) {
    pcap_pkthdr header{};
    header.ts.tv_sec = record.Seconds;
    header.ts.tv_usec = record.Fraction;
    header.caplen = static_cast<uint32_t>(record.Bytes.size());
    header.len = record.OriginalLength;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, record.Bytes.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

std::vector<TRead> ReadAll(gander::TSaveFileReader& reader) {
  std::vector<TRead> frames;
  while (const auto frame = reader.Next()) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame->Bytes.data());
    frames.push_back(
        {frame->Time, frame->OriginalLength, TBytes(bytes, bytes + frame->Bytes.size())});
  }
  return frames;
}

class TSaveFileReaderTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FDirectory.Valid()); }
  std::string PathOf(const std::string& name) const { return FDirectory.Path() + "/" + name; }

  TTempDirectory FDirectory = TTempDirectory::Under(testing::TempDir());
};

TEST_F(TSaveFileReaderTest, GivesTheExactFramesLengthsAndTimesAndPassesOverRunts) {
  const std::vector<TRecord> records = {
      {1700000000, 0, 60, MakeFrame(0x0806, 0, 60)},
      {1700000001, 999999, 13, MakeFrame(0x0806, 0, 60)},  // cut below
      {1700000002, 1, 1514, MakeFrame(0x0800, 0, 100)},    // cut by the capture
      {0, 0, 14, MakeFrame(0x88cc, 0, 14)},
      {2147483647, 999999, 9000, MakeFrame(0x0800, 10, 9000)},
  };
  std::vector<TRecord> written = records;
  written[1].Bytes.resize(13);
  const std::string path = PathOf("read.pcap");
  WriteWithLibpcap(path, written);

  gander::TSaveFileReader reader(path);
  EXPECT_EQ(ReadAll(reader), std::vector<TRead>({Expected(written[0]), Expected(written[2]),
                                                 Expected(written[3]), Expected(written[4])}));
  // The end stays the end.
  EXPECT_FALSE(reader.Next());
}

TEST_F(TSaveFileReaderTest, KeepsTheNanosecondsOfAFileThatHasThem) {
  const std::vector<TRecord> records = {{1700000000, 123456789, 60, MakeFrame(0x0806, 0, 60)},
                                        {1700000001, 999999999, 60, MakeFrame(0x0806, 0, 60)}};
  const std::string path = PathOf("nano.pcap");
  WriteWithLibpcap(path, records, DLT_EN10MB, PCAP_TSTAMP_PRECISION_NANO);
  gander::TSaveFileReader reader(path);
  EXPECT_EQ(ReadAll(reader),
            std::vector<TRead>({Expected(records[0], std::chrono::nanoseconds(1)),
                                Expected(records[1], std::chrono::nanoseconds(1))}));
}

// A filter judges a file's frames with their VLAN tags in place, as the
// live capture's does.
struct TFilterCase {
  const char* Expression;
  std::vector<size_t> Passed;  // indexes into FilterFrames
};

const std::vector<TRecord> FilterFrames = {
    {1, 0, 60, MakeFrame(0x0806, 0, 60)},   // ARP
    {2, 0, 64, MakeFrame(0x0806, 10, 64)},  // ARP, VLAN 10
    {3, 0, 60, MakeFrame(0x0800, 0, 60)},   // IPv4 UDP
    {4, 0, 64, MakeFrame(0x0800, 20, 64)},  // IPv4 UDP, VLAN 20
};

class TSaveFileReaderFilterTest : public TSaveFileReaderTest,
                                  public testing::WithParamInterface<TFilterCase> {};

INSTANTIATE_TEST_SUITE_P(
    Expressions, TSaveFileReaderFilterTest,
    testing::Values(TFilterCase{"", {0, 1, 2, 3}}, TFilterCase{"arp", {0}}, TFilterCase{"ip", {2}},
                    TFilterCase{"vlan", {1, 3}}, TFilterCase{"vlan 10", {1}},
                    TFilterCase{"vlan and arp", {1}}, TFilterCase{"vlan 20 and udp", {3}},
                    TFilterCase{"not vlan", {0, 2}}, TFilterCase{"arp or vlan", {0, 1, 3}}));

TEST_P(TSaveFileReaderFilterTest, PassesTheFramesTheExpressionPassesWithTagsInPlace) {
  const std::string path = PathOf("mixed.pcap");
  WriteWithLibpcap(path, FilterFrames);
  gander::TSaveFileReader reader(path);
  reader.SetFilter(GetParam().Expression);
  std::vector<TRead> expected;
  for (const size_t index : GetParam().Passed) {
    expected.push_back(Expected(FilterFrames[index]));
  }
  EXPECT_EQ(ReadAll(reader), expected);
}

// A file has no adapter whose mask `ip broadcast` could take: it is
// compiled with mask 0, as tcpdump -r compiles it, so only the all-ones and
// all-zeros addresses count as broadcasts.
TEST_F(TSaveFileReaderTest, IpBroadcastIsJudgedWithMask0) {
  auto to = [](std::array<uint8_t, 4> destination) {
    TBytes frame = MakeFrame(0x0800, 0, 60);
    std::copy(destination.begin(), destination.end(), frame.begin() + 30);
    return TRecord{1, 0, 60, frame};
  };
  const std::vector<TRecord> records = {to({255, 255, 255, 255}), to({10, 0, 0, 255}),
                                        to({0, 0, 0, 0}), to({10, 0, 0, 2})};
  const std::string path = PathOf("broadcast.pcap");
  WriteWithLibpcap(path, records);
  gander::TSaveFileReader reader(path);
  reader.SetFilter("ip broadcast");
  EXPECT_EQ(ReadAll(reader), (std::vector<TRead>{Expected(records[0]), Expected(records[2])}));
}

TEST_F(TSaveFileReaderTest, AFilterThatDoesNotCompileIsRefusedAndTheOneBeforeStays) {
  const std::string path = PathOf("mixed.pcap");
  WriteWithLibpcap(path, FilterFrames);
  gander::TSaveFileReader reader(path);
  reader.SetFilter("arp");
  try {
    reader.SetFilter("tcp prot 80");
    ADD_FAILURE() << "compiled";
  } catch (const gander::TError& error) {
    EXPECT_EQ(error.code(), gander::Errc::BadFilter);
    EXPECT_TRUE(std::string(error.what()).starts_with("cannot compile \"tcp prot 80\": "))
        << error.what();
  }
  EXPECT_EQ(ReadAll(reader), std::vector<TRead>{Expected(FilterFrames[0])});
}

// Cut at each place that matters: inside the file header, inside a record
// header, inside a frame. The frames before the cut come out, then the
// damage with the record it is in, and again on every later call.
TEST_F(TSaveFileReaderTest, ACutFileGivesTheFramesBeforeTheCutThenSaysWhereAndWhy) {
  std::vector<TRecord> records;
  for (int64_t i = 0; i < 3; ++i) {
    records.push_back({1700000000 + i, i, 100, MakeFrame(0x0800, 0, 100)});
  }
  const std::string path = PathOf("whole.pcap");
  WriteWithLibpcap(path, records);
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
    if (cut.Frames == SIZE_MAX) {
      try {
        gander::TSaveFileReader reader(cutPath);
        ADD_FAILURE() << "opened";
      } catch (const gander::TError& error) {
        EXPECT_EQ(error.code(), gander::Errc::BadFile);
        EXPECT_TRUE(std::string(error.what()).starts_with(cutPath + ": truncated")) << error.what();
      }
      continue;
    }
    gander::TSaveFileReader reader(cutPath);
    for (size_t i = 0; i < cut.Frames; ++i) {
      const auto frame = reader.Next();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->Time, Expected(records[i]).Time);
    }
    for (int again = 0; again < 2; ++again) {
      try {
        reader.Next();
        ADD_FAILURE() << "no damage reported";
      } catch (const gander::TError& error) {
        const std::string what = error.what();
        EXPECT_EQ(error.code(), gander::Errc::BadFile);
        EXPECT_TRUE(what.starts_with(cutPath + ": truncated")) << what;
        EXPECT_NE(what.find("(record " + std::to_string(cut.Frames + 1) + ")"), std::string::npos)
            << what;
      }
    }
  }
}

// Files that open as no capture file of Ethernet frames: the code and the
// text said.
TEST_F(TSaveFileReaderTest, WhatIsNoCaptureFileOfEthernetFramesIsRefusedWithItsName) {
  const std::string raw = PathOf("raw.pcap");
  WriteWithLibpcap(raw, {{1, 0, 20, TBytes(20)}}, DLT_RAW);
  const std::string text = PathOf("text.pcap");
  std::ofstream(text) << "not a capture file, only some words about one\n";
  const std::string empty = PathOf("empty.pcap");
  std::ofstream{empty};
  const std::string missing = PathOf("missing.pcap");
  const struct {
    std::string Path;
    std::error_code Code;
    std::string What;  // the start of what()
  } cases[] = {
      {missing, std::make_error_code(std::errc::no_such_file_or_directory),
       missing + ": No such file or directory"},
      {FDirectory.Path(), std::make_error_code(std::errc::is_a_directory),
       FDirectory.Path() + ": Is a directory"},
      {raw, gander::Errc::BadFile, raw + ": its frames are not Ethernet frames (link type RAW)"},
      {text, gander::Errc::BadFile, text + ": unknown file format"},
      {empty, gander::Errc::BadFile, empty + ": "},
  };
  for (const auto& c : cases) {
    try {
      gander::TSaveFileReader reader(c.Path);
      ADD_FAILURE() << c.Path << ": opened";
    } catch (const gander::TError& error) {
      EXPECT_EQ(error.code(), c.Code) << c.Path;
      EXPECT_TRUE(std::string(error.what()).starts_with(c.What)) << error.what();
    }
  }
}

// A pcapng file: section header, an Ethernet interface, one enhanced packet
// block of frame at the given microseconds since 1970, little-endian.
TBytes PcapngOf(const TBytes& frame, uint64_t micros) {
  TBytes file;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i)
      file.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    file.push_back(static_cast<uint8_t>(v));
    file.push_back(static_cast<uint8_t>(v >> 8));
  };
  const auto length = static_cast<uint32_t>(frame.size());
  u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u16(1), u16(0), u32(0xFFFFFFFF), u32(0xFFFFFFFF),
      u32(28);
  u32(1), u32(20), u16(1), u16(0), u32(0), u32(20);
  u32(6), u32(32 + length), u32(0), u32(static_cast<uint32_t>(micros >> 32)),
      u32(static_cast<uint32_t>(micros)), u32(length), u32(length);
  file.insert(file.end(), frame.begin(), frame.end());
  u32(32 + length);
  return file;
}

// pcapng's times are 64 bits: one past what the clock holds comes as the
// nearest it holds.
TEST_F(TSaveFileReaderTest, ReadsPcapngFromAStream) {
  using namespace std::chrono;
  const TRecord record{1700000005, 35, 60, MakeFrame(0x0806, 0, 60)};
  const TRead last{
      time_point_cast<gander::TClock::duration>(
          gander::TClock::time_point(duration_cast<seconds>(gander::TClock::duration::max()) - 1s) +
          551615us),
      60, record.Bytes};
  const struct {
    uint64_t Micros;
    TRead Expected;
  } cases[] = {
      {uint64_t(record.Seconds) * 1000000 + uint64_t(record.Fraction), Expected(record)},
      {UINT64_MAX, last},
  };
  for (const auto& c : cases) {
    TBytes file = PcapngOf(record.Bytes, c.Micros);
    FILE* stream = fmemopen(file.data(), file.size(), "rb");
    ASSERT_NE(stream, nullptr);
    gander::TSaveFileReader reader(stream, "mem.pcapng");
    EXPECT_EQ(ReadAll(reader), std::vector<TRead>{c.Expected}) << c.Micros;
  }
}

TEST_F(TSaveFileReaderTest, AMovedReaderGoesOnWhereItWas) {
  std::vector<TRecord> records;
  for (int64_t i = 0; i < 3; ++i) {
    records.push_back({1700000000 + i, 0, 60, MakeFrame(0x0806, 0, 60)});
  }
  const std::string path = PathOf("moved.pcap");
  WriteWithLibpcap(path, records);
  gander::TSaveFileReader first(path);
  ASSERT_TRUE(first.Next());
  gander::TSaveFileReader second = std::move(first);
  EXPECT_EQ(ReadAll(second), std::vector<TRead>({Expected(records[1]), Expected(records[2])}));
  EXPECT_THROW(first.Next(), gander::TError);
}

}  // namespace

}  // namespace gander
