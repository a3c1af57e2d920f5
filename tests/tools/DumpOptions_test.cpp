// ganderdump's command line: each argument list gives options or a usage
// error, and the program's exit status and streams follow from that.
#include "tools/DumpOptions.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/GanderDump.h"

namespace gander {

namespace {

struct TCase {
  std::vector<std::string_view> Args;
  std::optional<TDumpOptions> Options;  // unset: a usage error
  std::string_view Error = {};          // part of that error's text
};

TDumpOptions Capture(std::string adapter, uint64_t count = 0, bool quiet = false,
                     bool threadSafe = false, std::string user = {}, std::string filter = {}) {
  TDumpOptions options;
  options.Filter = std::move(filter);
  options.User = std::move(user);
  options.Adapters = {std::move(adapter)};
  options.Count = count;
  options.Quiet = quiet;
  options.ThreadSafe = threadSafe;
  return options;
}

// A capture written to a file.
TDumpOptions Writing(std::string file, uint32_t snapLength = MaxSnapLength, uint64_t megabytes = 0,
                     uint32_t files = 0, bool print = false) {
  TDumpOptions options = Capture("eth0");
  options.WriteFile = std::move(file);
  options.SnapLength = snapLength;
  options.FileMegabytes = megabytes;
  options.FileCount = files;
  options.Print = print;
  return options;
}

template <class TField>
TDumpOptions With(TDumpOptions options, TField TDumpOptions::*field, TField value = TField{true}) {
  options.*field = value;
  return options;
}

TDumpOptions Buffered(TDumpOptions options, uint64_t kib) {
  return With(std::move(options), &TDumpOptions::BufferKiB, kib);
}

TDumpOptions Timed(TDumpOptions options, TDumpTime time) {
  return With(std::move(options), &TDumpOptions::Time, time);
}

TDumpOptions Dumped(TDumpOptions options, TDumpBytes bytes, bool withLinkHeader) {
  options.Bytes = bytes;
  options.BytesWithLinkHeader = withLinkHeader;
  return options;
}

TDumpOptions Pcapng(TDumpOptions options, std::string comment = {}) {
  options.Pcapng = true;
  options.CaptureComment = std::move(comment);
  return options;
}

// Several -i, in their order.
TDumpOptions Adapters(TDumpOptions options, std::vector<std::string> adapters) {
  options.Adapters = std::move(adapters);
  return options;
}

TDumpOptions Reading(std::string file, uint64_t count = 0, bool quiet = false,
                     std::string user = {}) {
  TDumpOptions options;
  options.Action = TDumpAction::ReadFile;
  options.ReadFile = std::move(file);
  options.Count = count;
  options.Quiet = quiet;
  options.User = std::move(user);
  return options;
}

TDumpOptions Only(TDumpAction action, std::string filter = {}) {
  TDumpOptions options;
  options.Action = action;
  options.Filter = std::move(filter);
  return options;
}

TDumpOptions Filtered(std::string adapter, std::string filter) {
  return Capture(std::move(adapter), 0, false, false, {}, std::move(filter));
}

TDumpOptions Immediate(TDumpOptions options) {
  options.Immediate = true;
  return options;
}

TDumpOptions Rings(TDumpOptions options, uint32_t rings, bool byCpu = false) {
  options.Rings = rings;
  options.RingsByCpu = byCpu;
  return options;
}

TDumpOptions WithFilter(TDumpOptions options, std::string filter) {
  options.Filter = std::move(filter);
  return options;
}

// -d, with the adapter whose mask the program is compiled with.
TDumpOptions Listing(std::string filter, std::string adapter = {}) {
  TDumpOptions options = Only(TDumpAction::ShowFilter, std::move(filter));
  if (!adapter.empty()) {
    options.Adapters = {std::move(adapter)};
  }
  return options;
}

const TCase Cases[] = {
    {{"-D"}, Only(TDumpAction::ListAdapters)},
    {{"--help"}, Only(TDumpAction::Help)},
    {{"-i", "eth0", "--help"}, Only(TDumpAction::Help)},
    {{"-i", "eth0"}, Capture("eth0")},
    {{"-ieth0"}, Capture("eth0")},
    {{"-i", "3"}, Capture("3")},
    {{"-i", "-q"}, Capture("-q")},
    {{"-i", "eth0", "-c", "5"}, Capture("eth0", 5)},
    {{"-c5", "-i", "lo"}, Capture("lo", 5)},
    {{"-qc", "7", "-i", "lo"}, Capture("lo", 7, true)},
    {{"-i", "lo", "-c", "18446744073709551615"}, Capture("lo", UINT64_MAX)},
    // Each -i adds an adapter (it once replaced the one before); the other
    // options keep the last value given.
    {{"-i", "lo", "-i", "eth0", "-c", "1", "-c", "2"}, Adapters(Capture("lo", 2), {"lo", "eth0"})},
    {{"-i", "eth0", "-i", "eth1", "-w", "both.pcapng"},
     Adapters(Pcapng(Writing("both.pcapng")), {"eth0", "eth1"})},
    {{"-i", "eth0", "--interface=eth1", "-i2", "-w", "-", "--pcapng"},
     Adapters(Pcapng(Writing("-")), {"eth0", "eth1", "2"})},
    {{"-i", "eth0", "-i", "eth1", "-w", "both.pcap"},
     std::nullopt,
     "a pcap file cannot say which interface a frame came from: with several -i, write pcapng"},
    {{"-i", "eth0", "-i", "eth1", "-w", "-"},
     std::nullopt,
     "a pcap file cannot say which interface a frame came from"},
    {{"-i", "eth0", "-i", "eth0"}, std::nullopt, "-i eth0 is given twice"},
    {{"-i", "eth0", "-i", "any"}, std::nullopt, "-i any is not offered"},
    {{"-d", "-i", "eth0", "-i", "eth1", "arp"}, std::nullopt, "-d compiles the expression for one"},
    {{"--thread-safe", "-q", "-i", "lo"}, Capture("lo", 0, true, true)},
    {{"-i", "lo", "--immediate-mode"}, Immediate(Capture("lo"))},
    {{"-i", "lo", "--rings", "4"}, Rings(Capture("lo"), 4)},
    {{"-i", "lo", "--rings=64", "--rings-by-cpu"}, Rings(Capture("lo"), 64, true)},
    {{"-i", "lo", "--rings", "1"}, Rings(Capture("lo"), 1)},
    {{"-i", "lo", "-Z", "nobody"}, Capture("lo", 0, false, false, "nobody")},
    {{"-Zdaemon", "-i", "lo"}, Capture("lo", 0, false, false, "daemon")},
    {{"-qZ", "gander", "-i", "lo"}, Capture("lo", 0, true, false, "gander")},
    {{"-i", "lo", "-Z", "a", "-Z", "b"}, Capture("lo", 0, false, false, "b")},
    {{"-i", "lo", "-Z", "-q"}, Capture("lo", 0, false, false, "-q")},
    {{"-i", "eth0", "-w", "a.pcap"}, Writing("a.pcap")},
    {{"-i", "eth0", "-wa.pcap"}, Writing("a.pcap")},
    {{"-i", "eth0", "-w", "-"}, Writing("-")},
    {{"-i", "eth0", "-w", "a", "-s", "68"}, Writing("a", 68)},
    {{"-i", "eth0", "-w", "a", "-s0"}, Writing("a", MaxSnapLength)},
    {{"-i", "eth0", "-w", "a", "-s", "262144"}, Writing("a", MaxSnapLength)},
    {{"-i", "eth0", "-w", "a", "-s", "1"}, Writing("a", 1)},
    {{"-i", "eth0", "-w", "a", "-C", "10"}, Writing("a", MaxSnapLength, 10)},
    {{"-i", "eth0", "-w", "a", "-C", "1", "-W", "5"}, Writing("a", MaxSnapLength, 1, 5)},
    {{"-i", "eth0", "-w", "a", "--print"}, Writing("a", MaxSnapLength, 0, 0, true)},
    // pcapng by the name's ending or by --pcapng, with a comment.
    {{"-i", "eth0", "-w", "a.pcapng"}, Pcapng(Writing("a.pcapng"))},
    {{"-i", "eth0", "-w", "a.pcap.pcapng", "-C", "2"},
     Pcapng(Writing("a.pcap.pcapng", MaxSnapLength, 2))},
    {{"-i", "eth0", "-w", "-", "--pcapng"}, Pcapng(Writing("-"))},
    {{"-i", "eth0", "-w", "a.pcapng", "--capture-comment", "one"},
     Pcapng(Writing("a.pcapng"), "one")},
    {{"-i", "eth0", "--capture-comment=two words", "-w", "a.pcapng"},
     Pcapng(Writing("a.pcapng"), "two words")},
    {{"-i", "eth0", "-w", "a.pcapng", "--capture-comment"}, std::nullopt, "wants a comment"},
    {{"-i", "eth0", "--pcapng"}, std::nullopt, "go with -w"},
    {{"-r", "a", "--pcapng"}, std::nullopt, "not -r"},
    // tcpdump's everyday options.
    {{"-n", "-nn", "-e", "-N", "-f", "-S", "-t", "-i", "lo"}, Capture("lo")},
    {{"-nnei", "lo"}, Capture("lo")},
    {{"-i", "lo", "-l"}, With(Capture("lo"), &TDumpOptions::LineBuffered)},
    {{"-i", "eth0", "-U", "-w", "a"},
     With(With(Writing("a"), &TDumpOptions::LineBuffered), &TDumpOptions::WriteEachFrame)},
    {{"-i", "lo", "-p"}, With(Capture("lo"), &TDumpOptions::Promiscuous, false)},
    {{"--no-promiscuous-mode", "-i", "lo"}, With(Capture("lo"), &TDumpOptions::Promiscuous, false)},
    {{"-i", "lo", "-v"}, With(Capture("lo"), &TDumpOptions::Verbose)},
    {{"-i", "lo", "-vvv"}, With(Capture("lo"), &TDumpOptions::Verbose)},
    {{"-i", "lo", "-B", "8192"}, Buffered(Capture("lo"), 8192)},
    {{"-i", "lo", "-B1"}, Buffered(Capture("lo"), 1)},
    {{"-i", "lo", "--buffer-size=64"}, Buffered(Capture("lo"), 64)},
    {{"-i", "lo", "--buffer-size", "64"}, Buffered(Capture("lo"), 64)},
    {{"-i", "lo", "-B", "0"}, std::nullopt, "-B wants a buffer size in KiB"},
    {{"-i", "lo", "--rings", "0"}, std::nullopt, "--rings wants a number of rings from 1 to 64"},
    {{"-i", "lo", "--rings", "65"}, std::nullopt, "--rings wants a number of rings from 1 to 64"},
    {{"-i", "lo", "--rings", "4x"}, std::nullopt, "--rings wants a number of rings"},
    {{"-i", "lo", "--rings"}, std::nullopt, "--rings wants a number of rings"},
    {{"-i", "lo", "-B", "2097152"}, std::nullopt, "-B wants a buffer size in KiB"},
    {{"-i", "lo", "-tt"}, Timed(Capture("lo"), TDumpTime::Epoch)},
    {{"-i", "lo", "-t", "-t"}, Timed(Capture("lo"), TDumpTime::Epoch)},
    {{"-i", "lo", "-ttt"}, Timed(Capture("lo"), TDumpTime::SincePrevious)},
    {{"-i", "lo", "-tttt"}, Timed(Capture("lo"), TDumpTime::LocalDate)},
    {{"-i", "lo", "-ttttt"}, Timed(Capture("lo"), TDumpTime::SinceFirst)},
    {{"-i", "lo", "-tttttt"}, std::nullopt, "-t goes up to -ttttt"},
    {{"-i", "lo", "-x"}, Dumped(Capture("lo"), TDumpBytes::Hex, false)},
    {{"-i", "lo", "-xx"}, Dumped(Capture("lo"), TDumpBytes::Hex, true)},
    {{"-i", "lo", "-X"}, Dumped(Capture("lo"), TDumpBytes::HexAndAscii, false)},
    {{"-i", "lo", "-XX"}, Dumped(Capture("lo"), TDumpBytes::HexAndAscii, true)},
    {{"-i", "lo", "-x", "-X"}, Dumped(Capture("lo"), TDumpBytes::HexAndAscii, false)},
    {{"-i", "lo", "-A"}, Dumped(Capture("lo"), TDumpBytes::Ascii, false)},
    {{"-i", "lo", "-AA"}, Dumped(Capture("lo"), TDumpBytes::Ascii, true)},
    {{"-i", "lo", "-A", "-x"}, Dumped(Capture("lo"), TDumpBytes::Hex, false)},
    {{"-r", "in.pcap", "-ttt", "-X"},
     Dumped(Timed(Reading("in.pcap"), TDumpTime::SincePrevious), TDumpBytes::HexAndAscii, false)},
    {{"-i", "lo", "--count"}, Capture("lo", 0, true)},
    // Rows print microseconds: micro changes nothing for them.
    {{"-i", "lo", "--micro", "--time-stamp-precision=micro"},
     With(Capture("lo"), &TDumpOptions::Precision, gander::TSaveFilePrecision::Microseconds)},
    // The times of -w's file.
    {{"-i", "eth0", "-w", "a", "--time-stamp-precision=nano"},
     With(Writing("a"), &TDumpOptions::Precision, gander::TSaveFilePrecision::Nanoseconds)},
    {{"-i", "eth0", "-w", "a", "--time-stamp-precision", "micro"},
     With(Writing("a"), &TDumpOptions::Precision, gander::TSaveFilePrecision::Microseconds)},
    {{"-i", "eth0", "-w", "a", "--nano"},
     With(Writing("a"), &TDumpOptions::Precision, gander::TSaveFilePrecision::Nanoseconds)},
    {{"-i", "eth0", "-w", "a", "--nano", "--micro"},
     With(Writing("a"), &TDumpOptions::Precision, gander::TSaveFilePrecision::Microseconds)},
    {{"-i", "lo", "--nano"}, std::nullopt, "sets the times of -w's file: rows print microseconds"},
    {{"-r", "in.pcap", "--time-stamp-precision=nano"}, std::nullopt, "sets the times of -w's file"},
    // A direction, in tcpdump's words.
    {{"-i", "lo", "-Q", "in"}, With(Capture("lo"), &TDumpOptions::Direction, TGanderDirection::In)},
    {{"-i", "lo", "-Qout"}, With(Capture("lo"), &TDumpOptions::Direction, TGanderDirection::Out)},
    {{"-i", "lo", "-Q", "out", "-Q", "inout"}, Capture("lo")},
    {{"-i", "lo", "--direction=in"},
     With(Capture("lo"), &TDumpOptions::Direction, TGanderDirection::In)},
    {{"-i", "lo", "--direction", "out"},
     With(Capture("lo"), &TDumpOptions::Direction, TGanderDirection::Out)},
    {{"-i", "lo", "-Q", "both"}, std::nullopt, "-Q wants in, out or inout, not \"both\""},
    {{"-i", "lo", "-Q"}, std::nullopt, "-Q wants a direction: in, out or inout"},
    {{"-r", "in.pcap", "-Q", "in"}, std::nullopt, "not -r"},
    {{"-D", "-Q", "in"}, std::nullopt, "not -D"},
    {{"--list-interfaces"}, Only(TDumpAction::ListAdapters)},
    {{"-h"}, Only(TDumpAction::Help)},
    {{"--version"}, Only(TDumpAction::Version)},
    {{"-i", "lo", "--version"}, Only(TDumpAction::Version)},
    {{"--version", "--help"}, Only(TDumpAction::Help)},
    // tcpdump's options that Gander does not offer: refused, saying why.
    {{"-i", "any"},
     std::nullopt,
     "-i any is not offered: Gander captures the Ethernet frames of the adapters it is named"},
    {{"-i", "lo", "-y", "EN10MB"}, std::nullopt, "-y is not offered: Gander captures Ethernet"},
    {{"-L", "-i", "lo"}, std::nullopt, "-L is not offered: Gander captures Ethernet frames only"},
    {{"-i", "lo", "-K"}, std::nullopt, "-K is not offered: Gander decodes no protocol"},
    {{"-i", "lo", "--dont-verify-checksums"},
     std::nullopt,
     "--dont-verify-checksums is not offered: Gander decodes no protocol"},
    {{"-i", "lo", "-E", "spi@host"}, std::nullopt, "-E is not offered: Gander decodes no protocol"},
    // Files by time.
    {{"-i", "eth0", "-w", "cap-%H%M.pcap", "-G", "60"},
     With(Writing("cap-%H%M.pcap"), &TDumpOptions::FileSeconds, 60u)},
    {{"-i", "eth0", "-w", "a", "-G", "60", "-C", "5"},
     With(Writing("a", MaxSnapLength, 5), &TDumpOptions::FileSeconds, 60u)},
    {{"-i", "eth0", "-w", "a", "-G", "0"}, std::nullopt, "-G wants a number of seconds"},
    {{"-i", "eth0", "-G", "60"}, std::nullopt, "go with -w"},
    {{"-i", "eth0", "-w", "-", "-G", "60"}, std::nullopt, "not standard output"},
    {{"-i", "eth0", "-w", "a", "-G", "60", "-C", "1", "-W", "3"},
     std::nullopt,
     "-W keeps a ring of files by size (-C), not by time (-G)"},
    {{"-i", "lo", "-I"}, std::nullopt, "-I is not offered: Gander captures Ethernet adapters"},
    {{"-i", "lo", "-F", "file"}, std::nullopt, "-F is not offered"},
    {{"-i", "lo", "-z", "gzip"}, std::nullopt, "-z is not offered: Gander runs no command"},
    {{"-i", "lo", "-#"}, std::nullopt, "-# is not offered"},
    {{"-dd", "arp"}, std::nullopt, "-dd and -ddd are not offered"},
    {{"-i", "lo", "--time-stamp-precision", "pico"},
     std::nullopt,
     "--time-stamp-precision wants micro or nano"},
    {{"-i", "lo", "--buffer-size"}, std::nullopt, "--buffer-size wants a buffer size"},
    {{"-i", "lo", "--print=1"}, std::nullopt, "unknown option --print=1"},
    {{"-r", "in.pcap"}, Reading("in.pcap")},
    {{"-r", "-", "-c", "3", "-q"}, Reading("-", 3, true)},
    {{"-r", "in.pcap", "-Z", "daemon"}, Reading("in.pcap", 0, false, "daemon")},
    {{"-i", "eth0", "-w", "a", "-s", "262145"}, std::nullopt, "-s wants"},
    {{"-i", "eth0", "-w", "a", "-s", "-1"}, std::nullopt, "-s wants"},
    {{"-i", "eth0", "-w", "a", "-C", "0"}, std::nullopt, "-C wants"},
    {{"-i", "eth0", "-w", "a", "-C", "18446744073710"}, std::nullopt, "-C wants"},
    {{"-i", "eth0", "-w", "a", "-C", "1", "-W", "0"}, std::nullopt, "-W wants"},
    {{"-i", "eth0", "-w", "a", "-W", "3"}, std::nullopt, "-W goes with -C"},
    {{"-i", "eth0", "-w"}, std::nullopt, "-w wants a file name"},
    {{"-i", "eth0", "-w", ""}, std::nullopt, "-w wants a file name"},
    {{"-i", "eth0", "-s", "68"}, std::nullopt, "go with -w"},
    {{"-i", "eth0", "-C", "1"}, std::nullopt, "go with -w"},
    {{"-i", "eth0", "--print"}, std::nullopt, "go with -w"},
    {{"-i", "eth0", "-w", "-", "-C", "1"}, std::nullopt, "not standard output"},
    {{"-i", "eth0", "-w", "-", "--print"}, std::nullopt, "cannot share it"},
    {{"-i", "eth0", "-w", "-", "-q"}, std::nullopt, "cannot share it"},
    {{"-r", "a", "-i", "eth0"}, std::nullopt, "-r and -i exclude"},
    {{"-r", "a", "-D"}, std::nullopt, "-D and -r exclude"},
    {{"-D", "-w", "a"}, std::nullopt, "go with -i"},
    {{"-r", "a", "-w", "b"}, std::nullopt, "not -r"},
    {{"-r", "a", "--thread-safe"}, std::nullopt, "not -r"},
    {{"-r"}, std::nullopt, "-r wants a file name"},
    {{}, std::nullopt, "-D"},
    {{"-q"}, std::nullopt, "-i NAME|INDEX"},
    {{"-D", "-i", "lo"}, std::nullopt, "exclude"},
    {{"-D", "-q"}, std::nullopt, "go with -i"},
    {{"-D", "--thread-safe"}, std::nullopt, "go with -i"},
    {{"-i"}, std::nullopt, "-i wants"},
    {{"-i", ""}, std::nullopt, "-i wants"},
    {{"-i", "lo", "-c"}, std::nullopt, "-c wants"},
    {{"-i", "lo", "-Z"}, std::nullopt, "-Z wants a user name"},
    {{"-i", "lo", "-Z", ""}, std::nullopt, "-Z wants a user name"},
    {{"-D", "-Z", "nobody"}, std::nullopt, "go with -i"},
    {{"-i", "lo", "-c", "0"}, std::nullopt, "\"0\""},
    {{"-i", "lo", "-c", "-1"}, std::nullopt, "\"-1\""},
    {{"-i", "lo", "-c", "+1"}, std::nullopt, "\"+1\""},
    {{"-i", "lo", "-c", "5x"}, std::nullopt, "\"5x\""},
    {{"-i", "lo", "-c", "18446744073709551616"}, std::nullopt, "\"18446744073709551616\""},
    {{"-i", "lo", "-k"}, std::nullopt, "unknown option -k"},
    {{"-Dk"}, std::nullopt, "unknown option -k"},
    {{"-i", "lo", "--quiet"}, std::nullopt, "unknown option --quiet"},
    {{"-i", "lo", "--thread-safe=1"}, std::nullopt, "unknown option --thread-safe=1"},
    {{"-i", "lo", "---"}, std::nullopt, "unknown option ---"},
    // The words that are no options are the filter expression, as in
    // tcpdump: options may stand before, between and after them, and after
    // -- every word belongs to it.
    {{"-i", "lo", "extra"}, Filtered("lo", "extra")},
    {{"-i", "lo", "-"}, Filtered("lo", "-")},
    {{"-i", "lo", "arp", "or", "vlan"}, Filtered("lo", "arp or vlan")},
    {{"-i", "lo", "tcp port 80"}, Filtered("lo", "tcp port 80")},
    {{"-c", "2", "-i", "lo", "not", "arp"}, Capture("lo", 2, false, false, {}, "not arp")},
    {{"-i", "lo", "ip", "-c", "3"}, Capture("lo", 3, false, false, {}, "ip")},
    {{"arp", "-i", "lo"}, Filtered("lo", "arp")},
    {{"not", "-i", "lo", "arp"}, Filtered("lo", "not arp")},
    {{"-q", "vlan", "-r", "in.pcap"}, WithFilter(Reading("in.pcap", 0, true), "vlan")},
    {{"-r", "in.pcap", "vlan", "-c2", "and", "arp", "-q"},
     WithFilter(Reading("in.pcap", 2, true), "vlan and arp")},
    {{"-i", "lo", "-", "-q"}, Capture("lo", 0, true, false, {}, "-")},
    {{"-i", "lo", "--"}, Capture("lo")},
    {{"-i", "lo", "--", "ip", "-c", "3"}, Filtered("lo", "ip -c 3")},
    {{"-i", "lo", "tcp", "--", "-q", "--"}, Filtered("lo", "tcp -q --")},
    {{"-i", "lo", "-Z", "--", "arp"}, Capture("lo", 0, false, false, "--", "arp")},
    {{"--", "-i", "lo"}, std::nullopt, "-i NAME|INDEX"},
    {{"-i", "lo", "arp", "--quiet"}, std::nullopt, "unknown option --quiet"},
    {{"-i", "lo", "arp", "-k"}, std::nullopt, "unknown option -k"},
    {{"-i", "lo", "arp", "-c"}, std::nullopt, "-c wants"},
    {{"-i", "lo", "arp", "-c", "0"}, std::nullopt, "\"0\""},
    {{"-D", "arp", "-q"}, std::nullopt, "go with -i"},
    {{"-d", "arp"}, Listing("arp")},
    {{"-d"}, Only(TDumpAction::ShowFilter)},
    {{"arp", "-d"}, Listing("arp")},
    {{"-d", "-i", "lo", "ip", "broadcast"}, Listing("ip broadcast", "lo")},
    {{"-i", "3", "-d", "arp"}, Listing("arp", "3")},
    // tcpdump -d takes the options of a capture and its file and ignores
    // them; each must still be well formed.
    {{"-d", "-q", "arp"}, Listing("arp")},
    {{"-d", "-c", "5", "-Z", "nobody", "-w", "a", "-s", "68", "-C", "1", "-W", "3", "--print",
      "arp"},
     Listing("arp")},
    {{"-d", "-W", "3", "-w", "-", "-q", "arp"}, Listing("arp")},
    {{"-d", "-s", "262145", "arp"}, std::nullopt, "-s wants"},
    {{"-d", "-c", "0", "arp"}, std::nullopt, "-c wants"},
    {{"-d", "-r", "a", "arp"}, std::nullopt, "-d goes with -i"},
    {{"-d", "--thread-safe", "arp"}, std::nullopt, "-d goes with -i"},
    {{"-D", "-d"}, std::nullopt, "-d goes with -i"},
    {{"-D", "arp"}, std::nullopt, "go with -i"},
    {{"arp"}, std::nullopt, "-i NAME|INDEX"},
    {{"-k", "--help"}, std::nullopt, "unknown option -k"},
};

class TDumpOptionsTest : public testing::TestWithParam<TCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, TDumpOptionsTest, testing::ValuesIn(Cases));

TEST_P(TDumpOptionsTest, ParsesOrRefuses) {
  const TCase& c = GetParam();
  const auto options = ParseDumpOptions(c.Args);
  if (c.Options) {
    ASSERT_TRUE(options.has_value()) << options.error();
    EXPECT_EQ(*options, *c.Options);
  } else {
    ASSERT_FALSE(options.has_value());
    EXPECT_NE(options.error().find(c.Error), std::string::npos) << options.error();
  }
}

// Who a capture started as root becomes: -Z's user, else the one who ran
// sudo, else nobody; a SUDO_UID that names no user or root is no choice.
// Through sudo by a user, -Z may name only that user or nobody, so that a
// sudo rule for ganderdump writes no one else's files; root's own start
// may name anyone, root too, which keeps root.
TEST(DumpUserTest, TakesZThenTheSudoUserThenNobody) {
  // getpwnam's answer lasts until the next call.
  const passwd* entry = getpwnam("daemon");
  const std::optional<TUnprivilegedUser> daemonFound =
      entry != nullptr ? std::optional(TUnprivilegedUser{"daemon", entry->pw_uid, entry->pw_gid})
                       : std::nullopt;
  entry = getpwnam("nobody");
  const std::optional<TUnprivilegedUser> nobodyFound =
      entry != nullptr ? std::optional(TUnprivilegedUser{"nobody", entry->pw_uid, entry->pw_gid})
                       : std::nullopt;
  if (!daemonFound || !nobodyFound || daemonFound->Uid == 0) {
    GTEST_SKIP() << "wants the users daemon and nobody";
  }
  const TUnprivilegedUser& daemonUser = *daemonFound;
  const TUnprivilegedUser& nobodyUser = *nobodyFound;
  const std::string daemonUid = std::to_string(daemonUser.Uid);
  const std::string nobodyUid = std::to_string(nobodyUser.Uid);
  const TUnprivilegedUser StaysRoot{"root", 0, 0};
  const struct {
    const char* Name;
    std::string User;  // -Z
    const char* SudoUid;
    const char* SudoGid;
    std::optional<TUnprivilegedUser> Expected;  // unset: refused; StaysRoot: none
    std::string_view Error = {};
  } cases[] = {
      {"no sudo", "", nullptr, nullptr, nobodyUser},
      {"sudo", "", daemonUid.c_str(), nullptr, daemonUser},
      {"sudo with a group", "", daemonUid.c_str(), "4242",
       TUnprivilegedUser{"daemon", daemonUser.Uid, 4242}},
      {"sudo with a group that is no number", "", daemonUid.c_str(), "staff", daemonUser},
      {"sudo from root", "", "0", "0", nobodyUser},
      {"sudo from a user without a name", "", "4000000000", "4000000000", nobodyUser},
      {"a SUDO_UID that is no number", "", "daemon", nullptr, nobodyUser},
      {"an empty SUDO_UID", "", "", nullptr, nobodyUser},
      {"-Z nobody over sudo", "nobody", daemonUid.c_str(), "4242", nobodyUser},
      {"-Z the sudo user", "daemon", daemonUid.c_str(), nullptr, daemonUser},
      {"-Z another user over sudo", "daemon", nobodyUid.c_str(), nullptr, std::nullopt,
       "through sudo, only the user who ran sudo or nobody may be named, not \"daemon\""},
      {"-Z root over sudo", "root", daemonUid.c_str(), nullptr, std::nullopt,
       "through sudo, only the user who ran sudo or nobody may be named, not \"root\""},
      {"-Z unknown over sudo", "no-such-user-here", daemonUid.c_str(), nullptr, std::nullopt,
       "no user \"no-such-user-here\""},
      {"-Z root without sudo", "root", nullptr, nullptr, StaysRoot},
      {"-Z root through root's sudo", "root", "0", "0", StaysRoot},
      {"-Z any user without sudo", "daemon", nullptr, nullptr, daemonUser},
      {"-Z any user through root's sudo", "daemon", "0", "0", daemonUser},
      {"-Z unknown", "no-such-user-here", nullptr, nullptr, std::nullopt,
       "no user \"no-such-user-here\""},
  };
  for (const auto& c : cases) {
    TDumpOptions options = Capture("eth0");
    options.User = c.User;
    const auto user = DumpUser(options, c.SudoUid, c.SudoGid);
    if (c.Expected && c.Expected->Uid == 0) {
      ASSERT_TRUE(user.has_value()) << c.Name << ": " << user.error();
      EXPECT_FALSE(user->has_value()) << c.Name << ": becomes " << (*user)->Name;
    } else if (c.Expected) {
      ASSERT_TRUE(user.has_value()) << c.Name << ": " << user.error();
      ASSERT_TRUE(user->has_value()) << c.Name << ": stays root";
      EXPECT_EQ((*user)->Name, c.Expected->Name) << c.Name;
      EXPECT_EQ((*user)->Uid, c.Expected->Uid) << c.Name;
      EXPECT_EQ((*user)->Gid, c.Expected->Gid) << c.Name;
    } else {
      ASSERT_FALSE(user.has_value()) << c.Name;
      EXPECT_NE(user.error().find(c.Error), std::string::npos) << c.Name << ": " << user.error();
    }
  }
}

// What RunGanderDump wrote to each stream.
class TStream {
 public:
  TStream() : FFile(open_memstream(&FText, &FSize)) {}
  ~TStream() {
    if (FFile != nullptr) {
      std::fclose(FFile);
    }
    std::free(FText);
  }
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  FILE* File() const { return FFile; }
  std::string Text() {
    std::fflush(FFile);
    return std::string(FText, FSize);
  }

