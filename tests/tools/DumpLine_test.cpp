// The time stamp before a row and the bytes after it, as tcpdump prints
// them: fixed cases, and the same frames through tcpdump itself where it is
// installed.
#include "tools/DumpLine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "gander/SaveFileWriter.h"
#include "tests/support/TempDirectory.h"

namespace gander {

namespace {

using TBytes = std::vector<uint8_t>;

// Broadcast from 02474E-440002, EtherType 88B5, then payload.
TBytes Frame(const std::string& payload, std::vector<uint8_t> tags = {}) {
  // Byte by byte: GCC 12 takes an insert of the empty tags for an
  // overflow (a -Warray-bounds false positive).
  TBytes frame{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x47, 0x4e, 0x44, 0x00, 0x02};
  for (const uint8_t byte : tags) {
    frame.push_back(byte);
  }
  frame.push_back(0x88);
  frame.push_back(0xb5);
  for (const char byte : payload) {
    frame.push_back(static_cast<uint8_t>(byte));
  }
  return frame;
}

TDumpOptions Options(TDumpTime time, TDumpBytes bytes = TDumpBytes::None, bool link = false) {
  TDumpOptions options;
  options.Time = time;
  options.Bytes = bytes;
  options.BytesWithLinkHeader = link;
  return options;
}

std::string Text(std::span<const char> text) {
  return {text.begin(), text.end()};
}

constexpr const char* Row = "02474E-440002 FFFFFF-FFFFFF 88B5";

// Carriage returns, controls, bytes past ASCII, a tab and a space.
const std::string Awkward("a\rb\r\r\nc\0\x7f\x80\t d\r", 14);

TEST(DumpLineTest, TheRowAloneNeedsNoLine) {
  EXPECT_FALSE(TDumpLine(Options(TDumpTime::None)).Extended());
  EXPECT_TRUE(TDumpLine(Options(TDumpTime::Epoch)).Extended());
  EXPECT_TRUE(TDumpLine(Options(TDumpTime::None, TDumpBytes::Ascii)).Extended());
}

TEST(DumpLineTest, TimeStampsAsTcpdumpPrintsThem) {
  setenv("TZ", "UTC", 1);
  tzset();
  const TBytes frame = Frame("x");
  const int64_t first = 1700000000'123456;
  // A frame a second later, then one from before it (a clock set back).
  const int64_t times[] = {first, first + 1'000'001, first + 500'000};
  struct TCase {
    TDumpTime Time;
    std::vector<std::string> Prefixes;
  } cases[] = {
      {TDumpTime::Epoch, {"1700000000.123456 ", "1700000001.123457 ", "1700000000.623456 "}},
      {TDumpTime::SincePrevious, {" 00:00:00.000000 ", " 00:00:01.000001 ", "-00:00:00.500001 "}},
      {TDumpTime::LocalDate,
       {"2023-11-14 22:13:20.123456 ", "2023-11-14 22:13:21.123457 ",
        "2023-11-14 22:13:20.623456 "}},
      {TDumpTime::SinceFirst, {" 00:00:00.000000 ", " 00:00:01.000001 ", " 00:00:00.500000 "}},
  };
  for (const TCase& c : cases) {
    TDumpLine line(Options(c.Time));
    for (size_t i = 0; i < std::size(times); ++i) {
      EXPECT_EQ(Text(line.Format(frame, times[i])), c.Prefixes[i] + Row + "\n")
          << static_cast<int>(c.Time) << " frame " << i;
    }
  }
}

TEST(DumpLineTest, BytesAfterTheRowInTcpdumpsLayout) {
  const TBytes frame = Frame(Awkward);
  struct TCase {
    TDumpBytes Bytes;
    bool Link;
    std::string After;
  } cases[] = {
      {TDumpBytes::Hex, false, "\n\t0x0000:  610d 620d 0d0a 6300 7f80 0920 640d"},
      {TDumpBytes::Hex, true,
       "\n\t0x0000:  ffff ffff ffff 0247 4e44 0002 88b5 610d"
       "\n\t0x0010:  620d 0d0a 6300 7f80 0920 640d"},
      {TDumpBytes::HexAndAscii, false,
       "\n\t0x0000:  610d 620d 0d0a 6300 7f80 0920 640d       a.b...c.....d."},
      {TDumpBytes::HexAndAscii, true,
       "\n\t0x0000:  ffff ffff ffff 0247 4e44 0002 88b5 610d  .......GND....a."
       "\n\t0x0010:  620d 0d0a 6300 7f80 0920 640d            b...c.....d."},
      {TDumpBytes::Ascii, false, "\na.b.\nc...\t d"},
      {TDumpBytes::Ascii, true, "\n.......GND....a.b.\nc...\t d"},
  };
  for (const TCase& c : cases) {
    TDumpLine line(Options(TDumpTime::None, c.Bytes, c.Link));
    EXPECT_EQ(Text(line.Format(frame, 0)), Row + c.After + "\n")
        << static_cast<int>(c.Bytes) << (c.Link ? " with the link header" : "");
  }
  // An odd byte at the end, and a frame that is all header.
  EXPECT_EQ(Text(TDumpLine(Options(TDumpTime::None, TDumpBytes::Hex)).Format(Frame("abc"), 0)),
            Row + std::string("\n\t0x0000:  6162 63\n"));
  EXPECT_EQ(Text(TDumpLine(Options(TDumpTime::None, TDumpBytes::HexAndAscii)).Format(Frame(""), 0)),
            Row + std::string("\n"));
}

TEST(DumpLineTest, VlanTagsBelongToTheLinkHeader) {
  EXPECT_EQ(LinkHeaderLength(Frame("abc")), 14u);
  EXPECT_EQ(LinkHeaderLength(Frame("abc", {0x81, 0x00, 0x00, 0x0a})), 18u);
  EXPECT_EQ(LinkHeaderLength(Frame("abc", {0x88, 0xa8, 0x00, 0x0a, 0x81, 0x00, 0x00, 0x14})), 22u);
  // A tag type with no room for the tag after it: the bytes stay data.
  EXPECT_EQ(LinkHeaderLength(TBytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0x00, 1, 2}), 14u);
}

// What tcpdump prints after its own first line for frame with option; empty
// when tcpdump cannot be run.
std::string TcpdumpBytes(const TBytes& frame, const char* option) {
  TTempDirectory directory = TTempDirectory::Under(testing::TempDir());
  const std::string path = directory.Path() + "/frame.pcap";
  gander::TSaveFileWriter writer({.Path = path});
  writer.Write({.Bytes = {reinterpret_cast<const std::byte*>(frame.data()), frame.size()},
                .OriginalLength = static_cast<uint32_t>(frame.size()),
                .Time = gander::TClock::time_point()});
  writer.Close();
  std::string output;
  const std::string command = "tcpdump -r " + path + " -t " + option + " 2>/dev/null";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[512];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
      output.append(chunk, n);
    }
    if (pclose(pipe) != 0) {
      output.clear();
    }
  }
  return output.empty() ? output : output.substr(output.find('\n'));
}

