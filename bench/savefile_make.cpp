// savefile_make: a pcap file of FRAMES Ethernet frames of SIZE bytes each,
// for bench/read_bench.sh. Written through libpcap's savefile writer, as
// ganderdump -w writes; each frame has its own addresses, EtherType and
// microsecond, so the rows differ.
//
// Usage: savefile_make FILE FRAMES SIZE
#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: savefile_make FILE FRAMES SIZE\n");
    return 2;
  }
  const long frames = std::atol(argv[2]);
  const long size = std::atol(argv[3]);
  if (frames < 1 || size < 14 || size > 262144) {
    std::fprintf(stderr, "savefile_make: FRAMES from 1, SIZE from 14 to 262144\n");
    return 2;
  }
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 262144);
  pcap_dumper_t* dumper = pcap_dump_open(dead, argv[1]);
  if (dumper == nullptr) {
    std::fprintf(stderr, "savefile_make: %s\n", pcap_geterr(dead));
    return 1;
  }
  std::vector<u_char> frame(static_cast<size_t>(size), 0x5A);
  const u_char types[][2] = {{0x08, 0x00}, {0x08, 0x06}, {0x86, 0xDD}, {0x88, 0xB5}};
  for (long i = 0; i < frames; ++i) {
    for (int b = 0; b < 4; ++b) {
      frame[2 + b] = static_cast<u_char>(i >> (8 * b));
      frame[8 + b] = static_cast<u_char>((i * 7) >> (8 * b));
    }
    frame[12] = types[i % 4][0];
    frame[13] = types[i % 4][1];
    pcap_pkthdr header{};
    header.ts.tv_sec = 1700000000 + i / 1000000;
    header.ts.tv_usec = i % 1000000;
    header.caplen = header.len = static_cast<bpf_u_int32>(size);
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
  }
  if (pcap_dump_flush(dumper) != 0) {
    std::perror("savefile_make");
    return 1;
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  return 0;
}
