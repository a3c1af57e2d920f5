// pcapng files: what the writer puts in each block, read back block by
// block here, by libpcap's reader, by the library's own reader, and by
// Wireshark's tshark and capinfos where they are installed; the ring; the
// refusals that cost one frame only.
#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gander/Error.h"
#include "gander/SaveFileReader.h"
#include "gander/SaveFileWriter.h"
#include "tests/support/TempDirectory.h"

namespace gander {

namespace {

using namespace std::chrono_literals;
using TBytes = std::vector<uint8_t>;

// A frame with bytes of its own, and where it came from.
struct TPacket {
  // The time is signed so that a case can hold one before 1970, as the refusals below do with -1.
  int64_t Nanoseconds = 0;  // since the epoch
  uint32_t OriginalLength = 0;
  TBytes Bytes;
  gander::TFrameOrigin Origin{};

  gander::TFrame Frame() const {
    return {.Bytes = {reinterpret_cast<const std::byte*>(Bytes.data()), Bytes.size()},
            .OriginalLength = OriginalLength,
            .Time = gander::TClock::time_point(std::chrono::nanoseconds(Nanoseconds))};
  }
};

// Neighbouring packets lie 1 s and 1001 ns apart, so seconds, microseconds and nanoseconds all
// change from one to the next, and a reader that rounds to microseconds is caught. Packet 0 is at
// 1700000000.123456789, packet 1 at 1700000001.123457790. The original length equals the number of
// bytes; a caller that wants a cut frame changes it afterwards.
TPacket MakePacket(uint32_t sequence, uint32_t length, gander::TFrameOrigin origin = {}) {
  TPacket packet{1700000000'123456789 + int64_t{sequence} * 1'000'001'001, length, TBytes(length),
                 origin};
  // The sequence shifts the pattern, so two packets of one length still differ and a mix-up of
  // frames shows in the comparison.
  for (uint32_t i = 0; i < length; ++i) {
    packet.Bytes[i] = static_cast<uint8_t>(i * 31 + sequence);
  }
  return packet;
}

// One block of a file: its type and the bytes between its length fields.
struct TBlock {
  uint32_t Type = 0;
  TBytes Body;

