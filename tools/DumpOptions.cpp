#include "tools/DumpOptions.h"

#include "base/LentFrame.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace gander {

const std::string DumpVersion = "ganderdump " GANDER_VERSION;

const std::string DumpUsage =
    "usage: ganderdump -D\n"
    "       ganderdump -i NAME|INDEX [-i NAME|INDEX ...] [-c COUNT] [-q] [--thread-safe]\n"
    "                  [--immediate-mode] [--rings N [--rings-by-cpu]] [-Z USER] [-p]\n"
    "                  [-B KIB] [-Q in|out|inout] [-v] [-l|-U] [-tt...]\n"
    "                  [-x|-xx|-X|-XX|-A|-AA]\n"
    "                  [-w FILE|- [--pcapng] [--capture-comment TEXT] [-s SNAPLEN]\n"
    "                   [--time-stamp-precision=micro|nano]\n"
    "                   [-C MEGABYTES [-W COUNT]] [-G SECONDS] [--print]]\n"
    "                  [EXPRESSION]\n"
    "       ganderdump -r FILE [-c COUNT] [-q] [-l] [-tt...] [-x...] [EXPRESSION]\n"
    "       ganderdump -d [-i NAME|INDEX] EXPRESSION\n"
    "       ganderdump --help | --version\n"
    "\n"
    "  Options may stand before or after the expression; every word after --\n"
    "  is part of it.\n"
    "\n"
    "  -D             list the adapters, \"INDEX NAME\" a line\n"
    "  -i NAME|INDEX  capture on this adapter, one line a frame:\n"
    "                 source, destination, EtherType; -i again adds an adapter:\n"
    "                 each row then starts with its adapter's name, the counts\n"
    "                 at exit come one line each, and -w wants pcapng\n"
    "  EXPRESSION     capture only the frames this filter passes, in\n"
    "                 tcpdump's language, e.g. arp or tcp port 80\n"
    "  -d             print the program EXPRESSION compiles into and exit;\n"
    "                 with -i, with that adapter's network mask\n"
    "  -c COUNT       stop after COUNT frames\n"
    "  -q, --count    print no rows, only the number of frames at exit\n"
    "  --thread-safe  hand the frames to the main thread, as the window does\n"
    "  --immediate-mode\n"
    "                 hand each frame over as it arrives, not within 2 ms\n"
    "  --rings N      spread each adapter's frames over N rings (1 to 64), each\n"
    "                 taken by a thread of its own, a flow's frames on one ring:\n"
    "                 for rates one thread cannot take\n"
    "  --rings-by-cpu with --rings, spread them by the CPU that received them\n"
    "  -Z USER        started as root, become USER once the adapter is open\n"
    "                 (default: the user who ran sudo, else nobody); through\n"
    "                 sudo only that user or nobody, else any user, and root\n"
    "                 keeps root\n"
    "  -p             not promiscuous: only the frames addressed to the adapter\n"
    "  -B KIB         make the driver's ring at least KIB KiB\n"
    "  -Q in|out|inout, --direction=in|out|inout\n"
    "                 capture only the frames the adapter received (in), or\n"
    "                 those it sent (out); inout, the default, both\n"
    "  -v             print the counts to standard error every second\n"
    "  -l             write each row out as it comes\n"
    "  -U             as -l, and write each frame out to -w's file at once\n"
    "  -tt            print seconds since 1970 before each row; -ttt the time\n"
    "                 since the frame before, -tttt the local date and time,\n"
    "                 -ttttt the time since the first frame (-t: none)\n"
    "  -x, -X, -A     print the bytes past the Ethernet header after each row:\n"
    "                 in hex, in hex and characters, in characters; twice\n"
    "                 (-xx, -XX, -AA) from the Ethernet header on\n"
    "  -w FILE        write the frames to a pcap file (- : standard output)\n"
    "                 instead of printing rows; pcapng when FILE ends in .pcapng\n"
    "  --pcapng       write pcapng: each adapter's name and addresses, nanosecond\n"
    "                 times and, at the end, the capture's counts\n"
    "  --capture-comment TEXT  a comment on the capture, in a pcapng file\n"
    "  --time-stamp-precision=micro|nano, --micro, --nano\n"
    "                 the file's times in microseconds or nanoseconds (default:\n"
    "                 micro for pcap, nano for pcapng); a pcap file of nanoseconds\n"
    "                 has libpcap's nanosecond magic, which libpcap 1.5 and later read\n"
    "  -s SNAPLEN     cut frames in the file to SNAPLEN bytes (0: " +
    std::to_string(MaxSnapLength) +
    ", the default)\n"
    "  -C MEGABYTES   start FILE1, FILE2, ... before a file passes MEGABYTES million bytes\n"
    "  -W COUNT       with -C: keep a ring of COUNT files, FILE0 to FILE<COUNT-1>\n"
    "  -G SECONDS     start a new file on each multiple of SECONDS since 1970, FILE\n"
    "                 a strftime pattern (e.g. eth0-%Y%m%d-%H%M%S.pcap); with -C\n"
    "                 and -G each file appears under its name once complete\n"
    "  --print        print the rows as well while writing a file\n"
    "  -r FILE        print the frames of a pcap or pcapng file (- : standard input)\n"
    "  -h, --help     print this text\n"
    "  --version      print ganderdump's version\n"
    "\n"
    "  Taken, changing nothing: -n, -nn, -N, -f (Gander never resolves names),\n"
    "  -e (it always prints the link-level addresses), -S, -t.\n"
    "  tcpdump's other options are refused, each with the reason.\n";

