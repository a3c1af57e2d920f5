// close_latency: how long Close takes while frames arrive at full rate.
//
// Usage: close_latency INTERFACE RUNS [--thread-safe]
// Each run opens the component, lets it capture for CaptureTime (in
// thread-safe mode the main thread serves the hand-offs meanwhile, as an
// event loop would), then times Close. Output (stdout):
// "runs N median_ms M worst_ms W frames F", F the frames handled in all.
// Start the traffic first (bench/close_bench.sh does).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "component/Gander.h"
#include "platform/MainThread.h"

namespace {

using TClock = std::chrono::steady_clock;
using TMilliseconds = std::chrono::duration<double, std::milli>;

constexpr auto CaptureTime = std::chrono::milliseconds(100);

// One capture; returns how long its Close took, or a negative value when
// the capture did not start.
double TimedClose(TGander& gander, bool threadSafe) {
  gander.Open();
  if (!gander.Active()) {
    std::fprintf(stderr, "close_latency: cannot capture: %s\n", gander.LastError().c_str());
    return -1;
  }
  const auto stopAt = TClock::now() + CaptureTime;
  while (TClock::now() < stopAt) {
    if (threadSafe) {
      CheckSynchronize(1);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const auto start = TClock::now();
  gander.Close();
  return TMilliseconds(TClock::now() - start).count();
}

int Measure(const std::string& interfaceName, int runs, bool threadSafe) {
  TGander gander(nullptr);
  gander.SetAdapterName(interfaceName);
  if (gander.AdapterIndex() < 0) {
    std::fprintf(stderr, "close_latency: no adapter %s\n", interfaceName.c_str());
    return 1;
  }
  std::atomic<uint64_t> frames{0};
  gander.SetThreadSafe(threadSafe);
  gander.SetOnCapture([&frames](TCustomGander*, PETHERNET_HDR, const char*) {
    frames.fetch_add(1, std::memory_order_relaxed);
  });
  std::vector<double> latencies;
  for (int i = 0; i < runs; ++i) {
    const double latency = TimedClose(gander, threadSafe);
    if (latency < 0) {
      return 1;
    }
    latencies.push_back(latency);
  }
  std::sort(latencies.begin(), latencies.end());
  const double median =
      runs % 2 ? latencies[runs / 2] : (latencies[runs / 2 - 1] + latencies[runs / 2]) / 2;
  std::printf("runs %d median_ms %.2f worst_ms %.2f frames %llu\n", runs, median, latencies.back(),
              static_cast<unsigned long long>(frames.load()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool threadSafe = argc == 4 && std::string_view(argv[3]) == "--thread-safe";
  const int runs = argc >= 3 ? std::atoi(argv[2]) : 0;
  if (argc < 3 || argc > 4 || (argc == 4 && !threadSafe) || runs <= 0) {
    std::fputs("usage: close_latency INTERFACE RUNS [--thread-safe]\n", stderr);
    return 2;
  }
  try {
    return Measure(argv[1], runs, threadSafe);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "close_latency: %s\n", error.what());
    return 1;
  }
}
