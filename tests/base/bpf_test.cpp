// base/bpf.h and libpcap's headers in one translation unit, in both orders
// (this file: Gander's first; bpfPcapFirst.cpp: libpcap's first), as a
// program that uses Gander beside libpcap includes them. The BPF types are
// then libpcap's own, so a program libpcap compiled is the driver's type.
#include "capture/Pcap.h"
#include "component/Gander.h"
#include "driver/Packet.h"
#include "gander/Error.h"

#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <type_traits>

namespace gander {

// Defined in bpfPcapFirst.cpp, which includes libpcap's headers before Gander's.
uint32_t AcceptedByPcapFirst(const bpf_program& program, const uint8_t* frame, uint32_t length);

namespace {

// An ARP request and an IPv4 frame head, enough for the "arp" program.
constexpr std::array<uint8_t, 14> ArpFrame{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02,
                                           0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06};
constexpr std::array<uint8_t, 14> IpFrame{0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02,
                                          0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};

static_assert(std::is_same_v<decltype(&::PacketSetBpf), PacketBool (*)(ADAPTER*, bpf_program*)>);

TEST(bpf, ProgramCompiledByLibpcapIsTheDriversType) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  ASSERT_NE(dead, nullptr);
  bpf_program program{};
  ASSERT_EQ(pcap_compile(dead, &program, "arp", 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(dead);
  // The driver's own entry table takes the very object libpcap filled.
  TPacketEntries entries{};
  entries.PacketSetBpf = [](ADAPTER*, bpf_program* installed) -> PacketBool {
    return installed->bf_len > 0 && installed->bf_insns != nullptr;
  };
  EXPECT_TRUE(entries.PacketSetBpf(nullptr, &program));
  for (const bool pcapFirst : {false, true}) {
    SCOPED_TRACE(pcapFirst ? "libpcap's headers first" : "Gander's headers first");
    const auto accepted = [&](const auto& frame) {
      return pcapFirst ? AcceptedByPcapFirst(program, frame.data(), frame.size())
                       : bpf_filter(program.bf_insns, frame.data(), frame.size(), frame.size());
    };
    EXPECT_NE(accepted(ArpFrame), 0u);
    EXPECT_EQ(accepted(IpFrame), 0u);
  }
  pcap_freecode(&program);
  pcap_close(dead);
}

}  // namespace

}  // namespace gander