namespace {

using TParse = std::expected<TDumpOptions, std::string>;

// What the option letter takes as its argument.
const char* Wanted(char letter) {
  switch (letter) {
    case 'i':
      return "an adapter name or index";
    case 'c':
      return "a count";
    case 'w':
    case 'r':
      return "a file name";
    case 's':
      return "a snapshot length";
    case 'C':
      return "a file size";
    case 'W':
      return "a file count";
    case 'B':
      return "a buffer size in KiB";
    case 'G':
      return "a number of seconds";
    case 'Q':
      return "a direction: in, out or inout";
    default:
      return "a user name";
  }
}

bool IsOptionWithArgument(char letter) {
  return std::string_view("icZwrsCWBGQ").find(letter) != std::string_view::npos;
}

// A whole decimal number in [lowest, highest]; otherwise nullopt.
std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t lowest, uint64_t highest) {
  uint64_t value = 0;
  auto [next, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || next != text.data() + text.size() || value < lowest ||
      value > highest) {
    return std::nullopt;
  }
  return value;
}

// The words with one space between each two, as tcpdump joins them.
std::string JoinedWords(std::span<const std::string_view> words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i != 0) {
      text += ' ';
    }
    text += words[i];
  }
  return text;
}

// Appended piece by piece: GCC 12 at -O3 takes `"\"" + std::string(text)`
// for an overlapping copy (a -Wrestrict false positive).
std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}

// Stores the value of a numeric option; the error names what it wants.
std::optional<std::string> SetNumber(TDumpOptions& options, char letter, std::string_view text) {
  switch (letter) {
    case 'c':
      if (auto count = ParseNumber(text, 1, UINT64_MAX)) {
        options.Count = *count;
        return std::nullopt;
      }
      return "-c wants a count of frames from 1 up, not " + Quoted(text);
    case 's':
      if (auto length = ParseNumber(text, 0, MaxSnapLength)) {
        // 0 is tcpdump's word for "the largest".
        options.SnapLength = *length == 0 ? MaxSnapLength : static_cast<uint32_t>(*length);
        return std::nullopt;
      }
      return "-s wants a snapshot length from 0 to " + std::to_string(MaxSnapLength) + ", not " +
             Quoted(text);
    case 'G':
      if (auto seconds = ParseNumber(text, 1, UINT32_MAX)) {
        options.FileSeconds = static_cast<uint32_t>(*seconds);
        return std::nullopt;
      }
      return "-G wants a number of seconds from 1 up, not " + Quoted(text);
    case 'B':
      // KiB, as tcpdump counts them; the driver takes an int of bytes.
      if (auto size = ParseNumber(text, 1, INT32_MAX / 1024)) {
        options.BufferKiB = *size;
        return std::nullopt;
      }
      return "-B wants a buffer size in KiB from 1 to " + std::to_string(INT32_MAX / 1024) +
             ", not " + Quoted(text);
    case 'C':
      // Millions of bytes, as tcpdump counts them; the bytes must fit 64 bits.
      if (auto size = ParseNumber(text, 1, UINT64_MAX / 1000000)) {
        options.FileMegabytes = *size;
        return std::nullopt;
      }
      return "-C wants a file size in millions of bytes from 1 up, not " + Quoted(text);
    default:
      if (auto count = ParseNumber(text, 1, UINT32_MAX)) {
        options.FileCount = static_cast<uint32_t>(*count);
        return std::nullopt;
      }
      return "-W wants a count of files from 1 up, not " + Quoted(text);
  }
}