 private:
  char* FText = nullptr;
  size_t FSize = 0;
  FILE* FFile;
};

// A usage error and --help never reach the driver, so the program's exit
// status and streams are checked here for every case that neither captures
// nor lists.
TEST(GanderDumpUsageTest, UsageErrorsExit2AndHelpExits0) {
  for (const TCase& c : Cases) {
    if (c.Options && c.Options->Action != TDumpAction::Help) {
      continue;
    }
    SCOPED_TRACE(testing::PrintToString(c.Args));
    TStream out;
    TStream err;
    const int status = RunGanderDump(c.Args, out.File(), err.File());
    if (c.Options) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(out.Text(), DumpUsage);
      EXPECT_EQ(err.Text(), "");
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(out.Text(), "");
      const std::string text = err.Text();
      EXPECT_TRUE(text.starts_with("ganderdump: ")) << text;
      EXPECT_NE(text.find(c.Error), std::string::npos) << text;
      // One line, pointing to the list of options, not the whole usage.
      EXPECT_TRUE(text.ends_with("; see ganderdump --help\n")) << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
  }
}

// tcpdump -d's listing of expression for Ethernet frames, from a capture
// file of that link type (as tcpdump compiles for a file: no live socket's
// VLAN handling); empty when tcpdump cannot be run.
std::string TcpdumpListing(const std::string& expression) {
  char path[] = "/tmp/ganderdump-d-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    return {};
  }
  // pcap file header: magic, version 2.4, zone, sigfigs, snaplen, Ethernet.
  const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 262144, 1};
  const bool written = write(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header);
  close(fd);
  std::string listing;
  if (written) {
    const std::string command =
        std::string("tcpdump -r ") + path + " -d '" + expression + "' 2>/dev/null";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char chunk[512];
      size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        listing.append(chunk, n);
      }
      if (pclose(pipe) != 0) {
        listing.clear();
      }
    }
  }
  unlink(path);
  return listing;
}

