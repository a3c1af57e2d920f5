#include "tools/GanderDump.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "component/Gander.h"
#include "platform/MainThread.h"
#include "platform/Privilege.h"
#include "tools/AdapterDescription.h"
#include "tools/DumpOptions.h"
#include "tools/DumpOutput.h"
#include "tools/DumpRow.h"
#include "tools/StopSignals.h"

namespace {

// Messages are a few short lines; the buffer only has to hold one.
constexpr size_t MessageBufferSize = 4096;

// What the handler does with each frame, and the stop request that either
// the last counted frame or a signal makes.
class TFrameDump {
 public:
  TFrameDump(TDumpOutput& rows, const TDumpOptions& options)
      : FRows(rows), FQuiet(options.Quiet), FCount(options.Count) {}

  // The OnCapture handler's body: on the capture thread by default, on the
  // main thread with --thread-safe; never both, so the counters need no
  // lock. Frames that come after the stop request are not counted.
  void Take(PETHERNET_HDR header) {
    if (FStopped.load(std::memory_order_relaxed)) {
      return;
    }
    if (!FQuiet) {
      TDumpRow row;
      FormatDumpRow(*header, row);
      // The only thread writing rows while capture runs. False: a write
      // failed or the output was given up; the row is not counted.
      if (!FRows.Append(row)) {
        Stop();
        return;
      }
    }
    if (++FFrames == FCount) {
      Stop();
    }
  }

  // Any thread.
  void Stop() {
    if (!FStopped.exchange(true)) {
      FStopped.notify_all();
    }
    NotifyMainThread();
  }

  // Main thread. It serves the hand-offs meanwhile: the ones that run Take
  // with --thread-safe, and in either mode the component's word that
  // capture ended by itself.
  void WaitForStop() { ServeHandOffsUntil(FStopped); }

  // Read once capture has ended.
  uint64_t Frames() const { return FFrames; }

