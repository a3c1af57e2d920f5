#include "tools/DumpOptions.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

const std::string DumpVersion = "ganderdump " GANDER_VERSION;

const std::string DumpUsage =
    "usage: ganderdump -D\n"
    "       ganderdump -i NAME|INDEX [-c COUNT] [-q] [--thread-safe] [-Z USER]\n"
    "                  [-w FILE|- [--pcapng] [--capture-comment TEXT] [-s SNAPLEN]\n"
    "                   [-C MEGABYTES [-W COUNT]] [--print]]\n"
    "                  [EXPRESSION]\n"
    "       ganderdump -r FILE [-c COUNT] [-q] [EXPRESSION]\n"
    "       ganderdump -d [-i NAME|INDEX] EXPRESSION\n"
    "       ganderdump --help\n"
    "\n"
    "  Options may stand before or after the expression; every word after --\n"
    "  is part of it.\n"
    "\n"
    "  -D             list the adapters, \"INDEX NAME\" a line\n"
    "  -i NAME|INDEX  capture on this adapter, one line a frame:\n"
    "                 source, destination, EtherType\n"
    "  EXPRESSION     capture only the frames this filter passes, in\n"
    "                 tcpdump's language, e.g. arp or tcp port 80\n"
    "  -d             print the program EXPRESSION compiles into and exit;\n"
    "                 with -i, with that adapter's network mask\n"
    "  -c COUNT       stop after COUNT frames\n"
    "  -q             print no rows, only the number of frames at exit\n"
    "  --thread-safe  hand the frames to the main thread, as the window does\n"
    "  -Z USER        started as root, become USER once the adapter is open\n"
    "                 (default: the user who ran sudo, else nobody); through\n"
    "                 sudo only that user or nobody, else any user, and root\n"
    "                 keeps root\n"
    "  -w FILE        write the frames to a pcap file (- : standard output)\n"
    "                 instead of printing rows; pcapng when FILE ends in .pcapng\n"
    "  --pcapng       write pcapng: the adapter's name and addresses, nanosecond\n"
    "                 times and, at the end, the capture's counts\n"
    "  --capture-comment TEXT  a comment on the capture, in a pcapng file\n"
    "  -s SNAPLEN     cut frames in the file to SNAPLEN bytes (0: " +
    std::to_string(MaxSnapLength) +
    ", the default)\n"
    "  -C MEGABYTES   start FILE1, FILE2, ... before a file passes MEGABYTES million bytes\n"
    "  -W COUNT       with -C: keep a ring of COUNT files, FILE0 to FILE<COUNT-1>\n"
    "  --print        print the rows as well while writing a file\n"
    "  -r FILE        print the frames of a pcap or pcapng file (- : standard input)\n"
    "  --help         print this text\n";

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
    default:
      return "a user name";
  }
}

bool IsOptionWithArgument(char letter) {
  return std::string_view("icZwrsCW").find(letter) != std::string_view::npos;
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

// What the file options say about each other, for a capture.
std::optional<std::string> CheckFileOptions(const TDumpOptions& options) {
  if (options.WriteFile.empty()) {
    if (options.FileMegabytes != 0 || options.FileCount != 0 || options.Print ||
        options.SnapLength != MaxSnapLength || options.Pcapng || !options.CaptureComment.empty()) {
      return "-s, -C, -W, --print, --pcapng and --capture-comment go with -w";
    }
    return std::nullopt;
  }
  if (options.FileCount != 0 && options.FileMegabytes == 0) {
    return "-W goes with -C";
  }
  if (options.WriteFile == "-") {
    if (options.FileMegabytes != 0) {
      return "-C writes a ring of files, not standard output (-w -)";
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
  const bool capture = !options.Adapter.empty();
  const bool reading = !options.ReadFile.empty();
  const bool fileOptions = !options.WriteFile.empty() || options.Print ||
                           options.SnapLength != MaxSnapLength || options.FileMegabytes != 0 ||
                           options.FileCount != 0 || options.Pcapng ||
                           !options.CaptureComment.empty();
  const bool captureOnly = options.Count != 0 || options.Quiet || options.ThreadSafe ||
                           !options.User.empty() || fileOptions || reading;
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
    only.Action = TDumpAction::ShowFilter;
    only.Adapter = std::move(options.Adapter);
    only.Filter = std::move(options.Filter);
    return only;
  }
  if (listAdapters) {
    if (captureOnly || !options.Filter.empty()) {
      return std::unexpected("-c, -q, -Z, -w, --thread-safe and an expression go with -i, not -D");
    }
    only.Action = TDumpAction::ListAdapters;
    return only;
  }
  if (reading) {
    if (capture) {
      return std::unexpected("-r and -i exclude each other");
    }
    if (fileOptions || options.ThreadSafe) {
      return std::unexpected(
          "-w, -s, -C, -W, --print, --pcapng, --capture-comment and --thread-safe go with -i, not "
          "-r");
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

TParse ParseDumpOptions(std::span<const std::string_view> args) {
  TDumpOptions options;
  bool listAdapters = false;
  bool showFilter = false;
  bool help = false;
  std::vector<std::string_view> expression;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // As tcpdump's getopt reads the line: a word that is no option is part
    // of the expression wherever it stands, and after "--" every word is.
    if (optionsEnded || arg == "-" || !arg.starts_with('-')) {
      expression.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help") {
      help = true;
      continue;
    }
    if (arg == "--thread-safe") {
      options.ThreadSafe = true;
      continue;
    }
    if (arg == "--print") {
      options.Print = true;
      continue;
    }
    if (arg == "--pcapng") {
      options.Pcapng = true;
      continue;
    }
    if (arg == "--capture-comment" || arg.starts_with("--capture-comment=")) {
      if (arg.size() > 17) {
        options.CaptureComment = arg.substr(18);
      } else if (i + 1 == args.size()) {
        return std::unexpected("--capture-comment wants a comment");
      } else {
        options.CaptureComment = args[++i];
      }
      continue;
    }
    if (arg.starts_with("--")) {
      return std::unexpected("unknown option " + std::string(arg));
    }
    for (size_t j = 1; j < arg.size(); ++j) {
      const char letter = arg[j];
      if (letter == 'D') {
        listAdapters = true;
      } else if (letter == 'd') {
        showFilter = true;
      } else if (letter == 'q') {
        options.Quiet = true;
      } else if (IsOptionWithArgument(letter)) {
        std::string_view value = arg.substr(j + 1);
        if (value.empty()) {
          if (i + 1 == args.size()) {
            return std::unexpected(std::string("-") + letter + " wants " + Wanted(letter));
          }
          value = args[++i];
        }
        if (letter == 'c' || letter == 's' || letter == 'C' || letter == 'W') {
          if (auto problem = SetNumber(options, letter, value)) {
            return std::unexpected(*problem);
          }
        } else if (value.empty()) {
          return std::unexpected(std::string("-") + letter + " wants " + Wanted(letter));
        } else if (letter == 'Z') {
          options.User = value;
        } else if (letter == 'w') {
          options.WriteFile = value;
        } else if (letter == 'r') {
          options.ReadFile = value;
        } else {
          options.Adapter = value;
        }
        break;  // the rest of the word was the option's argument
      } else {
        return std::unexpected(std::string("unknown option -") + letter);
      }
    }
  }
  options.Filter = JoinedWords(expression);
  options.Pcapng = options.Pcapng || options.WriteFile.ends_with(".pcapng");
  return Check(std::move(options), listAdapters, showFilter, help);
}