// -d prints what libpcap compiles, exactly as tcpdump -d does, and needs no
// adapter; without one, `ip broadcast` is compiled with mask 0, as tcpdump
// compiles it for a file.
TEST(GanderDumpFilterTest, ShowsTheProgramAsTcpdumpDoes) {
  for (const char* expression : {"arp", "vlan 10 and arp", "not vlan", "tcp port 80",
                                 "ether src 02:00:00:00:00:01", "ip broadcast", ""}) {
    SCOPED_TRACE(expression);
    const std::string expected = TcpdumpListing(expression);
    if (expected.empty()) {
      GTEST_SKIP() << "tcpdump cannot be run here";
    }
    const std::vector<std::string_view> args = {"-d", expression};
    TStream out;
    TStream err;
    EXPECT_EQ(RunGanderDump(args, out.File(), err.File()), 0);
    EXPECT_EQ(out.Text(), expected);
    EXPECT_EQ(err.Text(), "");
  }
}

TEST(GanderDumpFilterTest, BadExpressionExits1WithLibpcapsMessage) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"-d", "tcp", "prot", "80"},
      {"-i", "no-such-adapter-needed", "tcp", "prot", "80"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    TStream out;
    TStream err;
    EXPECT_EQ(RunGanderDump(args, out.File(), err.File()), 1);
    EXPECT_EQ(out.Text(), "");
    const std::string text = err.Text();
    EXPECT_TRUE(text.starts_with("ganderdump: Bad filter \"tcp prot 80\": ")) << text;
    EXPECT_NE(text.find("syntax error"), std::string::npos) << text;
  }
}

}  // namespace

