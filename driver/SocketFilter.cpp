#include "driver/SocketFilter.h"

#include <linux/if_packet.h>

namespace {

constexpr uint32_t AcceptWholeFrame = 0xffffffff;

sock_filter Instruction(uint16_t code, uint8_t jt, uint8_t jf, uint32_t k) {
  return sock_filter{code, jt, jf, k};
}

}  // namespace

std::vector<sock_filter> ComposeFilter(bool directedOnly, std::span<const bpf_insn> program) {
  std::vector<sock_filter> filter;
  if (directedOnly) {
    // Load the packet type; not for this host: drop; else go on. The
    // caller's program then starts with A == PACKET_HOST == 0 and X == 0,
    // the same registers it would start with on its own.
    static_assert(PACKET_HOST == 0);
    filter.push_back(Instruction(BPF_LD | BPF_W | BPF_ABS, 0, 0, SKF_AD_OFF + SKF_AD_PKTTYPE));
    filter.push_back(Instruction(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, PACKET_HOST));
    filter.push_back(Instruction(BPF_RET | BPF_K, 0, 0, 0));
  }
  if (program.empty()) {
    if (directedOnly) {
      filter.push_back(Instruction(BPF_RET | BPF_K, 0, 0, AcceptWholeFrame));
    }
    return filter;
  }
  // Jumps are relative to the next instruction, so the program needs no
  // change behind the check.
  for (const bpf_insn& instruction : program) {
    filter.push_back(Instruction(instruction.code, instruction.jt, instruction.jf, instruction.k));
  }
  return filter;
}
