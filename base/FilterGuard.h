// The check put in front of a classic BPF program the kernel runs on a
// socket: a frame whose ancillary field (SKF_AD_PKTTYPE,
// SKF_AD_VLAN_TAG_PRESENT, ...) reads 0 goes on to the program with A and X
// both 0, the registers it would start with on its own; any other gets
// verdict at once (0 drops it, a length keeps that many bytes). Jumps are
// relative to the next instruction, so the program behind it needs no
// change.
//
// TInstruction is any instruction type with the kernel's layout and member
// order (sock_filter, bpf_insn, TFilterInstruction). Any thread.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gander {

inline constexpr size_t FilterGuardLength = 3;

template <typename TInstruction>
void AppendFilterGuard(std::vector<TInstruction>& program, int ancillaryField, uint32_t verdict) {
  program.push_back(
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_AD_OFF + ancillaryField)});
  program.push_back({BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 0});
  program.push_back({BPF_RET | BPF_K, 0, 0, verdict});
}

}  // namespace gander
