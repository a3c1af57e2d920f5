// The other order of bpf_test.cpp: libpcap's headers before Gander's.
#include <pcap/pcap.h>

#include "capture/Pcap.h"
#include "component/Gander.h"
#include "gander/Error.h"

namespace gander {

uint32_t AcceptedByPcapFirst(const bpf_program& program, const uint8_t* frame, uint32_t length) {
  static_assert(BPF_HDR_LEN == 18);
  return bpf_filter(program.bf_insns, frame, length, length);
}

}  // namespace gander
