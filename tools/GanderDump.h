// ganderdump's work, apart from main() so that tests can run it on streams
// of their own.
#pragma once

#include <cstdio>
#include <span>
#include <string_view>

namespace gander {

inline constexpr int DumpExitSuccess = 0;
// The adapter (or the driver) could not be opened, capture ended by itself
// (the adapter went away), or the rows could not be written.
inline constexpr int DumpExitFailure = 1;
inline constexpr int DumpExitUsage = 2;

// Runs ganderdump with the arguments that follow the program name: the
// listing, rows, usage text and -q count go to out, messages to err. Returns
// the exit status. Capture takes SIGINT and SIGTERM as its stop request
// (tools/StopSignals.h), so it must start on the main thread (the UI thread
// of platform/MainThread.h) before any other thread.
int RunGanderDump(std::span<const std::string_view> args, FILE* out, FILE* err);

}  // namespace gander
