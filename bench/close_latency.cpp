// close_latency: how long stopping a capture takes while frames arrive at
// full rate, and whether every frame is accounted for.
//
// Usage: close_latency INTERFACE RUNS [MODE]
// MODE: raw (the default), thread-safe, or the library's forms
// library-callback, library-queued, library-callback-finish,
// library-queued-finish. Each run opens a capture, lets it capture for
// CaptureTime (in thread-safe mode the main thread serves the hand-offs
// meanwhile, as an event loop would; in the queued form it dispatches),
// then times Close (the library: Stop, or Finish and then delivering until
// the end). Output (stdout): "runs N median_ms M worst_ms W frames F
// received R dropped D delivered Y discarded X accounted K", F the frames
// handled in all, R D Y X the capture's own counts summed over the runs, K
// the runs whose counts satisfy Y + X == R - D and Y == the frames handled.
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
#include "gander/Capture.h"
#include "platform/MainThread.h"

using namespace gander;

namespace {

using TClock = std::chrono::steady_clock;
using TMilliseconds = std::chrono::duration<double, std::milli>;

constexpr auto CaptureTime = std::chrono::milliseconds(100);

// The counts of all runs, and how many runs accounted for every frame.
struct TTotals {
  uint64_t Received = 0;
  uint64_t Dropped = 0;
  uint64_t Delivered = 0;
  uint64_t Discarded = 0;
  int Accounted = 0;

  void Add(uint64_t received, uint64_t dropped, uint64_t delivered, uint64_t discarded,
           uint64_t handled) {
    Received += received;
    Dropped += dropped;
    Delivered += delivered;
    Discarded += discarded;
    Accounted += delivered + discarded == received - dropped && delivered == handled;
  }
};

enum class TMode { Raw, ThreadSafe, LibraryCallback, LibraryQueued };

// One capture of the component; returns how long its Close took, or a
// negative value when the capture did not start.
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

// One capture of the library, stopped or finished.
double TimedStop(const std::string& interfaceName, bool queued, bool finish,
                 std::atomic<uint64_t>& frames, TTotals& totals) {
  const uint64_t before = frames.load();
  const auto count = [&frames](const gander::TFrame&) {
    frames.fetch_add(1, std::memory_order_relaxed);
  };
  gander::TCapture capture =
      queued ? gander::TCapture(interfaceName) : gander::TCapture(interfaceName, count);
  const auto deliver = [&](TClock::time_point until) {
    while (TClock::now() < until && !capture.Ended()) {
      if (queued && capture.Wait(until)) {
        capture.Dispatch(count);
      } else if (!queued) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  };
  deliver(TClock::now() + CaptureTime);
  const auto start = TClock::now();
  if (finish) {
    capture.Finish();
    deliver(TClock::time_point::max());
  }
  capture.Stop();
  const double latency = TMilliseconds(TClock::now() - start).count();
  const gander::TStatistics counts = capture.Statistics();
  totals.Add(counts.Received, counts.Dropped, counts.Delivered, counts.Discarded,
             frames.load() - before);
  return latency;
}

int Measure(const std::string& interfaceName, int runs, TMode mode, bool finish) {
  TGander gander(nullptr);
  gander.SetAdapterName(interfaceName);
  if (gander.AdapterIndex() < 0) {
    std::fprintf(stderr, "close_latency: no adapter %s\n", interfaceName.c_str());
    return 1;
  }
  std::atomic<uint64_t> frames{0};
  const bool threadSafe = mode == TMode::ThreadSafe;
  gander.SetThreadSafe(threadSafe);
  gander.SetOnCapture([&frames](TCustomGander*, PETHERNET_HDR, const char*) {
    frames.fetch_add(1, std::memory_order_relaxed);
  });
  std::vector<double> latencies;
  TTotals totals;
  for (int i = 0; i < runs; ++i) {
    double latency;
    if (mode == TMode::Raw || mode == TMode::ThreadSafe) {
      const uint64_t before = frames.load();
      latency = TimedClose(gander, threadSafe);
      const TCaptureStatistics counts = gander.Statistics();
      totals.Add(counts.Received, counts.Dropped, counts.Delivered, counts.Discarded,
                 frames.load() - before);
    } else {
      latency = TimedStop(interfaceName, mode == TMode::LibraryQueued, finish, frames, totals);
    }
    if (latency < 0) {
      return 1;
    }
    latencies.push_back(latency);
  }
  std::sort(latencies.begin(), latencies.end());
  const double median =
      runs % 2 ? latencies[runs / 2] : (latencies[runs / 2 - 1] + latencies[runs / 2]) / 2;
  std::printf(
      "runs %d median_ms %.2f worst_ms %.2f frames %llu received %llu dropped %llu delivered "
      "%llu discarded %llu accounted %d\n",
      runs, median, latencies.back(), static_cast<unsigned long long>(frames.load()),
      static_cast<unsigned long long>(totals.Received),
      static_cast<unsigned long long>(totals.Dropped),
      static_cast<unsigned long long>(totals.Delivered),
      static_cast<unsigned long long>(totals.Discarded), totals.Accounted);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc >= 3 ? std::atoi(argv[2]) : 0;
  const std::string_view mode = argc == 4 ? argv[3] : "raw";
  const struct {
    std::string_view Name;
    TMode Mode;
    bool Finish;
  } modes[] = {{"raw", TMode::Raw, false},
               {"thread-safe", TMode::ThreadSafe, false},
               {"--thread-safe", TMode::ThreadSafe, false},
               {"library-callback", TMode::LibraryCallback, false},
               {"library-queued", TMode::LibraryQueued, false},
               {"library-callback-finish", TMode::LibraryCallback, true},
               {"library-queued-finish", TMode::LibraryQueued, true}};
  const auto chosen = std::find_if(std::begin(modes), std::end(modes),
                                   [&](const auto& m) { return m.Name == mode; });
  if (argc < 3 || argc > 4 || chosen == std::end(modes) || runs <= 0) {
    std::fputs(
        "usage: close_latency INTERFACE RUNS [raw|thread-safe|library-callback|"
        "library-queued|library-callback-finish|library-queued-finish]\n",
        stderr);
    return 2;
  }
  try {
    return Measure(argv[1], runs, chosen->Mode, chosen->Finish);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "close_latency: %s\n", error.what());
    return 1;
  }
}