namespace {

// Every option ganderdump takes, as a user types it.
constexpr const char* EveryOption[] = {
    "-D",
    "-i",
    "-c",
    "-q",
    "--count",
    "--thread-safe",
    "-Z",
    "-p",
    "-B",
    "-v",
    "-l",
    "-U",
    "-tt",
    "-ttt",
    "-tttt",
    "-ttttt",
    "-x",
    "-xx",
    "-X",
    "-XX",
    "-A",
    "-AA",
    "-w",
    "--pcapng",
    "--capture-comment",
    "-s",
    "-C",
    "-W",
    "--print",
    "-r",
    "-d",
    "-h",
    "--help",
    "--version",
    "-n",
    "-nn",
    "-N",
    "-f",
    "-e",
    "-S",
    "-t",
    "-Q",
    "--direction",
    "--time-stamp-precision",
    "--micro",
    "--nano",
};

// The text as groff writes a hyphen in it.
std::string InManPage(const std::string& option) {
  std::string text;
  for (const char c : option) {
    text += c == '-' ? std::string("\\-") : std::string(1, c);
  }
  return text;
}

TEST(GanderDumpUsageTest, HelpAndTheManualListEveryOption) {
  std::ifstream file(GANDER_MAN_PAGE);
  const std::string manual{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(manual.empty()) << GANDER_MAN_PAGE;
  for (const std::string option : EveryOption) {
    EXPECT_NE(DumpUsage.find(option), std::string::npos) << option << " is not in --help";
    EXPECT_NE(manual.find(InManPage(option)), std::string::npos)
        << option << " is not in " << GANDER_MAN_PAGE;
  }
}

}  // namespace

}  // namespace gander