TEST(DumpLineTest, BytesMatchTcpdumpsOwn) {
  if (access("/usr/bin/tcpdump", X_OK) != 0 && access("/usr/sbin/tcpdump", X_OK) != 0) {
    GTEST_SKIP() << "tcpdump is not installed";
  }
  std::string long_;
  for (int i = 0; i < 300; ++i) {
    long_ += static_cast<char>(i * 7);
  }
  const TBytes frames[] = {Frame(Awkward), Frame("abc"), Frame(long_), Frame("")};
  struct TCase {
    const char* Option;
    TDumpBytes Bytes;
    bool Link;
  } cases[] = {
      {"-x", TDumpBytes::Hex, false},         {"-xx", TDumpBytes::Hex, true},
      {"-X", TDumpBytes::HexAndAscii, false}, {"-XX", TDumpBytes::HexAndAscii, true},
      {"-A", TDumpBytes::Ascii, false},       {"-AA", TDumpBytes::Ascii, true},
  };
  for (const TCase& c : cases) {
    for (const TBytes& frame : frames) {
      const std::string tcpdump = TcpdumpBytes(frame, c.Option);
      ASSERT_FALSE(tcpdump.empty()) << "tcpdump " << c.Option << " printed nothing";
      const std::string ours =
          Text(TDumpLine(Options(TDumpTime::None, c.Bytes, c.Link)).Format(frame, 0)).substr(32);
      // For a type it does not know, tcpdump -A prints the bytes in hex
      // first, as it does without any option: ours is what follows.
      if (c.Bytes == TDumpBytes::Ascii && ours.size() > 1) {
        EXPECT_TRUE(tcpdump.ends_with(ours)) << c.Option << "\n" << tcpdump << "\n" << ours;
      } else if (c.Bytes != TDumpBytes::Ascii) {
        EXPECT_EQ(tcpdump, ours) << c.Option << " frame of " << frame.size();
      }
    }
  }
}

}  // namespace

}  // namespace gander