// Rows print their times as tcpdump's default does; nanoseconds are for files.
constexpr const char* NanoRowsRefusal =
    "--time-stamp-precision=nano (--nano) sets the times of -w's file: rows print "
    "microseconds";

// What the file options say about each other, for a capture.
std::optional<std::string> CheckFileOptions(const TDumpOptions& options) {
  if (options.WriteFile.empty()) {
    if (options.FileMegabytes != 0 || options.FileCount != 0 || options.FileSeconds != 0 ||
        options.Print || options.SnapLength != MaxSnapLength || options.Pcapng ||
        !options.CaptureComment.empty()) {
      return "-s, -C, -W, -G, --print, --pcapng and --capture-comment go with -w";
    }
    if (options.Precision == gander::TSaveFilePrecision::Nanoseconds) {
      return NanoRowsRefusal;
    }
    return std::nullopt;
  }
  if (options.Adapters.size() > 1 && !options.Pcapng) {
    return "a pcap file cannot say which interface a frame came from: with several -i, write "
           "pcapng (-w FILE.pcapng, or --pcapng)";
  }
  if (options.FileCount != 0 && options.FileMegabytes == 0) {
    return "-W goes with -C";
  }
  if (options.FileCount != 0 && options.FileSeconds != 0) {
    return "-W keeps a ring of files by size (-C), not by time (-G)";
  }
  if (options.WriteFile == "-") {
    if (options.FileMegabytes != 0 || options.FileSeconds != 0) {
      return "-C and -G write a ring of files, not standard output (-w -)";
    }
    if (options.Quiet || options.Print) {
      return "-w - writes the file to standard output: -q and --print cannot share it";
    }
  }
  return std::nullopt;
}

// Everything the capture options say is meaningless with -D or --help, so a
// mix is most likely a typing slip: refuse it rather than guess.
TParse Check(TDumpOptions options, bool listAdapters, bool showFilter, bool help) {
  const bool capture = !options.Adapters.empty();
  const bool reading = !options.ReadFile.empty();
  const bool fileOptions = !options.WriteFile.empty() || options.Print ||
                           options.SnapLength != MaxSnapLength || options.FileMegabytes != 0 ||
                           options.FileCount != 0 || options.FileSeconds != 0 || options.Pcapng ||
                           !options.CaptureComment.empty();
  const bool captureOnly = options.Count != 0 || options.Quiet || options.ThreadSafe ||
                           !options.User.empty() || fileOptions || reading ||
                           options.Direction != TGanderDirection::Both;
  TDumpOptions only;
  if (help) {
    only.Action = TDumpAction::Help;
    return only;
  }
  if (listAdapters && (capture || reading)) {
    return std::unexpected(capture ? "-D and -i exclude each other"
                                   : "-D and -r exclude each other");
  }
  if (showFilter) {
    // As tcpdump -d: -i names the adapter whose network mask the program is
    // compiled with, and the other options of a capture are taken and mean
    // nothing, as they would end with the listing. -r would have a file
    // read; --thread-safe is no option of tcpdump's.
    if (listAdapters || reading || options.ThreadSafe) {
      return std::unexpected(
          "-d goes with -i and the expression, not with -D, -r or --thread-safe");
    }
    if (options.Adapters.size() > 1) {
      return std::unexpected("-d compiles the expression for one adapter: give one -i");
    }
    only.Action = TDumpAction::ShowFilter;
    only.Adapters = std::move(options.Adapters);
    only.Filter = std::move(options.Filter);
    return only;
  }
  if (listAdapters) {
    if (captureOnly || !options.Filter.empty()) {
      return std::unexpected(
          "-c, -q, -Z, -Q, -w, --thread-safe and an expression go with -i, not -D");
    }
    only.Action = TDumpAction::ListAdapters;
    return only;
  }
  if (reading) {
    if (capture) {
      return std::unexpected("-r and -i exclude each other");
    }
    if (fileOptions || options.ThreadSafe || options.Direction != TGanderDirection::Both) {
      return std::unexpected(
          "-w, -s, -C, -W, -G, -Q, --print, --pcapng, --capture-comment and --thread-safe go with "
          "-i, not -r");
    }
    if (options.Precision == gander::TSaveFilePrecision::Nanoseconds) {
      return std::unexpected(NanoRowsRefusal);
    }
    options.Action = TDumpAction::ReadFile;
    return options;
  }
  if (!capture) {
    return std::unexpected(
        "say -D to list the adapters, -i NAME|INDEX to capture or -r FILE to read a file");
  }
  if (auto problem = CheckFileOptions(options)) {
    return std::unexpected(*problem);
  }
  options.Action = TDumpAction::Capture;
  return options;
}

}  // namespace

