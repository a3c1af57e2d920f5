#include "tools/GanderDump.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include "component/Gander.h"
#include "platform/MainThread.h"
#include "tools/DumpOptions.h"
#include "tools/DumpRow.h"
#include "tools/StopSignals.h"

namespace {

// What the handler does with each frame, and the stop request that either
// the last counted frame or a signal makes.
class TFrameDump {
 public:
  TFrameDump(FILE* out, const TDumpOptions& options)
      : FOut(out), FQuiet(options.Quiet), FCount(options.Count) {}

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
      // The only thread writing to out while capture runs.
      if (fwrite_unlocked(row.data(), row.size(), 1, FOut) != 1) {
        FWriteError = errno != 0 ? errno : EIO;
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

  // Main thread. With threadSafe it serves the hand-offs, which run Take.
  void WaitForStop(bool threadSafe) {
    if (threadSafe) {
      ServeHandOffsUntil(FStopped);
    } else {
      FStopped.wait(false);
    }
  }

  // Read once capture has ended.
  uint64_t Frames() const { return FFrames; }
  int WriteError() const { return FWriteError; }

 private:
  FILE* FOut;
  bool FQuiet;
  uint64_t FCount;  // 0: no limit
  uint64_t FFrames = 0;
  int FWriteError = 0;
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
    std::fprintf(out, "%d %s\n", i, gander.Adapters().Strings(i).c_str());
  }
  return DumpExitSuccess;
}

int Capture(TGander& gander, const TDumpOptions& options, FILE* out, FILE* err) {
  TFrameDump dump(out, options);
  // Before Open starts the capture thread, which must inherit the block.
  TStopSignals stopSignals([&dump] { dump.Stop(); });
  gander.SetThreadSafe(options.ThreadSafe);
  gander.SetOnCapture(
      [&dump](TCustomGander*, PETHERNET_HDR header, const char*) { dump.Take(header); });

  gander.Open();
  if (!gander.Active()) {
    std::fprintf(err, "ganderdump: cannot capture on %s: %s\n", gander.AdapterName().c_str(),
                 gander.LastError().c_str());
    if (IsPermissionFailure(gander.LastError())) {
      std::fprintf(err, "ganderdump: %s\n", CapturePermissionHint().c_str());
    }
    return DumpExitFailure;
  }
  // Frames sent from here on are captured: scripts and tests wait for it.
  std::fprintf(err, "ganderdump: capturing on %s\n", gander.AdapterName().c_str());
  std::fflush(err);

  dump.WaitForStop(options.ThreadSafe);
  gander.Close();

  if (options.Quiet) {
    std::fprintf(out, "%" PRIu64 "\n", dump.Frames());
  }
  int writeError = dump.WriteError();
  if (std::fflush(out) != 0 && writeError == 0) {
    writeError = errno != 0 ? errno : EIO;
  }
  if (writeError != 0) {
    std::fprintf(err, "ganderdump: cannot write the output: %s\n", std::strerror(writeError));
  }
  const bpf_stat counts = gander.Statistics();
  std::fprintf(err, "ganderdump: %" PRIu64 " frames, %" PRIu32 " received, %" PRIu32 " dropped\n",
               dump.Frames(), counts.bs_recv, counts.bs_drop);
  return writeError != 0 ? DumpExitFailure : DumpExitSuccess;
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
  try {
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