  // Offsets count from the end of the block's type and length, so they are 8 less than offsets
  // into the whole block. The copy avoids a misaligned read and takes the word in the host's byte
  // order. Nothing checks the range: the caller must know that offset + 4 lies within Body.
  uint32_t Word(size_t offset) const {
    uint32_t value;
    std::memcpy(&value, Body.data() + offset, sizeof value);
    return value;
  }
  // Its options from offset on, code to values (a code may come again).
  std::multimap<uint16_t, TBytes> Options(size_t offset) const {
    std::multimap<uint16_t, TBytes> options;
    // An option starts with 4 bytes of code and length, so fewer bytes than that end the list, as
    // does code 0. A block without options gives an empty map.
    while (offset + 4 <= Body.size()) {
      uint16_t code;
      uint16_t length;
      std::memcpy(&code, Body.data() + offset, 2);
      std::memcpy(&length, Body.data() + offset + 2, 2);
      if (code == 0) {
        break;
      }
      options.emplace(code, TBytes(Body.begin() + static_cast<long>(offset) + 4,
                                   Body.begin() + static_cast<long>(offset) + 4 + length));
      // Values are padded to a multiple of 4, and the length does not count the padding. A value
      // of 14 bytes takes 16, so the next option starts 20 bytes on; one of 8 takes 8 and moves
      // the offset by 12.
      offset += 4 + ((length + 3u) & ~3u);
    }
    return options;
  }
};

std::string Text(const TBytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Takes a value of up to 8 bytes; starting from 0 widens a shorter one on a little-endian host, so
// that the single byte 9 gives 9. Bytes past the eighth are ignored.
uint64_t Number(const TBytes& bytes) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
  return value;
}

// A file that cannot be opened gives no bytes, and so no blocks in ReadBlocks; the tests notice by
// the number of blocks they demand.
TBytes FileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The file's blocks; fails the test where a block's two lengths differ or
// the file ends inside one.
std::vector<TBlock> ReadBlocks(const std::string& path) {
  const TBytes bytes = FileBytes(path);
  std::vector<TBlock> blocks;
  for (size_t offset = 0; offset < bytes.size();) {
    uint32_t head[2];
    // The smallest block is 12 bytes: type, length and the length again. Checking this first keeps
    // the copy of the head within the file.
    if (offset + 12 > bytes.size()) {
      ADD_FAILURE() << path << " ends inside a block at " << offset;
      break;
    }
    std::memcpy(head, bytes.data() + offset, sizeof head);
    uint32_t trailing = 0;
    // The length must be checked before it is used: a 0 would keep the loop at the same offset for
    // good, and one past the end would put the trailing length outside the bytes.
    if (head[1] < 12 || head[1] % 4 != 0 || offset + head[1] > bytes.size()) {
      ADD_FAILURE() << path << ": block at " << offset << " has length " << head[1];
      break;
    }
    std::memcpy(&trailing, bytes.data() + offset + head[1] - 4, sizeof trailing);
    EXPECT_EQ(trailing, head[1]) << path << ": block at " << offset;
    // The body leaves out the 8 bytes in front and the 4 behind, so a block of length 32 has a
    // body of 20. Where the two lengths differ the test has failed, but reading goes on by the
    // leading one.
    blocks.push_back({head[0], TBytes(bytes.begin() + static_cast<long>(offset) + 8,
                                      bytes.begin() + static_cast<long>(offset) + head[1] - 4)});
    offset += head[1];
  }
  return blocks;
}

std::vector<TBlock> BlocksOfType(const std::vector<TBlock>& blocks, uint32_t type) {
  std::vector<TBlock> found;
  for (const TBlock& block : blocks) {
    if (block.Type == type) {
      found.push_back(block);
    }
  }
  return found;
}

// The frames as libpcap reads them, to the nanosecond.
std::vector<TPacket> ReadWithLibpcap(const std::string& path, std::string& error) {
  // On failure the text goes to error and the frames read so far are still returned, so a caller
  // has to check both. Error is left as it was when the whole file reads well.
  char text[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle =
      pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, text);
  std::vector<TPacket> packets;
  if (handle == nullptr) {
    error = text;
    return packets;
  }
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int result;
  while ((result = pcap_next_ex(handle, &header, &data)) == 1) {
    // With nanosecond precision asked for, tv_usec holds nanoseconds, hence no factor of 1000. The
    // bytes are copied because libpcap may reuse its buffer at the next call. The packet header
    // names no interface or direction, so Origin keeps its default.
    packets.push_back({header->ts.tv_sec * 1'000'000'000 + header->ts.tv_usec, header->len,
                       TBytes(data, data + header->caplen)});
  }
  // At the end of a file pcap_next_ex gives PCAP_ERROR_BREAK; another value here is a read error.
  // Its text belongs to the handle and must be fetched before pcap_close.
  if (result != PCAP_ERROR_BREAK) {
    error = pcap_geterr(handle);
  }
  pcap_close(handle);
  return packets;
}

// The output of a command, or nullopt-like empty with found false when its
// program is not installed.
struct TCommandOutput {
  bool Found = false;
  int Status = -1;
  std::string Text;
};

// Runs the first match of the two directories. Standard error is joined to the output, so a
// failing tool's message can be shown by the test. Status is what pclose gives, 0 for a normal
// exit with code 0. The arguments pass through the shell unquoted.
TCommandOutput RunTool(const std::string& program, const std::string& arguments) {
  TCommandOutput output;
  for (const char* directory : {"/usr/bin/", "/bin/"}) {
    if (access((directory + program).c_str(), X_OK) == 0) {
      output.Found = true;
      FILE* pipe = popen((directory + program + " " + arguments + " 2>&1").c_str(), "r");
      char buffer[4096];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.Text.append(buffer, n);
      }
      output.Status = pclose(pipe);
      break;
    }
  }
  return output;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    // tshark's word to root, on standard error.
    if (!line.starts_with("Running as user")) {
      lines.push_back(line);
    }
  }
  return lines;
}

// First fills the fields that become interface options, while Second has just a name, so the tests
// see both the options written and their absence. Their order in Options() makes them interfaces 0
// and 1.
const gander::TSaveFileInterface First{
    .Name = "veth0",
    .Description = "the first",
    .Mac = std::array<uint8_t, 6>{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f},
    .IPv4 = {{.Address = {10, 0, 0, 1}, .Mask = {255, 255, 255, 0}}},
    .IPv6 = {{.Address = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
              .PrefixLength = 64}},
};
const gander::TSaveFileInterface Second{.Name = "veth1"};

class TSaveFilePcapngTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FDirectory.Valid()); }
  std::string PathOf(const std::string& name) const { return FDirectory.Path() + "/" + name; }

  gander::TSaveFileOptions Options(const std::string& name) const {
    return {.Path = PathOf(name),
            .SnapLength = 1000,
            .Format = gander::TSaveFileFormat::Pcapng,
            .Interfaces = {First, Second},
            .Application = "ganderdump 0.1",
            .Comment = "a test capture"};
  }

  // Frames on both interfaces, of each direction, one cut by the capture
  // already, one cut to the snapshot length, lengths of every remainder of 4.
  std::vector<TPacket> Packets() const {
    using enum gander::TFrameDirection;
    // The origin's first number is the interface, so 0 and 1 alternate and get three frames
    // apiece. Lengths 60 to 63 need 0, 3, 2 and 1 bytes of padding, and the 1514 bytes pass the
    // snapshot length of 1000.
    std::vector<TPacket> packets{
        MakePacket(0, 60, {0, Unknown}),   MakePacket(1, 61, {1, Inbound}),
        MakePacket(2, 62, {0, Outbound}),  MakePacket(3, 63, {1, Unknown}),
        MakePacket(4, 1514, {0, Inbound}),
    };
    packets.push_back(MakePacket(5, 100, {1, Outbound}));
    // The frame keeps its 100 bytes but claims 1500 on the wire, so the original length has to
    // come from the frame and not from its byte count.
    packets.back().OriginalLength = 1500;
    return packets;
  }

  // The file of Packets() with the counts set.
  std::string WriteSample() const {
    const gander::TSaveFileOptions options = Options("sample.pcapng");
    gander::TSaveFileWriter writer(options);
    for (const TPacket& packet : Packets()) {
      writer.Write(packet.Frame(), packet.Origin);
    }
    // The numbers of interface 0 differ from one another so that swapped counters would show.
    // Delivered matches the three frames that Packets() has for each interface. The counts must be
    // set before Close, which finishes the file.
    writer.SetCounts(0, {.Received = 7, .Dropped = 1, .Delivered = 3});
    writer.SetCounts(1, {.Received = 3, .Dropped = 0, .Delivered = 3});
    writer.Close();
    return options.Path;
  }

  // Packets() as a reader sees them: cut to the snapshot length.
  std::vector<TPacket> PacketsAsWritten() const {
    // The original length stays at 1514 for the cut frame. Origins are cleared because the two
    // readers compared with this do not report them, and the comparison of packets includes the
    // origin.
    std::vector<TPacket> packets = Packets();
    for (TPacket& packet : packets) {
      if (packet.Bytes.size() > 1000) {
        packet.Bytes.resize(1000);
      }
      packet.Origin = {};
    }
    return packets;
  }

  TTempDirectory FDirectory = TTempDirectory::Under(testing::TempDir());
};

bool operator==(const TPacket& a, const TPacket& b) {
  return a.Nanoseconds == b.Nanoseconds && a.OriginalLength == b.OriginalLength &&
         a.Bytes == b.Bytes && a.Origin.Interface == b.Origin.Interface &&
         a.Origin.Direction == b.Origin.Direction;
}

// GoogleTest calls this when a comparison fails; sizes stand in for the bytes, which would flood
// the message.
void PrintTo(const TPacket& packet, std::ostream* os) {
  *os << packet.Nanoseconds << " " << packet.Bytes.size() << "/" << packet.OriginalLength << " if "
      << packet.Origin.Interface;
}

