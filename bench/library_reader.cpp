// library_reader: gander::TCapture counting frames, for the capture
// benchmark (bench/capture_bench.sh).
//
// Usage: library_reader INTERFACE --callback|--queued [--finish]
// --callback counts in the callback on the capture thread; --queued counts
// in Dispatch on the main thread, which waits on the capture's descriptor.
// Capture runs until SIGINT or SIGTERM, then stops (Stop), or with --finish
// delivers every frame received so far first (Finish). Once it is
// capturing, stderr says "capturing on NAME"; at the end stdout gets
// "frames N received R dropped D cpu S discarded X delivered Y", the
// library's own counts beside the frames the handler saw.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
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

int Capture(const char* name, bool queued, bool finish) {
  std::atomic<bool> stopped{false};
  // Before the capture, so its thread inherits the signal block.
  TStopSignals stopSignals([&stopped](int) {
    stopped.store(true);
    stopped.notify_all();
  });
  std::atomic<uint64_t> frames{0};
  const auto count = [&frames](const gander::TFrame&) {
    frames.store(frames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  };
  gander::TCapture capture = queued ? gander::TCapture(name) : gander::TCapture(name, count);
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

int main(int argc, char** argv) {
  const bool queued = argc >= 3 && std::string_view(argv[2]) == "--queued";
  const bool finish = argc == 4 && std::string_view(argv[3]) == "--finish";
  if (argc < 3 || argc > 4 || (!queued && std::string_view(argv[2]) != "--callback") ||
      (argc == 4 && !finish)) {
    std::fputs("usage: library_reader INTERFACE --callback|--queued [--finish]\n", stderr);
    return 2;
  }
  try {
    return Capture(argv[1], queued, finish);
  } catch (const gander::TError& error) {
    std::fprintf(stderr, "library_reader: %s\n", error.what());
    return 1;
  }
}
