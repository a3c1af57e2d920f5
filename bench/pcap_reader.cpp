// pcap_reader: libpcap counting frames in its callback, the peer of
// library_reader --callback in the capture benchmark (bench/capture_bench.sh).
//
// Usage: pcap_reader INTERFACE [--immediate]
// pcap_dispatch with a 4 MiB buffer (about the size of Gander's ring), promiscuous,
// a 100 ms timeout; --immediate sets libpcap's immediate mode. Capture runs
// until SIGINT or SIGTERM. Once it is capturing, stderr says "capturing on
// NAME"; at the end stdout gets "frames N received R dropped D cpu S", as
// library_reader prints it.
#include <pcap/pcap.h>

#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "bench/CpuSeconds.h"

namespace {

pcap_t* Capture = nullptr;

void StopOnSignal(int) {
  pcap_breakloop(Capture);
}

void Count(u_char* user, const pcap_pkthdr*, const u_char*) {
  auto& frames = *reinterpret_cast<uint64_t*>(user);
  ++frames;
}

}  // namespace

int main(int argc, char** argv) {
  const bool immediate = argc == 3 && std::string_view(argv[2]) == "--immediate";
  if (argc < 2 || argc > 3 || (argc == 3 && !immediate)) {
    std::fputs("usage: pcap_reader INTERFACE [--immediate]\n", stderr);
    return 2;
  }
  char error[PCAP_ERRBUF_SIZE];
  Capture = pcap_create(argv[1], error);
  if (Capture == nullptr) {
    std::fprintf(stderr, "pcap_reader: %s\n", error);
    return 1;
  }
  pcap_set_promisc(Capture, 1);
  pcap_set_timeout(Capture, 100);
  pcap_set_buffer_size(Capture, 4 * 1024 * 1024);
  pcap_set_immediate_mode(Capture, immediate ? 1 : 0);
  if (pcap_activate(Capture) < 0) {
    std::fprintf(stderr, "pcap_reader: %s\n", pcap_geterr(Capture));
    return 1;
  }
  struct sigaction stop {};
  stop.sa_handler = StopOnSignal;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  std::fprintf(stderr, "capturing on %s\n", argv[1]);
  std::fflush(stderr);
  uint64_t frames = 0;
  while (pcap_dispatch(Capture, -1, &Count, reinterpret_cast<u_char*>(&frames)) >= 0) {
  }
  pcap_stat counts{};
  pcap_stats(Capture, &counts);
  std::printf("frames %" PRIu64 " received %u dropped %u cpu %.3f\n", frames, counts.ps_recv,
              counts.ps_drop, CpuSeconds());
  pcap_close(Capture);
  return 0;
}
