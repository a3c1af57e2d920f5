#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture/AdapterNames.h"
#include "capture/Pcap.h"
#include "tests/support/FakeDriver.h"

namespace gander {

namespace {

constexpr uint32_t BufferBytes = 2048;
constexpr uint32_t BufferUnits = BufferBytes / 2;

struct TNames8Case {
  const char* Name;
  std::string Bytes;  // the start of the buffer; the rest is NUL
  uint32_t Size;
  std::string Expected;
};

class TJoinAdapterNames8Test : public ::testing::TestWithParam<TNames8Case> {};

TEST_P(TJoinAdapterNames8Test, JoinsTheNames) {
  const TNames8Case& c = GetParam();
  // Exactly the buffer's size on the heap, so a read past it is caught.
  std::vector<char> buffer(BufferBytes, '\0');
  std::copy(c.Bytes.begin(), c.Bytes.end(), buffer.begin());
  EXPECT_EQ(JoinAdapterNames8(buffer.data(), BufferBytes, c.Size, ','), c.Expected);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Layouts, TJoinAdapterNames8Test,
    ::testing::Values(
        TNames8Case{"TwoNames", "eth0\0lo\0\0"s, BufferBytes, "eth0,lo"},
        TNames8Case{"SpaceSeparates", "my eth\0lo\0\0"s, BufferBytes, "my,eth,lo"},
        TNames8Case{"StartsWithTwoNuls", "\0\0eth0\0\0"s, BufferBytes, ""},
        TNames8Case{"TextAfterDoubleNulIgnored", "eth0\0\0junk\0more\0\0"s, BufferBytes, "eth0"},
        TNames8Case{"SizeEndsBeforeSecondName", "eth0\0lo\0\0"s, 4, "eth0"},
        TNames8Case{"SizeJustCoversTheSeparator", "eth0\0lo\0\0"s, 5, "eth0,lo"},
        TNames8Case{"ZeroSize", "eth0\0lo\0\0"s, 0, "eth0"},
        TNames8Case{"BytesAboveAsciiPassUnchanged", "caf\xc3\xa9\0\0"s, BufferBytes, "caf\xc3\xa9"},
        TNames8Case{"NoTerminatorFillsTheBuffer", std::string(BufferBytes, 'a'), BufferBytes,
                    std::string(BufferBytes, 'a')},
        TNames8Case{"ReportedSizeBeyondTheBuffer", std::string(BufferBytes, 'a'), 100000,
                    std::string(BufferBytes, 'a')},
        // The last byte has no next byte: it is left as it is.
        TNames8Case{"LastByteLeftUnchanged", std::string(BufferBytes - 1, 'a'), 100000,
                    std::string(BufferBytes - 1, 'a')}),
    [](const auto& info) { return std::string(info.param.Name); });

// A driver's name buffer, as each layout fills it, and what the list line
// is once the buffer is read in the layout it was recognised as.
struct TLayoutCase {
  const char* Name;
  std::string Bytes;  // the start of the buffer; the rest is NUL
  bool NineXFamily;
  bool NarrowUnits;  // the driver's entry takes 8-bit units (Packet.dll)
  bool Narrow;       // expected
  std::string Line;  // expected, joined by ','
};

class TAdapterNameLayoutTest : public ::testing::TestWithParam<TLayoutCase> {};

TEST_P(TAdapterNameLayoutTest, ReadsTheLayoutTheBufferHolds) {
  const TLayoutCase& c = GetParam();
  std::vector<char16_t> units(BufferUnits, u'\0');
  auto* bytes = reinterpret_cast<char*>(units.data());
  std::copy(c.Bytes.begin(), c.Bytes.end(), bytes);
  const bool narrow = HoldsNarrowAdapterNames(bytes, BufferBytes, c.NineXFamily, c.NarrowUnits);
  EXPECT_EQ(narrow, c.Narrow);
  const std::string line = narrow ? JoinAdapterNames8(bytes, BufferBytes, BufferBytes, ',')
                                  : JoinAdapterNames16(units.data(), BufferUnits, BufferUnits, ',');
  EXPECT_EQ(line, c.Line);
}

// "\Device\NPF_{...}" as 16-bit little-endian units, NUL-ended.
std::string Wide(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

const std::string NpcapNames =
    "\\Device\\NPF_{A}\0\\Device\\NPF_Loopback\0\0Intel Ethernet\0Loopback\0\0"s;
const std::string OldNtNames = Wide("\\Device\\NPF_{A}") + Wide(std::string(1, '\0')) +
                               Wide("\\Device\\NPF_Loopback") + Wide(std::string(2, '\0'));

INSTANTIATE_TEST_SUITE_P(Layouts, TAdapterNameLayoutTest,
                         ::testing::Values(
                             // Today's drivers on the NT family: 8-bit names, then descriptions,
                             // which never reach the line.
                             TLayoutCase{"NpcapOnNt", NpcapNames, false, true, true,
                                         "\\Device\\NPF_{A},\\Device\\NPF_Loopback"},
                             // WinPcap before 4.0 on the NT family: 16-bit names.
                             TLayoutCase{"OldDriverOnNt", OldNtNames, false, true, false,
                                         "\\Device\\NPF_{A},\\Device\\NPF_Loopback"},
                             // The 9x family is read as 8-bit names whatever the buffer.
                             TLayoutCase{"NineXFamily", "\\Device\\Packet_A\0\0"s, true, true, true,
                                         "\\Device\\Packet_A"},
                             // libPacket.so gives 16-bit names only: no guessing, also for a name
                             // whose first character has a high byte that is not NUL.
                             TLayoutCase{"LinuxDriver", Wide("eth0") + Wide(std::string(2, '\0')),
                                         false, false, false, "eth0"},
                             TLayoutCase{"LinuxDriverNameAboveLatin1", "\x2d\x4e\0\0\0\0"s, false,
                                         false, false, "\xe4\xb8\xad"},
                             // An empty list is empty in either reading.
                             TLayoutCase{"EmptyNarrowList", "\0\0"s, false, true, true, ""},
                             TLayoutCase{"EmptyWideList", "\0\0\0\0"s, false, true, true, ""},
                             // A driver that wrote nothing: the buffer stays cleared.
                             TLayoutCase{"NothingWritten", ""s, false, true, true, ""}),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TNames16Case {
  const char* Name;
  std::u16string Units;  // the start of the buffer; the rest is NUL
  uint32_t Size;
  std::string Expected;  // UTF-8
  char Separator = ',';
};

class TJoinAdapterNames16Test : public ::testing::TestWithParam<TNames16Case> {};

TEST_P(TJoinAdapterNames16Test, JoinsTheNamesAsUtf8) {
  const TNames16Case& c = GetParam();
  std::vector<char16_t> buffer(BufferUnits, u'\0');
  std::copy(c.Units.begin(), c.Units.end(), buffer.begin());
  EXPECT_EQ(JoinAdapterNames16(buffer.data(), BufferUnits, c.Size, c.Separator), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TJoinAdapterNames16Test,
    ::testing::Values(
        TNames16Case{"TwoNames", u"eth0\0lo\0\0"s, BufferUnits, "eth0,lo"},
        TNames16Case{"SpaceIsPartOfTheName", u"my eth\0lo\0\0"s, BufferUnits, "\"my eth\",lo"},
        TNames16Case{"StartsWithTwoNuls", u"\0\0eth0\0\0"s, BufferUnits, ""},
        TNames16Case{"TextAfterDoubleNulIgnored", u"eth0\0\0junk\0more\0\0"s, BufferUnits, "eth0"},
        TNames16Case{"SizeEndsBeforeSecondName", u"eth0\0lo\0\0"s, 4, "eth0"},
        TNames16Case{"SizeJustCoversTheSeparator", u"eth0\0lo\0\0"s, 5, "eth0,lo"},
        TNames16Case{"NonAscii", u"caf\u00e9\0\u6f22\u5b57\0\0"s, BufferUnits,
                     "caf\xc3\xa9,\xe6\xbc\xa2\xe5\xad\x97"},
        TNames16Case{"SurrogatePair", u"n\U0001F600\0\0"s, BufferUnits, "n\xf0\x9f\x98\x80"},
        TNames16Case{"UnpairedHighSurrogate",
                     u"a\xd83d"
                     u"b\0\0"s,
                     BufferUnits,
                     "a\xef\xbf\xbd"
                     "b"},
        TNames16Case{"HighSurrogateEndsTheName", u"a\xd83d\0lo\0\0"s, BufferUnits,
                     "a\xef\xbf\xbd,lo"},
        TNames16Case{"LoneLowSurrogate", u"\xde00x\0\0"s, BufferUnits, "\xef\xbf\xbdx"},
        // How the driver carries name bytes that are not UTF-8.
        TNames16Case{"EscapedBytes", u"\xdcff\xdcfe\0n\xdce9\0\0"s, BufferUnits, "\xff\xfe,n\xe9"},
        TNames16Case{"BelowTheEscapes", u"\xdc7f\0\0"s, BufferUnits, "\xef\xbf\xbd"},
        TNames16Case{"EscapeAfterAHighSurrogateIsAPair", u"\xd83d\xdc80\0\0"s, BufferUnits,
                     "\xf0\x9f\x92\x80"},
        TNames16Case{"NoTerminatorFillsTheBuffer", std::u16string(BufferUnits, u'a'), 100000,
                     std::string(BufferUnits, 'a')},
        // Names that the comma-text split would cut or change are quoted;
        // quotes inside a name that needs none are left alone.
        TNames16Case{"CommaInAName", u"a,b\0lo\0\0"s, BufferUnits, "\"a,b\",lo"},
        TNames16Case{"LeadingQuoteDoubled", u"\"q\"x\0\0"s, BufferUnits, "\"\"\"q\"\"x\""},
        TNames16Case{"QuoteInsideNeedsNone", u"x\"y\"\0lo\0\0"s, BufferUnits, "x\"y\",lo"},
        TNames16Case{"ControlCharacter", u"\x01x\0x\x1f\0\0"s, BufferUnits, "\"\x01x\",\"x\x1f\""},
        TNames16Case{"SpaceInAName", u"my eth\0\0"s, BufferUnits, "\"my eth\""},
        TNames16Case{"FifteenCharacters", u"abcdefghijklmno\0lo\0\0"s, BufferUnits,
                     "abcdefghijklmno,lo"},
        // Only a line joined by commas is comma text: joined by anything
        // else, no name is quoted, whatever it holds.
        TNames16Case{"SemicolonLeavesACommaAlone", u"a,b\0lo\0\0"s, BufferUnits, "a,b;lo", ';'},
        TNames16Case{"SemicolonInANameStandsAsItIs", u"a;b\0lo\0\0"s, BufferUnits, "a;b;lo", ';'},
        TNames16Case{"SemicolonLeavesBlanksAndQuotesAlone", u"my eth\0\"q\"x\0\x01x\0\0"s,
                     BufferUnits, "my eth;\"q\"x;\x01x", ';'},
        TNames16Case{"SpaceSeparatorLeavesSpacesAlone", u"my eth\0lo\0\0"s, BufferUnits,
                     "my eth lo", ' '}),
    [](const auto& info) { return std::string(info.param.Name); });

struct TListCase {
  const char* Name;
  std::u16string Written;  // what the driver writes; nothing when empty
  std::optional<uint32_t> SizeAfter;
  std::string Expected;
  char Separator = ',';
};

class TGetAdapterNameListTest : public ::testing::TestWithParam<TListCase> {};

TEST_P(TGetAdapterNameListTest, JoinsWhatTheDriverReports) {
  const TListCase& c = GetParam();
  TFakeDriver driver;
  driver.AdapterNames = c.Written;
  driver.AdapterNamesSize = c.SizeAfter;
  EXPECT_EQ(GetAdapterNameList(c.Separator), c.Expected);
  const TFakeCalls calls = driver.Calls();
  EXPECT_EQ(calls.Count("PacketGetAdapterNames"), 1);
  EXPECT_EQ(calls.NamesSizeOnEntry, 1024u);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, TGetAdapterNameListTest,
    ::testing::Values(TListCase{"TwoNames", u"eth0\0lo\0\0"s, std::nullopt, "eth0,lo"},
                      TListCase{"NothingWritten", u""s, std::nullopt, ""},
                      TListCase{"NothingWrittenButSizeClaimed", u""s, 1024, ""},
                      TListCase{"FullBufferAndAnOversizedCount", std::u16string(1024, u'e'),
                                1000000, std::string(1024, 'e')},
                      TListCase{"CommaInANameQuoted", u"a,b\0lo\0\0"s, std::nullopt, "\"a,b\",lo"},
                      TListCase{"CommaInANameUnquotedBySemicolons", u"a,b\0lo\0\0"s, std::nullopt,
                                "a,b;lo", ';'}),
    [](const auto& info) { return std::string(info.param.Name); });

// A list of count names of 15 characters, "n00000000000000" upwards, as the
// driver writes it: longer than the first buffer for count above 63.
std::u16string LongNames(int count) {
  std::u16string list;
  for (int i = 0; i < count; ++i) {
    const std::string digits = std::to_string(i);
    list += u'n';
    list += std::u16string(14 - digits.size(), u'0');
    list += std::u16string(digits.begin(), digits.end());
    list += u'\0';
  }
  return list + u'\0';
}

std::string JoinedLongNames(int count) {
  std::string line;
  for (int i = 0; i < count; ++i) {
    const std::string digits = std::to_string(i);
    line += (i > 0 ? "," : "") + ("n" + std::string(14 - digits.size(), '0') + digits);
  }
  return line;
}

struct TRetryCase {
  const char* Name;
  std::vector<int> NamesPerCall;       // the list grows or shrinks between calls
  std::vector<uint32_t> SizesOnEntry;  // what each call was given
  int NamesListed;
};

class TGetAdapterNameListRetryTest : public ::testing::TestWithParam<TRetryCase> {};

TEST_P(TGetAdapterNameListRetryTest, AsksAgainWithTheSizeTheDriverReports) {
  const TRetryCase& c = GetParam();
  TFakeDriver driver;
  for (int count : c.NamesPerCall) {
    driver.AdapterNameLists.push_back(LongNames(count));
  }
  EXPECT_EQ(GetAdapterNameList(','), JoinedLongNames(c.NamesListed));
  EXPECT_EQ(driver.Calls().NamesSizesOnEntry, c.SizesOnEntry);
}

// 16 units a name and the closing NUL: 63 names fit the first 1024 units.
INSTANTIATE_TEST_SUITE_P(
    Driver, TGetAdapterNameListRetryTest,
    ::testing::Values(TRetryCase{"FitsTheFirstBuffer", {63}, {1024}, 63},
                      TRetryCase{"OneNameTooMany", {64}, {1024, 1025}, 64},
                      TRetryCase{"HundredNames", {100}, {1024, 1601}, 100},
                      TRetryCase{"GrowsBetweenTheCalls", {100, 120}, {1024, 1601, 1921}, 120},
                      TRetryCase{"ShrinksBetweenTheCalls", {100, 70}, {1024, 1601}, 70},
                      // Never fits: the asking ends, with the whole names of
                      // the last answer.
                      TRetryCase{"KeepsGrowing",
                                 {64, 65, 66, 67, 68, 69, 70, 71, 72, 73},
                                 {1024, 1025, 1041, 1057, 1073, 1089, 1105, 1121},
                                 70}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(GetWindowsFamilyTest, LinuxIsTheNtFamily) {
  EXPECT_FALSE(GetWindowsFamily());
}

}  // namespace

}  // namespace gander
