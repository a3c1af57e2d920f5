// library_reader: gander::TCapture counting frames, for the capture
// benchmark (bench/capture_bench.sh).
//
// Usage: library_reader INTERFACE --callback|--queued [--finish] [--rings N [--by-cpu]]
// --callback counts in the callback on the capture thread; --queued counts
// in Dispatch on the main thread, which waits on the capture's descriptor.
// Capture runs until SIGINT or SIGTERM, then stops (Stop), or with --finish
// delivers every frame received so far first (Finish). --rings N spreads
// the capture over N rings (TCaptureOptions::Rings), by flow or with
// --by-cpu by CPU; the callback then counts on N threads. Once it is
// capturing, stderr says "capturing on NAME"; at the end stdout gets
// "frames N received R dropped D cpu S discarded X delivered Y", the
// library's own counts beside the frames the handler saw.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bench/CpuSeconds.h"
#include "gander/Capture.h"
#include "tools/StopSignals.h"

using namespace gander;

namespace {

void Report(const gander::TCapture& capture, uint64_t frames) {
  const gander::TStatistics counts = capture.Statistics();
  std::printf("frames %" PRIu64 " received %" PRIu64 " dropped %" PRIu64
              " cpu %.3f discarded %" PRIu64 " delivered %" PRIu64 "\n",
              frames, counts.Received, counts.Dropped, CpuSeconds(), counts.Discarded,
              counts.Delivered);
}

struct TReaderOptions {
  bool Queued = false;
  bool Finish = false;
  gander::TCaptureOptions Capture;
};

int Capture(const char* name, const TReaderOptions& options) {
  const bool queued = options.Queued;
  const bool finish = options.Finish;
  std::atomic<bool> stopped{false};
  // Before the capture, so its thread inherits the signal block.
  TStopSignals stopSignals([&stopped](int) {
    stopped.store(true);
    stopped.notify_all();
  });
  std::atomic<uint64_t> frames{0};
  // One counting thread needs no locked add; the rings' threads do.
  const bool shared = !queued && options.Capture.Rings > 1;
  const auto count = [&frames, shared](const gander::TFrame&) {
    if (shared) {
      frames.fetch_add(1, std::memory_order_relaxed);
    } else {
      frames.store(frames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
  };
  gander::TCapture capture = queued ? gander::TCapture(name, options.Capture)
                                    : gander::TCapture(name, count, options.Capture);
  std::fprintf(stderr, "capturing on %s\n", name);
  std::fflush(stderr);
  if (queued) {
    while (!stopped.load()) {
      if (capture.Wait(std::chrono::milliseconds(100))) {
        capture.Dispatch(count);
      }
    }
  } else {
    stopped.wait(false);
  }
  if (finish) {
    capture.Finish();
    while (!capture.Ended()) {
      if (capture.Wait(std::chrono::milliseconds(100)) && queued) {
        capture.Dispatch(count);
      }
    }
  }
  capture.Stop();
  Report(capture, frames.load());
  return 0;
}

}  // namespace

// The options after the interface; false for anything else.
bool ParseReaderOptions(int argc, char** argv, TReaderOptions& options) {
  if (argc < 3) {
    return false;
  }
  options.Queued = std::string_view(argv[2]) == "--queued";
  if (!options.Queued && std::string_view(argv[2]) != "--callback") {
    return false;
  }
  for (int i = 3; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--finish") {
      options.Finish = true;
    } else if (option == "--by-cpu") {
      options.Capture.Spread = gander::TRingSpread::ByCpu;
    } else if (option == "--rings" && i + 1 < argc) {
      options.Capture.Rings = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      return false;
    }
  }
  return true;
}

int main(int argc, char** argv) {
  TReaderOptions options;
  if (!ParseReaderOptions(argc, argv, options)) {
    std::fputs(
        "usage: library_reader INTERFACE --callback|--queued [--finish] [--rings N [--by-cpu]]\n",
        stderr);
    return 2;
  }
  try {
    return Capture(argv[1], options);
  } catch (const gander::TError& error) {
    std::fprintf(stderr, "library_reader: %s\n", error.what());
    return 1;
  }
}
