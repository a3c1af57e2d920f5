#include "driver/SocketFilter.h"

#include <linux/if_packet.h>

namespace gander {

namespace {

constexpr uint32_t AcceptWholeFrame = 0xffffffff;

sock_filter Instruction(uint16_t code, uint8_t jt, uint8_t jf, uint32_t k) {
  return sock_filter{code, jt, jf, k};
}

}  // namespace

std::vector<sock_filter> ComposeFilter(bool directedOnly, std::span<const bpf_insn> program) {
  std::vector<sock_filter> filter;
  if (directedOnly) {
    // Only frames for this host, packet type PACKET_HOST (0), go on to the
    // program; the others are dropped.
    static_assert(PACKET_HOST == 0);
    AppendFilterGuard(filter, SKF_AD_PKTTYPE, 0);
  }
  if (program.empty()) {
    if (directedOnly) {
      filter.push_back(Instruction(BPF_RET | BPF_K, 0, 0, AcceptWholeFrame));
    }
    return filter;
  }
  for (const bpf_insn& instruction : program) {
    filter.push_back(Instruction(instruction.code, instruction.jt, instruction.jf, instruction.k));
  }
  return filter;
}

}  // namespace gander
