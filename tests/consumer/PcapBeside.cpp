// Gander's installed headers after libpcap's in one file (main.cpp has them
// the other way round), as a program that uses both includes them.
#include <pcap/pcap.h>

#include <gander/Error.h>
#include <gander/capture/Pcap.h>
#include <gander/component/Gander.h>

#include <type_traits>

// A program libpcap compiled is what the driver's filter entry takes.
static_assert(std::is_same_v<decltype(&::PacketSetBpf), PacketBool (*)(ADAPTER*, bpf_program*)>);
static_assert(std::is_same_v<decltype(bpf_program::bf_insns), bpf_insn*>);
