#include "tools/DumpOptions.h"

#include <charconv>

const char DumpUsage[] =
    "usage: ganderdump -D\n"
    "       ganderdump -i NAME|INDEX [-c COUNT] [-q] [--thread-safe] [-Z USER]\n"
    "                  [EXPRESSION]\n"
    "       ganderdump -d EXPRESSION\n"
    "       ganderdump --help\n"
    "\n"
    "  -D             list the adapters, \"INDEX NAME\" a line\n"
    "  -i NAME|INDEX  capture on this adapter, one line a frame:\n"
    "                 source, destination, EtherType\n"
    "  EXPRESSION     capture only the frames this filter passes, in\n"
    "                 tcpdump's language, e.g. arp or tcp port 80\n"
    "  -d             print the program EXPRESSION compiles into and exit\n"
    "  -c COUNT       stop after COUNT frames\n"
    "  -q             print no rows, only the number of frames at exit\n"
    "  --thread-safe  hand the frames to the main thread, as the window does\n"
    "  -Z USER        started as root, become USER once the adapter is open\n"
    "                 (default: nobody)\n"
    "  --help         print this text\n";

namespace {

using TParse = std::expected<TDumpOptions, std::string>;

// What the option letter takes as its argument.
const char* Wanted(char letter) {
  return letter == 'i' ? "an adapter name or index" : letter == 'c' ? "a count" : "a user name";
}

std::expected<uint64_t, std::string> ParseCount(std::string_view text) {
  uint64_t value = 0;
  auto [next, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || next != text.data() + text.size() || value == 0) {
    return std::unexpected("-c wants a count of frames from 1 up, not \"" + std::string(text) +
                           "\"");
  }
  return value;
}

// Everything the capture options say is meaningless with -D or --help, so a
// mix is most likely a typing slip: refuse it rather than guess.
TParse Check(TDumpOptions options, bool listAdapters, bool showFilter, bool help) {
  const bool capture = !options.Adapter.empty();
  const bool captureOnly =
      options.Count != 0 || options.Quiet || options.ThreadSafe || !options.User.empty();
  TDumpOptions only;
  if (help) {
    only.Action = TDumpAction::Help;
    return only;
  }
  if (listAdapters && capture) {
    return std::unexpected("-D and -i exclude each other");
  }
  if (showFilter) {
    if (listAdapters || capture || captureOnly) {
      return std::unexpected("-d goes alone with the expression");
    }
    only.Action = TDumpAction::ShowFilter;
    only.Filter = std::move(options.Filter);
    return only;
  }
  if (listAdapters) {
    if (captureOnly || !options.Filter.empty()) {
      return std::unexpected("-c, -q, -Z, --thread-safe and an expression go with -i, not -D");
    }
    only.Action = TDumpAction::ListAdapters;
    return only;
  }
  if (!capture) {
    return std::unexpected("say -D to list the adapters or -i NAME|INDEX to capture");
  }
  options.Action = TDumpAction::Capture;
  return options;
}

}  // namespace

TParse ParseDumpOptions(std::span<const std::string_view> args) {
  TDumpOptions options;
  bool listAdapters = false;
  bool showFilter = false;
  bool help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-" || !arg.starts_with('-')) {
      // As tcpdump reads it: the expression is the rest of the line.
      for (size_t j = i; j < args.size(); ++j) {
        options.Filter += (j == i ? "" : " ") + std::string(args[j]);
      }
      break;
    }
    if (arg == "--help") {
      help = true;
      continue;
    }
    if (arg == "--thread-safe") {
      options.ThreadSafe = true;
      continue;
    }
    if (arg.starts_with("--")) {
      return std::unexpected(arg.size() > 2 ? "unknown option " + std::string(arg)
                                            : "unexpected argument \"" + std::string(arg) + "\"");
    }
    for (size_t j = 1; j < arg.size(); ++j) {
      const char letter = arg[j];
      if (letter == 'D') {
        listAdapters = true;
      } else if (letter == 'd') {
        showFilter = true;
      } else if (letter == 'q') {
        options.Quiet = true;
      } else if (letter == 'i' || letter == 'c' || letter == 'Z') {
        std::string_view value = arg.substr(j + 1);
        if (value.empty()) {
          if (i + 1 == args.size()) {
            return std::unexpected(std::string("-") + letter + " wants " + Wanted(letter));
          }
          value = args[++i];
        }
        if (letter == 'c') {
          auto count = ParseCount(value);
          if (!count) {
            return std::unexpected(count.error());
          }
          options.Count = *count;
        } else if (value.empty()) {
          return std::unexpected(std::string("-") + letter + " wants " + Wanted(letter));
        } else if (letter == 'Z') {
          options.User = value;
        } else {
          options.Adapter = value;
        }
        break;  // the rest of the word was the option's argument
      } else {
        return std::unexpected(std::string("unknown option -") + letter);
      }
    }
  }
  return Check(std::move(options), listAdapters, showFilter, help);
}