namespace {

std::expected<std::optional<TUnprivilegedUser>, std::string> Optional(
    std::expected<TUnprivilegedUser, std::string> user) {
  if (!user) {
    return std::unexpected(user.error());
  }
  return *user;
}

// -Z USER for a start through sudo by the user with id sudoUid (not root).
std::expected<std::optional<TUnprivilegedUser>, std::string> SudoDumpUser(const std::string& name,
                                                                          uint64_t sudoUid) {
  const std::string rule = "through sudo, only the user who ran sudo or " +
                           std::string(DefaultDumpUser) + " may be named, not \"" + name + "\"";
  const auto user = FindUnprivilegedUser(name);
  if (!user) {
    return std::unexpected(name == "root" ? rule : user.error());
  }
  if (user->Uid != sudoUid && name != DefaultDumpUser) {
    return std::unexpected(rule);
  }
  return *user;
}

}  // namespace

std::expected<std::optional<TUnprivilegedUser>, std::string> DumpUser(const TDumpOptions& options,
                                                                      const char* sudoUid,
                                                                      const char* sudoGid) {
  // Any number but root's: a start through sudo by a user.
  const auto uid = sudoUid != nullptr ? ParseNumber(sudoUid, 1, UINT32_MAX - 1) : std::nullopt;
  if (!options.User.empty()) {
    if (uid) {
      return SudoDumpUser(options.User, *uid);
    }
    if (options.User == "root") {
      return std::nullopt;
    }
    return Optional(FindUnprivilegedUser(options.User));
  }
  if (uid) {
    if (auto user = FindUnprivilegedUser(static_cast<uid_t>(*uid))) {
      if (const auto gid =
              sudoGid != nullptr ? ParseNumber(sudoGid, 0, UINT32_MAX - 1) : std::nullopt) {
        user->Gid = static_cast<gid_t>(*gid);
      }
      return *user;
    }
  }
  return Optional(FindUnprivilegedUser(DefaultDumpUser));
}

