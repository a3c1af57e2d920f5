// latency_reader: how long frames take from their arrival to a handler,
// for the latency benchmark (bench/latency_bench.sh).
//
// Usage: latency_reader INTERFACE gander|pcap [--immediate]
// gander: gander::TCapture's callback form (--immediate sets
// TCaptureOptions::Immediate). pcap: libpcap's pcap_dispatch with a 4 MiB
// buffer and a 100 ms timeout (--immediate: its immediate mode). For each
// frame the handler takes the time (CLOCK_REALTIME) less the frame's own
// timestamp, the kernel's. Capture runs until SIGINT or SIGTERM; stderr
// says "capturing on NAME" once it does; at the end stdout gets
// "frames N mean_us M p50_us A p99_us B max_us X".
#include <pcap/pcap.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>
#include <vector>

#include "bench/PcapPeer.h"
#include "gander/Capture.h"
#include "tools/StopSignals.h"

using namespace gander;

namespace {

int64_t NowNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Up to a few million waits, in nanoseconds; filled on one thread.
std::vector<int64_t> Waits;

void Report() {
  std::vector<int64_t> waits = Waits;
  std::sort(waits.begin(), waits.end());
  double sum = 0;
  for (int64_t wait : waits) {
    sum += static_cast<double>(wait);
  }
  const auto at = [&waits](double share) {
    return waits.empty()
               ? 0.0
               : static_cast<double>(
                     waits[static_cast<size_t>(share * static_cast<double>(waits.size() - 1))]) /
                     1000;
  };
  std::printf("frames %zu mean_us %.1f p50_us %.1f p99_us %.1f max_us %.1f\n", waits.size(),
              waits.empty() ? 0.0 : sum / static_cast<double>(waits.size()) / 1000, at(0.5),
              at(0.99), waits.empty() ? 0.0 : static_cast<double>(waits.back()) / 1000);
}

int WithGander(const char* name, bool immediate) {
  std::atomic<bool> stopped{false};
  TStopSignals stopSignals([&stopped](int) {
    stopped.store(true);
    stopped.notify_all();
  });
  gander::TCaptureOptions options;
  options.Immediate = immediate;
  const auto record = [](const gander::TFrame& frame) {
    const auto since = frame.Time.time_since_epoch();
    Waits.push_back(NowNanoseconds() -
                    std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  };
  gander::TCapture capture(name, record, options);
  std::fprintf(stderr, "capturing on %s\n", name);
  std::fflush(stderr);
  stopped.wait(false);
  capture.Stop();
  Report();
  return 0;
}

void PcapRecord(u_char*, const pcap_pkthdr* header, const u_char*) {
  Waits.push_back(NowNanoseconds() -
                  (int64_t{header->ts.tv_sec} * 1000000000 + int64_t{header->ts.tv_usec} * 1000));
}

int WithPcap(const char* name, bool immediate) {
  pcap_t* pcap = bench::OpenPcapPeer("latency_reader", name, immediate);
  if (pcap == nullptr) {
    return 1;
  }
  while (pcap_dispatch(pcap, -1, &PcapRecord, nullptr) >= 0) {
  }
  pcap_close(pcap);
  Report();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool immediate = argc == 4 && std::string_view(argv[3]) == "--immediate";
  if (argc < 3 || argc > 4 || (argc == 4 && !immediate)) {
    std::fputs("usage: latency_reader INTERFACE gander|pcap [--immediate]\n", stderr);
    return 2;
  }
  Waits.reserve(4'000'000);
  const std::string_view library = argv[2];
  try {
    if (library == "gander") {
      return WithGander(argv[1], immediate);
    }
    if (library == "pcap") {
      return WithPcap(argv[1], immediate);
    }
  } catch (const gander::TError& error) {
    std::fprintf(stderr, "latency_reader: %s\n", error.what());
    return 1;
  }
  std::fputs("usage: latency_reader INTERFACE gander|pcap [--immediate]\n", stderr);
  return 2;
}
