#include "capture/FilterProgram.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "base/Ethernet.h"
#include "base/FilterGuard.h"

namespace gander {

namespace {

static_assert(sizeof(TFilterInstruction) == sizeof(bpf_insn));
static_assert(offsetof(TFilterInstruction, Code) == offsetof(bpf_insn, code));
static_assert(offsetof(TFilterInstruction, Jt) == offsetof(bpf_insn, jt));
static_assert(offsetof(TFilterInstruction, Jf) == offsetof(bpf_insn, jf));
static_assert(offsetof(TFilterInstruction, K) == offsetof(bpf_insn, k));

struct TDeadHandleClose {
  void operator()(pcap_t* handle) const { pcap_close(handle); }
};

const bpf_insn* AsLibraryInstructions(const TFilterProgram& program) {
  return reinterpret_cast<const bpf_insn*>(program.data());
}

// The kernel takes tags of either kind out of a received frame: the frames
// it let through unjudged show one of them after the addresses.
bool ShowsVlanTag(const uint8_t* frame, size_t captured) {
  if (captured < EthernetHeaderLength) {
    return false;
  }
  const uint16_t type =
      static_cast<uint16_t>(frame[EthernetTypeOffset] << 8 | frame[EthernetTypeOffset + 1]);
  return type == VlanTpid || type == ServiceVlanTpid;
}

// Frames of the other direction are dropped; the rest go on with A and X
// both 0, as the program behind would start on its own. PACKET_OUTGOING is
// what the kernel gives the frames the adapter sent, every other packet
// type is a frame it received.
void AppendDirectionGuard(TFilterProgram& program, TSelectedDirection direction) {
  if (direction == TSelectedDirection::Both) {
    return;
  }
  const bool wantOutgoing = direction == TSelectedDirection::Out;
  program.push_back(
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)});
  // Outgoing: on to the program (skipping the drop) when wanted, else drop.
  program.push_back({BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint8_t>(wantOutgoing ? 1 : 0),
                     static_cast<uint8_t>(wantOutgoing ? 0 : 1), PACKET_OUTGOING});
  program.push_back({BPF_RET | BPF_K, 0, 0, 0});
  program.push_back({BPF_LD | BPF_W | BPF_IMM, 0, 0, 0});
}

}  // namespace

bool KernelSelectsDirection() {
  return true;
}

uint32_t AdapterNetmask(const std::string& adapter) {
  bpf_u_int32 network = 0;
  bpf_u_int32 netmask = 0;
  char error[PCAP_ERRBUF_SIZE];
  // A name the kernel would see cut short could name another interface.
  if (adapter.empty() || adapter.size() >= IFNAMSIZ || adapter.find('\0') != std::string::npos ||
      pcap_lookupnet(adapter.c_str(), &network, &netmask, error) != 0) {
    return 0;
  }
  // pcap_lookupnet gives the mask as the address bytes lie in memory, while
  // pcap_compile compares it with words loaded from the frame, i.e. in host
  // order: passed on as it comes (as tcpdump -f does), a little-endian
  // machine's `ip broadcast` would test the wrong bytes.
  return ntohl(netmask);
}

bool CompileFilter(const std::string& expression, uint32_t netmask, TFilterProgram& program,
                   std::string& error) {
  // A dead handle compiles for Ethernet without opening anything; its code
  // checks VLAN tags in the frame, as the driver's records show them.
  std::unique_ptr<pcap_t, TDeadHandleClose> handle(pcap_open_dead(DLT_EN10MB, FilterSnapLength));
  if (!handle) {
    error = "cannot make a filter compiler";
    return false;
  }
  bpf_program compiled{};
  if (pcap_compile(handle.get(), &compiled, expression.c_str(), 1, netmask) != 0) {
    error = pcap_geterr(handle.get());
    return false;
  }
  const auto* first = reinterpret_cast<const TFilterInstruction*>(compiled.bf_insns);
  program.assign(first, first + compiled.bf_len);
  pcap_freecode(&compiled);
  return true;
}

std::string FilterListing(const TFilterProgram& program) {
  std::string text;
  const bpf_insn* instructions = AsLibraryInstructions(program);
  for (size_t i = 0; i < program.size(); ++i) {
    text += bpf_image(instructions + i, static_cast<int>(i));
    text += '\n';
  }
  return text;
}

bool FilterAccepts(const TFilterProgram& program, const uint8_t* frame, uint32_t captured,
                   uint32_t wireLength) {
  if (program.empty()) {
    return true;
  }
  return bpf_filter(AsLibraryInstructions(program), frame, wireLength, captured) != 0;
}

bool AcceptsEveryFrame(const TFilterProgram& program) {
  return program.size() == 1 && program[0].Code == (BPF_RET | BPF_K) && program[0].K != 0;
}

TFilterProgram KernelProgramOf(const TFilterProgram& program, const TFrameSelection& selection) {
  TFilterProgram kernel;
  AppendDirectionGuard(kernel, selection.Direction);
  // Tagged frames go on whole: the read judges them on all their bytes.
  if (!AcceptsEveryFrame(program)) {
    AppendFilterGuard(kernel, SKF_AD_VLAN_TAG_PRESENT, FilterSnapLength);
  }
  for (TFilterInstruction instruction : program) {
    // The value a program returns is how many bytes the kernel keeps.
    if (instruction.Code == (BPF_RET | BPF_K)) {
      instruction.K = std::min(instruction.K, selection.SnapLength);
    }
    kernel.push_back(instruction);
  }
  return kernel;
}

bool RecheckAccepts(const TFilterProgram& program, const uint8_t* frame, uint32_t captured,
                    uint32_t wireLength) {
  if (!ShowsVlanTag(frame, captured)) {
    return true;  // the kernel judged it already
  }
  return FilterAccepts(program, frame, captured, wireLength);
}

}  // namespace gander
