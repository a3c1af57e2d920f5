// examples/ethertype_count.cpp written against libpcap, for the line count
// that docs/library.md compares: the same program, the same behaviour (count
// by EtherType for some seconds, print "TYPE COUNT" lines).
#include <pcap/pcap.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ethertype_count_pcap ADAPTER SECONDS\n");
    return 2;
  }
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* capture = pcap_create(argv[1], error);
  if (capture == nullptr) {
    std::fprintf(stderr, "ethertype_count_pcap: %s\n", error);
    return 1;
  }
  pcap_set_promisc(capture, 1);
  pcap_set_timeout(capture, 100);
  if (pcap_activate(capture) < 0) {
    std::fprintf(stderr, "ethertype_count_pcap: %s\n", pcap_geterr(capture));
    pcap_close(capture);
    return 1;
  }
  std::fprintf(stderr, "capturing on %s\n", argv[1]);
  std::map<unsigned, unsigned long> counts;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  while (std::chrono::steady_clock::now() < end) {
    const int got = pcap_dispatch(
        capture, -1,
        [](u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
          if (header->caplen >= 14) {
            ++(*reinterpret_cast<std::map<unsigned, unsigned long>*>(
                user))[bytes[12] << 8 | bytes[13]];
          }
        },
        reinterpret_cast<u_char*>(&counts));
    if (got == PCAP_ERROR) {  // e.g. the adapter went away
      std::fprintf(stderr, "ethertype_count_pcap: %s\n", pcap_geterr(capture));
      break;
    }
  }
  for (const auto& [etherType, count] : counts) {
    std::printf("%04x %lu\n", etherType, count);
  }
  pcap_close(capture);
}