 private:
  TDumpOutput& FRows;
  bool FQuiet;
  uint64_t FCount;  // 0: no limit
  uint64_t FFrames = 0;
  std::atomic<bool> FStopped{false};
};

int Usage(FILE* err, const std::string& problem) {
  std::fprintf(err, "ganderdump: %s\n%s", problem.c_str(), DumpUsage);
  return DumpExitUsage;
}

// By exact name first, so an adapter whose name is all digits is still
// reachable by name; otherwise by index.
bool SelectAdapter(TGander& gander, const std::string& nameOrIndex) {
  gander.SetAdapterName(nameOrIndex);
  if (gander.AdapterIndex() >= 0) {
    return true;
  }
  int index = 0;
  const char* end = nameOrIndex.data() + nameOrIndex.size();
  auto [next, error] = std::from_chars(nameOrIndex.data(), end, index);
  if (error != std::errc() || next != end || index < 0 || index >= gander.Adapters().Count()) {
    return false;
  }
  gander.SetAdapterIndex(index);
  return true;
}

int ListAdapters(const TGander& gander, FILE* out) {
  for (int i = 0; i < gander.Adapters().Count(); ++i) {
    const std::string& name = gander.Adapters().Strings(i);
    std::fprintf(out, "%d %s %s\n", i, name.c_str(), AdapterDescription(name).c_str());
  }
  return DumpExitSuccess;
}

// A message line on standard error through messages, which a stalled
// terminal cannot hold up once the output is given up.
void Say(TDumpOutput& messages, const std::string& line) {
  messages.Append(line);
  messages.Flush();
}

// Who a capture started as root becomes once the adapter is open; looked up
// before it opens, so that a wrong name captures nothing.
std::expected<std::optional<TUnprivilegedUser>, std::string> UserToBecome(
    const TDumpOptions& options) {
  if (!RunningAsRoot()) {
    return std::nullopt;
  }
  auto user = FindUnprivilegedUser(options.User.empty() ? DefaultDumpUser : options.User);
  if (!user) {
    return std::unexpected(user.error());
  }
  return *user;
}

int Capture(TGander& gander, const TDumpOptions& options, FILE* out, FILE* err) {
  TDumpOutput rows(out);
  TDumpOutput messages(err, MessageBufferSize);
  const auto user = UserToBecome(options);
  if (!user) {
    Say(messages, "ganderdump: -Z: " + user.error() + "\n");
    return DumpExitFailure;
  }
  TFrameDump dump(rows, options);
  // The first SIGINT ends capture and still waits for the output to take
  // the rows; a SIGTERM, or SIGINT again, ends it without waiting for an
  // output that does not drain (a full pipe, a terminal after Ctrl-S).
  bool interrupted = false;  // the watcher thread's own
  // Before Open starts the capture thread, which must inherit the block.
  TStopSignals stopSignals([&](int signal) {
    if (signal != SIGINT || std::exchange(interrupted, true)) {
      rows.Abandon();
      messages.Abandon();
    }
    dump.Stop();
  });
  gander.SetThreadSafe(options.ThreadSafe);
  gander.SetFilter(options.Filter);
  gander.SetOnCapture(
      [&dump](TCustomGander*, PETHERNET_HDR header, const char*) { dump.Take(header); });
  // E.g. the adapter went away: LastError says why.
  bool endedByItself = false;
  gander.SetOnCaptureEnd([&](TCustomGander*) {
    endedByItself = true;
    dump.Stop();
  });

  gander.Open();
  if (!gander.Active()) {
    Say(messages,
        "ganderdump: cannot capture on " + gander.AdapterName() + ": " + gander.LastError() + "\n");
    if (IsPermissionFailure(gander.LastErrorCode())) {
      Say(messages, "ganderdump: " + CapturePermissionHint() + "\n");
    }
    return DumpExitFailure;
  }
  if (*user) {
    const auto became = BecomeUser(**user);
    if (!became) {
      // Nothing more of this capture is wanted, not even the rows it holds.
      rows.Abandon();
      dump.Stop();
      gander.Close();
      Say(messages, "ganderdump: " + became.error() + "; capture stopped\n");
      return DumpExitFailure;
    }
  }
  // Frames sent from here on are captured: scripts and tests wait for it.
  Say(messages, "ganderdump: capturing on " + gander.AdapterName() + "\n");

  dump.WaitForStop();
  gander.Close();
  if (endedByItself) {
    Say(messages, "ganderdump: " +
                      (gander.LastError().empty() ? "capture ended" : gander.LastError()) + "\n");
  }

  if (options.Quiet) {
    rows.Append(std::to_string(dump.Frames()) + "\n");
  }
  rows.Flush();
  if (rows.Error() != 0) {
    Say(messages,
        std::string("ganderdump: cannot write the output: ") + std::strerror(rows.Error()) + "\n");
  }
  if (rows.DroppedLines() != 0) {
    Say(messages, "ganderdump: the output took nothing more: " +
                      std::to_string(rows.DroppedLines()) + " lines not written\n");
  }
  const TCaptureStatistics counts = gander.Statistics();
  char line[128];
  std::snprintf(line, sizeof line,
                "ganderdump: %" PRIu64 " frames, %" PRIu32 " received, %" PRIu32 " dropped\n",
                dump.Frames(), counts.Received, counts.Dropped);
  Say(messages, line);
  return endedByItself || rows.Error() != 0 || rows.DroppedLines() != 0 ? DumpExitFailure
                                                                        : DumpExitSuccess;
}

}  // namespace

int RunGanderDump(std::span<const std::string_view> args, FILE* out, FILE* err) {
  const auto options = ParseDumpOptions(args);
  if (!options) {
    return Usage(err, options.error());
  }
  if (options->Action == TDumpAction::Help) {
    std::fputs(DumpUsage, out);
    return DumpExitSuccess;
  }
  // Before any adapter is looked at, so a typing slip in the expression is
  // all that is said.
  if (const std::string problem = FilterCompileError(options->Filter); !problem.empty()) {
    std::fprintf(err, "ganderdump: Bad filter \"%s\": %s\n", options->Filter.c_str(),
                 problem.c_str());
    return DumpExitFailure;
  }
  try {
    if (options->Action == TDumpAction::ShowFilter) {
      std::fputs(FilterProgramListing(options->Filter).c_str(), out);
      return DumpExitSuccess;
    }
    TGander gander(nullptr);
    if (options->Action == TDumpAction::ListAdapters) {
      return ListAdapters(gander, out);
    }
    if (!SelectAdapter(gander, options->Adapter)) {
      return Usage(err, "no adapter \"" + options->Adapter + "\"; ganderdump -D lists them");
    }
    return Capture(gander, *options, out, err);
  } catch (const std::exception& error) {
    std::fprintf(err, "ganderdump: %s\n", error.what());
    return DumpExitFailure;
  }
}
