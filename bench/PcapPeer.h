// libpcap as the benchmarks' peer reader (bench/pcap_reader.cpp,
// bench/latency_reader.cpp): opened as they compare it, promiscuous, a 4 MiB
// buffer, a 100 ms timeout, and stopped by SIGINT or SIGTERM.
#pragma once

#include <pcap/pcap.h>

#include <csignal>
#include <cstdio>

namespace gander {

namespace bench {

inline pcap_t*& StoppedPcap() {
  static pcap_t* pcap = nullptr;
  return pcap;
}

inline void BreakPcapLoop(int) {
  pcap_breakloop(StoppedPcap());
}

// Opens and activates name; nullptr, having said why as program, on failure.
// Once it is open, SIGINT and SIGTERM end its pcap_dispatch loop; stderr
// then says "capturing on NAME".
inline pcap_t* OpenPcapPeer(const char* program, const char* name, bool immediate) {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* pcap = pcap_create(name, error);
  if (pcap == nullptr) {
    std::fprintf(stderr, "%s: %s\n", program, error);
    return nullptr;
  }
  pcap_set_promisc(pcap, 1);
  pcap_set_timeout(pcap, 100);
  pcap_set_buffer_size(pcap, 4 * 1024 * 1024);
  pcap_set_immediate_mode(pcap, immediate ? 1 : 0);
  if (pcap_activate(pcap) < 0) {
    std::fprintf(stderr, "%s: %s\n", program, pcap_geterr(pcap));
    pcap_close(pcap);
    return nullptr;
  }
  StoppedPcap() = pcap;
  struct sigaction stop {};
  stop.sa_handler = BreakPcapLoop;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  std::fprintf(stderr, "capturing on %s\n", name);
  std::fflush(stderr);
  return pcap;
}

}  // namespace bench

}  // namespace gander
