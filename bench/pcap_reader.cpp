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
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "bench/CpuSeconds.h"
#include "bench/PcapPeer.h"

using namespace gander;

namespace {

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
  pcap_t* capture = bench::OpenPcapPeer("pcap_reader", argv[1], immediate);
  if (capture == nullptr) {
    return 1;
  }
  uint64_t frames = 0;
  while (pcap_dispatch(capture, -1, &Count, reinterpret_cast<u_char*>(&frames)) >= 0) {
  }
  pcap_stat counts{};
  pcap_stats(capture, &counts);
  std::printf("frames %" PRIu64 " received %u dropped %u cpu %.3f\n", frames, counts.ps_recv,
              counts.ps_drop, CpuSeconds());
  pcap_close(capture);
  return 0;
}