namespace {

// tcpdump's options that Gander does not offer, and why: a line each.
struct TRefusedOption {
  char Letter;
  const char* Reason;
};

constexpr TRefusedOption RefusedOptions[] = {
    {'y', "Gander captures Ethernet frames only (link type EN10MB): there is no other to choose"},
    {'L', "Gander captures Ethernet frames only (link type EN10MB): there is no other to list"},
    {'K', "Gander decodes no protocol above Ethernet, so it verifies no checksums"},
    {'E', "Gander decodes no protocol above Ethernet, so it decrypts no IPsec"},
    {'M', "Gander decodes no protocol above Ethernet, so it checks no TCP-MD5 signatures"},
    {'T', "Gander decodes no protocol above Ethernet: it prints the EtherType only"},
    {'H', "Gander decodes no protocol above Ethernet: it prints the EtherType only"},
    {'u', "Gander decodes no protocol above Ethernet: it prints the EtherType only"},
    {'b', "Gander decodes no protocol above Ethernet: it prints the EtherType only"},
    {'m', "Gander decodes no protocol above Ethernet, so it loads no SMI MIB modules"},
    {'I', "Gander captures Ethernet adapters, which have no monitor mode"},
    {'j', "Gander's times come from the kernel's one clock: there is no type to choose"},
    {'J', "Gander's times come from the kernel's one clock: there is no type to list"},
    {'O', "Gander always optimizes the filter program, as libpcap does by default"},
    {'F', "give the expression as words after the options, not in a file"},
    {'V', "Gander reads one file with -r"},
    {'z', "Gander runs no command on the files it writes"},
    {'#', "Gander numbers no rows; the row is source, destination and EtherType"},
};

const char* RefusalOf(char letter) {
  for (const TRefusedOption& refused : RefusedOptions) {
    if (refused.Letter == letter) {
      return refused.Reason;
    }
  }
  return nullptr;
}

// tcpdump's long options that mean what one of its letters means.
struct TLongOption {
  std::string_view Name;
  char Letter;
};

constexpr TLongOption LongOptions[] = {
    {"list-interfaces", 'D'},
    {"interface", 'i'},
    {"count", 'q'},
    {"no-promiscuous-mode", 'p'},
    {"buffer-size", 'B'},
    {"snapshot-length", 's'},
    {"relinquish-privileges", 'Z'},
    {"dont-verify-checksums", 'K'},
    {"monitor-mode", 'I'},
    {"direction", 'Q'},
    {"list-time-stamp-types", 'J'},
    {"time-stamp-type", 'j'},
    {"number", '#'},
    {"help", 'h'},
};

// The letters of tcpdump's that Gander takes and that change nothing here:
// Gander never resolves names (-n, -nn, -N, -f), always prints the
// link-level addresses (-e), prints no TCP sequence numbers (-S), and by
// default no time stamp (-t).
bool IsNoOp(char letter) {
  return std::string_view("nNefSt").find(letter) != std::string_view::npos;
}

// Reads the options; the letters that count (-tt, -xx, -vv) are counted
// over the whole line, as tcpdump counts them.
class TParser {
 public:
  explicit TParser(std::span<const std::string_view> args) : FArgs(args) {}

  TParse Parse() {
    for (FNext = 0; FNext < FArgs.size();) {
      const std::string_view arg = FArgs[FNext++];
      // As tcpdump's getopt reads the line: a word that is no option is
      // part of the expression wherever it stands, and after "--" every
      // word is.
      if (FOptionsEnded || arg == "-" || !arg.starts_with('-')) {
        FExpression.push_back(arg);
      } else if (arg == "--") {
        FOptionsEnded = true;
      } else if (auto problem = arg.starts_with("--") ? LongOption(arg) : Letters(arg)) {
        return std::unexpected(*problem);
      }
    }
    if (auto problem = Counted()) {
      return std::unexpected(*problem);
    }
    FOptions.Filter = JoinedWords(FExpression);
    FOptions.Pcapng = FOptions.Pcapng || FOptions.WriteFile.ends_with(".pcapng");
    if (std::ranges::find(FOptions.Adapters, "any") != FOptions.Adapters.end()) {
      return std::unexpected(
          "-i any is not offered: Gander captures the Ethernet frames of the adapters it is "
          "named; name each with -i (ganderdump -D lists them)");
    }
    if (FVersion && !FHelp) {
      TDumpOptions only;
      only.Action = TDumpAction::Version;
      return only;
    }
    return Check(std::move(FOptions), FListAdapters, FShowFilter, FHelp);
  }

 private:
  using TProblem = std::optional<std::string>;

  // A bundle of letters, e.g. -qc5 or -nnXX.
  TProblem Letters(std::string_view arg) {
    for (size_t j = 1; j < arg.size(); ++j) {
      const char letter = arg[j];
      if (IsOptionWithArgument(letter)) {
        std::string_view value = arg.substr(j + 1);
        if (value.empty()) {
          if (FNext == FArgs.size()) {
            return std::string("-") + letter + " wants " + Wanted(letter);
          }
          value = FArgs[FNext++];
        }
        return Value(letter, value);  // the rest of the word was the value
      }
      if (auto problem = Letter(letter, std::string("-") + letter)) {
        return problem;
      }
    }
    return std::nullopt;
  }

