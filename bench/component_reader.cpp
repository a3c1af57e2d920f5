// component_reader: the capture component counting frames, for the capture
// benchmark (bench/capture_bench.sh).
//
// Usage: component_reader INTERFACE [--thread-safe]
// Raw mode (the default here) counts on the capture thread; --thread-safe
// hands every frame to the main thread, which serves the hand-offs and
// counts there. Capture runs until SIGINT or SIGTERM. Once it is capturing,
// stderr says "capturing on NAME"; at the end stdout gets
// "frames N received R dropped D cpu S", where R and D are the driver's
// counts and S the process's user + system CPU seconds.
#include <sys/resource.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "component/Gander.h"
#include "platform/MainThread.h"
#include "tools/StopSignals.h"

namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& value) { return value.tv_sec + value.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Counted by the handler; on one thread at a time (the capture thread in
// raw mode, the main thread in thread-safe mode) and read after Close.
struct TCounter {
  uint64_t FFrames = 0;
  std::atomic<bool> FStopped{false};

  void Stop() {
    FStopped.store(true);
    FStopped.notify_all();
    NotifyMainThread();
  }
};

int Capture(const std::string& interfaceName, bool threadSafe) {
  TCounter counter;
  // Before Open, so the capture thread inherits the signal block.
  TStopSignals stopSignals([&counter] { counter.Stop(); });
  TGander gander(nullptr);
  gander.SetAdapterName(interfaceName);
  if (gander.AdapterIndex() < 0) {
    std::fprintf(stderr, "component_reader: no adapter %s\n", interfaceName.c_str());
    return 1;
  }
  gander.SetThreadSafe(threadSafe);
  gander.SetOnCapture(
      [&counter](TCustomGander*, PETHERNET_HDR, const char*) { ++counter.FFrames; });
  gander.Open();
  if (!gander.Active()) {
    std::fprintf(stderr, "component_reader: cannot capture on %s: %s\n", interfaceName.c_str(),
                 gander.LastError().c_str());
    return 1;
  }
  std::fprintf(stderr, "component_reader: capturing on %s\n", interfaceName.c_str());
  std::fflush(stderr);
  if (threadSafe) {
    ServeHandOffsUntil(counter.FStopped);
  } else {
    counter.FStopped.wait(false);
  }
  gander.Close();
  const bpf_stat counts = gander.Statistics();
  std::printf("frames %" PRIu64 " received %" PRIu32 " dropped %" PRIu32 " cpu %.3f\n",
              counter.FFrames, counts.bs_recv, counts.bs_drop, CpuSeconds());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool threadSafe = argc == 3 && std::string_view(argv[2]) == "--thread-safe";
  if (argc < 2 || argc > 3 || (argc == 3 && !threadSafe)) {
    std::fputs("usage: component_reader INTERFACE [--thread-safe]\n", stderr);
    return 2;
  }
  try {
    return Capture(argv[1], threadSafe);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "component_reader: %s\n", error.what());
    return 1;
  }
}