TEST_F(TSaveFilePcapngTest, EachBlockSaysWhatWasGiven) {
  const std::string path = WriteSample();
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // The mask drops the file type and keeps the permission bits: the owner may read and write,
  // others nothing.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  const std::vector<TBlock> blocks = ReadBlocks(path);
  // One section header, two interfaces, six frames and two statistics blocks make 11; the fixed
  // indexes up to 10 below depend on this stopping the test.
  ASSERT_EQ(blocks.size(), 1u + 2 + 6 + 2);
  const TBlock& section = blocks[0];
  ASSERT_EQ(section.Type, 0x0a0d0d0au);
  // The byte-order magic reads as this value when the file has the host's byte order, which the
  // reading of the other words relies on.
  EXPECT_EQ(section.Word(0), 0x1a2b3c4du);
  EXPECT_EQ(section.Word(4), 1u);  // version 1.0
  // The options follow the magic, the version and the 8-byte section length, 16 bytes in all.
  // Codes 1 to 4 are comment, hardware, operating system and application.
  const auto sectionOptions = section.Options(16);
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(Text(sectionOptions.find(1)->second), "a test capture");
  EXPECT_EQ(Text(sectionOptions.find(2)->second), names.machine);
  EXPECT_EQ(Text(sectionOptions.find(3)->second), std::string(names.sysname) + " " + names.release);
  EXPECT_EQ(Text(sectionOptions.find(4)->second), "ganderdump 0.1");

  // The interfaces, in order, right after the section header.
  ASSERT_EQ(blocks[1].Type, 1u);
  ASSERT_EQ(blocks[2].Type, 1u);
  EXPECT_EQ(blocks[1].Word(0), 1u);     // Ethernet, and the reserved half-word
  EXPECT_EQ(blocks[1].Word(4), 1000u);  // the snapshot length
  const auto first = blocks[1].Options(8);
  EXPECT_EQ(Text(first.find(2)->second), "veth0");
  EXPECT_EQ(Text(first.find(3)->second), "the first");
  // An IPv4 option is the address followed by its mask, 8 bytes; the IPv6 one below is 16 bytes of
  // address and one of prefix length.
  EXPECT_EQ(first.find(4)->second, (TBytes{10, 0, 0, 1, 255, 255, 255, 0}));
  TBytes v6(First.IPv6[0].Address.begin(), First.IPv6[0].Address.end());
  v6.push_back(64);
  EXPECT_EQ(first.find(5)->second, v6);
  EXPECT_EQ(first.find(6)->second, (TBytes{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}));
  // The time resolution 9 means units of 10^-9 s. Without this option readers take the times as
  // microseconds.
  EXPECT_EQ(first.find(9)->second, TBytes{9});
  const auto second = blocks[2].Options(8);
  EXPECT_EQ(Text(second.find(2)->second), "veth1");
  EXPECT_EQ(second.count(3) + second.count(4) + second.count(5) + second.count(6), 0u);
  EXPECT_EQ(second.find(9)->second, TBytes{9});

  // A frame block per frame: its interface, nanoseconds, lengths, bytes and
  // the direction where known.
  std::vector<TPacket> packets;
  // A frame block's body holds the interface at 0, the time's high and low halves at 4 and 8, the
  // captured and original lengths at 12 and 16, and the bytes from 20 on.
  for (const TBlock& block : BlocksOfType(blocks, 6)) {
    const uint32_t captured = block.Word(12);
    TPacket packet{
        .Nanoseconds = static_cast<int64_t>(uint64_t{block.Word(4)} << 32 | block.Word(8)),
        .OriginalLength = block.Word(16),
        .Bytes = TBytes(block.Body.begin() + 20, block.Body.begin() + 20 + captured),
        .Origin = {.Interface = block.Word(0)}};
    // The options start after the padded bytes: 61 captured bytes take 64, so they start at 84.
    const auto options = block.Options(20 + ((captured + 3) & ~3u));
    if (const auto flags = options.find(2); flags != options.end()) {
      // The two low bits of the flags give the direction, 1 inbound and 2 outbound. An unknown
      // direction is expected to leave the option out instead of writing 0.
      EXPECT_NE(Number(flags->second) & 3, 0u) << "flags written for no direction";
      packet.Origin.Direction = Number(flags->second) == 1 ? gander::TFrameDirection::Inbound
                                                           : gander::TFrameDirection::Outbound;
    }
    packets.push_back(packet);
  }
  std::vector<TPacket> expected = Packets();
  // Packet 4 is the one longer than the snapshot length. PacketsAsWritten() would not do here,
  // since it clears the origins that this test checks.
  expected[4].Bytes.resize(1000);
  EXPECT_EQ(packets, expected);

  // The counts, one block per interface, at the end.
  ASSERT_EQ(blocks[9].Type, 5u);
  ASSERT_EQ(blocks[10].Type, 5u);
  const uint64_t countsTime = uint64_t{blocks[9].Word(4)} << 32 | blocks[9].Word(8);
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(gander::TClock::now().time_since_epoch())
          .count());
  EXPECT_LE(countsTime, now);
  // The statistics carry the time of writing in nanoseconds; it has to fall within the 60 s before
  // now, which also catches swapped halves or a wrong unit.
  EXPECT_GT(countsTime, now - 60'000'000'000);
  // Codes 4, 5 and 8 are received, dropped and delivered. Whole maps are compared, so an extra
  // option fails, and so does leaving out the drop count because it is 0.
  const std::map<uint16_t, uint64_t> counts[] = {{{4, 7}, {5, 1}, {8, 3}},
                                                 {{4, 3}, {5, 0}, {8, 3}}};
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(blocks[9 + i].Word(0), i);
    std::map<uint16_t, uint64_t> found;
    for (const auto& [code, value] : blocks[9 + i].Options(12)) {
      found[code] = Number(value);
    }
    EXPECT_EQ(found, counts[i]) << "interface " << i;
  }
}