  // A letter that takes no value; name is how the line spelled it.
  TProblem Letter(char letter, const std::string& name) {
    switch (letter) {
      case 'D':
        FListAdapters = true;
        return std::nullopt;
      case 'd':
        if (++FShowFilterCount > 1) {
          return "-dd and -ddd are not offered: -d lists the program as tcpdump -d does";
        }
        FShowFilter = true;
        return std::nullopt;
      case 'q':
        FOptions.Quiet = true;
        return std::nullopt;
      case 'h':
        FHelp = true;
        return std::nullopt;
      case 'l':
        FOptions.LineBuffered = true;
        return std::nullopt;
      case 'U':
        FOptions.LineBuffered = true;
        FOptions.WriteEachFrame = true;
        return std::nullopt;
      case 'p':
        FOptions.Promiscuous = false;
        return std::nullopt;
      case 'v':
        FOptions.Verbose = true;
        return std::nullopt;
      case 't':
        ++FTimes;
        return std::nullopt;
      case 'x':
        ++FHex;
        return std::nullopt;
      case 'X':
        ++FHexAndAscii;
        return std::nullopt;
      case 'A':
        ++FAscii;
        return std::nullopt;
      default:
        break;
    }
    if (IsNoOp(letter)) {
      return std::nullopt;
    }
    if (const char* reason = RefusalOf(letter)) {
      return name + " is not offered: " + reason;
    }
    return "unknown option " + name;
  }

  TProblem Value(char letter, std::string_view value) {
    if (std::string_view("csCWBG").find(letter) != std::string_view::npos) {
      return SetNumber(FOptions, letter, value);
    }
    if (value.empty()) {
      return std::string("-") + letter + " wants " + Wanted(letter);
    }
    if (letter == 'Q') {
      return SetDirection(value);
    }
    if (letter == 'Z') {
      FOptions.User = value;
    } else if (letter == 'w') {
      FOptions.WriteFile = value;
    } else if (letter == 'r') {
      FOptions.ReadFile = value;
    } else if (std::ranges::find(FOptions.Adapters, value) != FOptions.Adapters.end()) {
      return "-i " + std::string(value) + " is given twice: each adapter is captured once";
    } else {
      FOptions.Adapters.emplace_back(value);
    }
    return std::nullopt;
  }

  // --name, --name=value or --name value.
  TProblem LongOption(std::string_view arg) {
    const size_t equals = arg.find('=');
    const std::string_view name =
        arg.substr(2, equals == std::string_view::npos ? arg.npos : equals - 2);
    const std::optional<std::string_view> inline_ =
        equals == std::string_view::npos ? std::nullopt : std::optional(arg.substr(equals + 1));
    if (name == "capture-comment") {
      const auto value = LongValue(inline_);
      if (!value) {
        return "--capture-comment wants a comment";
      }
      FOptions.CaptureComment = *value;
      return std::nullopt;
    }
    if (name == "rings") {
      const auto value = LongValue(inline_);
      uint32_t rings = 0;
      const auto parsed = value
                              ? std::from_chars(value->data(), value->data() + value->size(), rings)
                              : std::from_chars_result{nullptr, std::errc::invalid_argument};
      if (parsed.ec != std::errc{} || parsed.ptr != value->data() + value->size() || rings < 1 ||
          rings > PACKET_RINGS_MAX) {
        return "--rings wants a number of rings from 1 to " + std::to_string(PACKET_RINGS_MAX);
      }
      FOptions.Rings = rings;
      return std::nullopt;
    }
    if (name == "time-stamp-precision") {
      const auto value = LongValue(inline_);
      if (value != "micro" && value != "nano") {
        return "--time-stamp-precision wants micro or nano";
      }
      SetPrecision(*value);
      return std::nullopt;
    }
    for (const TLongOption& option : LongOptions) {
      if (option.Name == name && IsOptionWithArgument(option.Letter)) {
        return LongAsLetter(option.Letter, arg.substr(0, equals), inline_);
      }
    }
    if (inline_) {
      return "unknown option " + std::string(arg);
    }
    if (auto flag = Flag(name)) {
      *flag = true;
      return std::nullopt;
    }
    if (name == "micro" || name == "nano") {
      SetPrecision(name);
      return std::nullopt;
    }
    if (name == "version") {
      FVersion = true;
      return std::nullopt;
    }
    for (const TLongOption& option : LongOptions) {
      if (option.Name == name) {
        return Letter(option.Letter, std::string(arg));
      }
    }
    return "unknown option " + std::string(arg);
  }

