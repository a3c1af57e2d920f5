// Which frames an adapter's socket takes: the hardware filter (promiscuous
// or directed only) and the caller's BPF program, kept together because the
// kernel runs them as one program (driver/SocketFilter.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bpf.h"

class TAdapterFilter {
 public:
  // On the adapter's socket, bound to the interface with that index; takes
  // every frame, not promiscuous, until told otherwise.
  TAdapterFilter(int socket, int index) : FSocket(socket), FIndex(index) {}

  // The driver's hardware filter bits (driver/Packet.h); EINVAL for any
  // other value. A failure leaves the filter as it was.
  int SetHwFilter(uint32_t filter);
  // 1 to MaximumProgramLength instructions, else EINVAL; the kernel's
  // verdict on a malformed program comes back as its errno.
  int SetProgram(std::span<const bpf_insn> program);

 private:
  int Attach(bool directedOnly, std::span<const bpf_insn> program);
  int SetPromiscuous(bool promiscuous);

  int FSocket;
  int FIndex;
  bool FPromiscuous = false;
  bool FDirectedOnly = false;
  std::vector<bpf_insn> FProgram;
};