TEST_F(TSaveFilePcapngTest, LibpcapAndTheLibrarysReaderReadTheExactFramesAndTimes) {
  const std::string path = WriteSample();
  std::string error;
  EXPECT_EQ(ReadWithLibpcap(path, error), PacketsAsWritten());
  EXPECT_EQ(error, "");

  gander::TSaveFileReader reader(path);
  std::vector<TPacket> packets;
  while (const auto frame = reader.Next()) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame->Bytes.data());
    packets.push_back({std::chrono::nanoseconds(frame->Time.time_since_epoch()).count(),
                       frame->OriginalLength, TBytes(bytes, bytes + frame->Bytes.size())});
  }
  EXPECT_EQ(packets, PacketsAsWritten());
}

TEST_F(TSaveFilePcapngTest, TsharkSeesEachFramesInterfaceTimeLengthsAndDirection) {
  const std::string path = WriteSample();
  const TCommandOutput output =
      RunTool("tshark", "-r " + path +
                            " -T fields -E separator=, -e frame.interface_name -e frame.time_epoch"
                            " -e frame.len -e frame.cap_len -e frame.packet_flags_direction");
  if (!output.Found) {
    GTEST_SKIP() << "tshark is not installed (Debian's tshark; scripts/install-deps)";
  }
  ASSERT_EQ(output.Status, 0) << output.Text;
  std::vector<std::string> expected;
  // The index is the direction's numeric value, so the table relies on Unknown, Inbound and
  // Outbound being 0, 1 and 2.
  const char* directions[] = {"", "0x00000001", "0x00000002"};
  for (const TPacket& packet : Packets()) {
    char line[128];
    // The fraction is padded to nine digits, or a small one would read as a larger part of a
    // second. Packet 4 gives veth0,1700000004.123460793,1514,1000,0x00000001.
    std::snprintf(line, sizeof line, "%s,%lld.%09lld,%u,%zu,%s",
                  packet.Origin.Interface == 0 ? "veth0" : "veth1",
                  static_cast<long long>(packet.Nanoseconds / 1'000'000'000),
                  static_cast<long long>(packet.Nanoseconds % 1'000'000'000), packet.OriginalLength,
                  std::min<size_t>(packet.Bytes.size(), 1000),
                  directions[static_cast<int>(packet.Origin.Direction)]);
    expected.emplace_back(line);
  }
  EXPECT_EQ(Lines(output.Text), expected);
}

TEST_F(TSaveFilePcapngTest, CapinfosSeesTheInterfacesCountsCommentAndApplication) {
  const std::string path = WriteSample();
  const TCommandOutput output = RunTool("capinfos", "-M " + path);
  if (!output.Found) {
    GTEST_SKIP() << "capinfos is not installed (Debian's wireshark-common; scripts/install-deps)";
  }
  ASSERT_EQ(output.Status, 0) << output.Text;
  for (const char* wanted : {
           "File type:           pcapng",
           "Number of packets:   6",
           "Capture comment:     a test capture",
           "Capture application: ganderdump 0.1",
           "Number of interfaces in file: 2",
           "Interface #0 info:",
           "                     Name = veth0",
           "                     Description = the first",
           "                     Encapsulation = Ethernet (1 - ether)",
           "                     Capture length = 1000",
           "                     Time precision = nanoseconds (9)",
           "                     Number of stat entries = 1",
           "                     Number of packets = 3",
           "Interface #1 info:",
           "                     Name = veth1",
       }) {
    // The added newline ties the match to the end of a line, so a count of 6 does not match 60.
    // The lines are looked for one by one, so neither their order nor which interface they stand
    // under is checked.
    EXPECT_NE(output.Text.find(std::string(wanted) + "\n"), std::string::npos) << wanted << "\n"
                                                                               << output.Text;
  }
}

// What the writer refuses costs the one frame or call and nothing else.
struct TRefusal {
  const char* Name;
  TPacket Packet;
  std::errc Code;
  const char* Reason;
};

class TSaveFilePcapngRefusalTest : public TSaveFilePcapngTest,
                                   public testing::WithParamInterface<TRefusal> {};

// The first case lies 1 ns before the epoch, which the file's unsigned time cannot hold; the
// second names interface 2 where 0 and 1 exist. The names become part of the test names, so they
// must be letters and digits.
INSTANTIATE_TEST_SUITE_P(Refusals, TSaveFilePcapngRefusalTest,
                         testing::Values(TRefusal{"Before1970",
                                                  {-1, 60, TBytes(60)},
                                                  std::errc::value_too_large,
                                                  ": a frame's time is before 1970"},
                                         TRefusal{"NoSuchInterface",
                                                  {0, 60, TBytes(60), {.Interface = 2}},
                                                  std::errc::invalid_argument,
                                                  ": no interface 2 among the 2 of the file"}),
                         [](const auto& info) { return info.param.Name; });

TEST_P(TSaveFilePcapngRefusalTest, CostsThatFrameOnly) {
  const TRefusal& c = GetParam();
  const gander::TSaveFileOptions options = Options("refused.pcapng");
  gander::TSaveFileWriter writer(options);
  writer.Write(MakePacket(0, 60).Frame());
  try {
    writer.Write(c.Packet.Frame(), c.Packet.Origin);
    ADD_FAILURE() << "written";
  } catch (const gander::TError& error) {
    EXPECT_EQ(error.code(), c.Code);
    // Only the start of the message is compared, so more text may follow the reason.
    EXPECT_TRUE(std::string(error.what()).starts_with("cannot write " + options.Path + c.Reason))
        << error.what();
  }
  writer.Write(MakePacket(1, 60).Frame());
  writer.Close();
  std::string error;
  // The good frames before and after the refused one both read back without an error, so the
  // refusal left no part of a block behind.
  EXPECT_EQ(ReadWithLibpcap(options.Path, error).size(), 2u);
  EXPECT_EQ(error, "");
}

TEST_F(TSaveFilePcapngTest, CountsForAnInterfaceNotListedAreRefused) {
  gander::TSaveFileWriter writer(Options("counts.pcapng"));
  // The file lists interfaces 0 and 1, so 2 is the first number past the end.
  EXPECT_THROW(writer.SetCounts(2, {}), gander::TError);
}

TEST_F(TSaveFilePcapngTest, APcapFileRefusesSeveralInterfacesWithTheReason) {
  gander::TSaveFileOptions options = Options("two.pcap");
  options.Format = gander::TSaveFileFormat::Pcap;
  try {
    gander::TSaveFileWriter writer(options);
    ADD_FAILURE() << "opened";
  } catch (const gander::TError& error) {
    EXPECT_EQ(error.code(), std::errc::invalid_argument);
    EXPECT_NE(std::string(error.what()).find("cannot say which interface"), std::string::npos);
  }
  // The refusal comes from the constructor, and the name must be left without a file.
  EXPECT_FALSE(std::filesystem::exists(options.Path));
}

TEST_F(TSaveFilePcapngTest, WithoutInterfacesOneUnnamedIsDescribed) {
  const std::string path = PathOf("plain.pcapng");
  gander::TSaveFileWriter writer({.Path = path, .Format = gander::TSaveFileFormat::Pcapng});
  writer.Write(MakePacket(0, 60).Frame());
  writer.Close();
  const std::vector<TBlock> blocks = ReadBlocks(path);
  ASSERT_EQ(blocks.size(), 3u);  // no counts were set: no statistics
  EXPECT_EQ(blocks[1].Type, 1u);
  // No snapshot length was given, so the default is the one described. The block is still needed,
  // because frames refer to an interface by number.
  EXPECT_EQ(blocks[1].Word(4), gander::MaxSnapLength);
  EXPECT_EQ(blocks[1].Options(8).count(2), 0u);
  EXPECT_EQ(blocks[2].Type, 6u);
}

// Every file of a ring is a whole section: its header, the interfaces, its
// frames and, once counts are set, the counts; none passes the size.
TEST_F(TSaveFilePcapngTest, EachFileOfTheRingStandsAlone) {
  gander::TSaveFileOptions options = Options("ring.pcapng");
  // A 900-byte frame makes a block of 932. Three would take 2796 and leave 204 bytes for the
  // header, the interfaces and the counts, which need more, so a file holds two. Five frames then
  // fill the three files as 2, 2 and 1, and none is overwritten.
  options.FileBytes = 3000;
  options.FileCount = 3;
  gander::TSaveFileWriter writer(options);
  // Set before the first frame, so that files finished along the way have counts to carry too.
  // Setting them for interface 0 alone still yields a statistics block for both interfaces.
  writer.SetCounts(0, {.Received = 5, .Dropped = 0, .Delivered = 5});
  for (uint32_t i = 0; i < 5; ++i) {
    writer.Write(MakePacket(i, 900).Frame());
  }
  writer.Close();
  std::vector<size_t> frames;
  for (const char* name : {"ring.pcapng0", "ring.pcapng1", "ring.pcapng2"}) {
    const std::string path = PathOf(name);
    // The size includes the statistics at the end, so room for them has to be kept while frames
    // are being written.
    EXPECT_LE(std::filesystem::file_size(path), 3000u) << name;
    const std::vector<TBlock> blocks = ReadBlocks(path);
    // A header, two interfaces and two statistics blocks are the least a file has; stopping here
    // also keeps the index size() - 2 below in range.
    ASSERT_GE(blocks.size(), 5u) << name;
    EXPECT_EQ(blocks[0].Type, 0x0a0d0d0au) << name;
    EXPECT_EQ(blocks[1].Type, 1u) << name;
    EXPECT_EQ(blocks[2].Type, 1u) << name;
    EXPECT_EQ(blocks[blocks.size() - 2].Type, 5u) << name;
    EXPECT_EQ(blocks.back().Type, 5u) << name;
    frames.push_back(BlocksOfType(blocks, 6).size());
    std::string error;
    ReadWithLibpcap(path, error);
    EXPECT_EQ(error, "") << name;
  }
  EXPECT_EQ(frames, (std::vector<size_t>{2, 2, 1}));
}

TEST_F(TSaveFilePcapngTest, ASymbolicLinkAtTheNameIsNotFollowed) {
  const std::string target = PathOf("target");
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // writer is tried.
  std::ofstream(target) << "kept";
  const std::string path = PathOf("link.pcapng");
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  gander::TSaveFileOptions options = Options("link.pcapng");
  try {
    gander::TSaveFileWriter writer(options);
    ADD_FAILURE() << "opened";
  } catch (const gander::TError& error) {
    // This is ELOOP, which open gives for a link when told not to follow it. The target is read
    // afterwards to show that it was not truncated either.
    EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels);
  }
  EXPECT_EQ(Text(FileBytes(target)), "kept");
}

// Interfaces the system has: loopback is always there, with 127.0.0.1 and
// no hardware address worth the name.
TEST(DescribeInterfaceTest, SaysWhatTheSystemKnowsOfAnInterface) {
  const gander::TSaveFileInterface loopback = gander::DescribeInterface("lo");
  EXPECT_EQ(loopback.Name, "lo");
  EXPECT_FALSE(loopback.Mac);
  bool hasLocalhost = false;
  for (const auto& address : loopback.IPv4) {
    hasLocalhost |= address.Address == std::array<uint8_t, 4>{127, 0, 0, 1} &&
                    address.Mask == std::array<uint8_t, 4>{255, 0, 0, 0};
  }
  // Loopback may have no IPv4 address, as in a network namespace where it is down; the address is
  // demanded just where there are some.
  if (!loopback.IPv4.empty()) {
    EXPECT_TRUE(hasLocalhost);
  }
  // An unknown name is no error: the description comes back with the name and its other fields at
  // their defaults.
  EXPECT_EQ(gander::DescribeInterface("no-such-if0"),
            gander::TSaveFileInterface{.Name = "no-such-if0"});
}

}  // namespace

}  // namespace gander