  // tcpdump's words for the directions, as pcap_setdirection takes them.
  TProblem SetDirection(std::string_view value) {
    if (value == "in") {
      FOptions.Direction = TGanderDirection::In;
    } else if (value == "out") {
      FOptions.Direction = TGanderDirection::Out;
    } else if (value == "inout") {
      FOptions.Direction = TGanderDirection::Both;
    } else {
      return "-Q wants in, out or inout, not " + Quoted(value);
    }
    return std::nullopt;
  }

  void SetPrecision(std::string_view value) {
    FOptions.Precision = value == "nano" ? gander::TSaveFilePrecision::Nanoseconds
                                         : gander::TSaveFilePrecision::Microseconds;
  }

  // Gander's own long options that take no value.
  bool* Flag(std::string_view name) {
    if (name == "thread-safe") {
      return &FOptions.ThreadSafe;
    }
    if (name == "print") {
      return &FOptions.Print;
    }
    if (name == "pcapng") {
      return &FOptions.Pcapng;
    }
    if (name == "immediate-mode") {
      return &FOptions.Immediate;
    }
    if (name == "rings-by-cpu") {
      return &FOptions.RingsByCpu;
    }
    return nullptr;
  }

  // A long option that takes a value, as its letter would.
  TProblem LongAsLetter(char letter, std::string_view name,
                        std::optional<std::string_view> inline_) {
    const auto value = LongValue(inline_);
    if (!value) {
      return std::string(name) + " wants " + Wanted(letter);
    }
    return Value(letter, *value);
  }

  std::optional<std::string_view> LongValue(std::optional<std::string_view> inline_) {
    if (inline_) {
      return inline_;
    }
    if (FNext == FArgs.size()) {
      return std::nullopt;
    }
    return FArgs[FNext++];
  }

  // What the counted letters say.
  TProblem Counted() {
    constexpr TDumpTime times[] = {TDumpTime::None,      TDumpTime::None,
                                   TDumpTime::Epoch,     TDumpTime::SincePrevious,
                                   TDumpTime::LocalDate, TDumpTime::SinceFirst};
    if (FTimes >= std::size(times)) {
      return "-t goes up to -ttttt";
    }
    FOptions.Time = times[FTimes];
    // As tcpdump: -X before -x before -A; twice, from the Ethernet header on.
    const auto [bytes, count] = FHexAndAscii != 0 ? std::pair(TDumpBytes::HexAndAscii, FHexAndAscii)
                                : FHex != 0       ? std::pair(TDumpBytes::Hex, FHex)
                                : FAscii != 0     ? std::pair(TDumpBytes::Ascii, FAscii)
                                                  : std::pair(TDumpBytes::None, size_t{0});
    FOptions.Bytes = bytes;
    FOptions.BytesWithLinkHeader = count > 1;
    return std::nullopt;
  }

  std::span<const std::string_view> FArgs;
  size_t FNext = 0;
  TDumpOptions FOptions;
  std::vector<std::string_view> FExpression;
  bool FOptionsEnded = false;
  bool FListAdapters = false;
  bool FShowFilter = false;
  size_t FShowFilterCount = 0;
  bool FHelp = false;
  bool FVersion = false;
  size_t FTimes = 0;
  size_t FHex = 0;
  size_t FHexAndAscii = 0;
  size_t FAscii = 0;
};

}  // namespace

TParse ParseDumpOptions(std::span<const std::string_view> args) {
  return TParser(args).Parse();
}

}  // namespace gander
