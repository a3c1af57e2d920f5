// The classic BPF program a capture socket runs in the kernel: the check the
// hardware filter asks for, then the caller's own program.
#pragma once

#include <linux/filter.h>

#include <span>
#include <vector>

#include "base/FilterGuard.h"
#include "base/bpf.h"

namespace gander {

// The program to attach; empty when every frame is wanted (detach instead).
// directedOnly keeps only frames addressed to this host (PACKET_HOST):
// broadcast, multicast, frames for other hosts and our own outgoing frames
// are dropped before they take room in the ring.
std::vector<sock_filter> ComposeFilter(bool directedOnly, std::span<const bpf_insn> program);

// Longest caller program that still fits beside the hardware filter's check.
inline constexpr size_t MaximumProgramLength = BPF_MAXINSNS - FilterGuardLength;

}  // namespace gander
