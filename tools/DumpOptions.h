// The command line of ganderdump: what to do, read from the arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

enum class TDumpAction { ListAdapters, Capture, ShowFilter, Help };

struct TDumpOptions {
  TDumpAction Action = TDumpAction::Capture;
  std::string Adapter;      // a name, or an index into the adapter list
  uint64_t Count = 0;       // frames to print before stopping; 0: until stopped
  bool Quiet = false;       // no rows, only the number of frames at exit
  bool ThreadSafe = false;  // frames handed to the main thread, as the window does
  // -Z: the user a capture started as root becomes once the adapter is open;
  // empty for DefaultDumpUser.
  std::string User;
  // The words after the options, joined by spaces: the capture filter in
  // tcpdump's language; empty for every frame.
  std::string Filter;

  bool operator==(const TDumpOptions&) const = default;
};

inline constexpr const char* DefaultDumpUser = "nobody";

// The usage text, ending in a newline.
extern const char DumpUsage[];

// Reads the arguments that follow the program name. Short options may be
// bundled (-qc5) and take their argument attached or as the next word; a
// later -i, -c or -Z replaces an earlier one. The first word that is no
// option starts the filter expression, which takes every word after it. The error is one sentence
// without the program name, e.g. "unknown option -x".
std::expected<TDumpOptions, std::string> ParseDumpOptions(std::span<const std::string_view> args);
