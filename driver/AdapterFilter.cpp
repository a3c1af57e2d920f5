#include "driver/AdapterFilter.h"

#include <sys/socket.h>

#include <linux/filter.h>
#include <linux/if_packet.h>

#include <cerrno>

#include "driver/CaptureSocket.h"
#include "driver/Packet.h"
#include "driver/SocketFilter.h"

namespace gander {

int TSocketFilterTarget::AttachProgram(std::span<const sock_filter> program) {
  if (program.empty()) {
    // The kernel refuses any option shorter than an int with EINVAL, this
    // one too, though it reads no value; ENOENT: there was none.
    const int unused = 0;
    const int error =
        SetSocketOption(FSocket, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
    return error == ENOENT ? 0 : error;
  }
  sock_fprog fprog{static_cast<unsigned short>(program.size()),
                   const_cast<sock_filter*>(program.data())};
  return SetSocketOption(FSocket, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog);
}

int TSocketFilterTarget::SetPromiscuous(bool promiscuous) {
  // A membership, not the interface's IFF_PROMISC flag: the kernel counts
  // it and drops it when the socket closes, even if we crash.
  packet_mreq request{};
  request.mr_ifindex = FIndex;
  request.mr_type = PACKET_MR_PROMISC;
  int option = promiscuous ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP;
  return SetSocketOption(FSocket, SOL_PACKET, option, &request, sizeof request);
}

int TAdapterFilter::Attach(bool directedOnly, std::span<const bpf_insn> program) {
  return FTarget.AttachProgram(ComposeFilter(directedOnly, program));
}

int TAdapterFilter::StopIntake() {
  const sock_filter takeNothing[] = {{BPF_RET | BPF_K, 0, 0, 0}};
  return FTarget.AttachProgram(takeNothing);
}

int TAdapterFilter::ResumeIntake() {
  return Attach(FDirectedOnly, FProgram);
}

int TAdapterFilter::SetPromiscuous(bool promiscuous) {
  if (promiscuous == FPromiscuous) {
    return 0;
  }
  if (int error = FTarget.SetPromiscuous(promiscuous)) {
    return error;
  }
  FPromiscuous = promiscuous;
  return 0;
}

int TAdapterFilter::SetHwFilter(uint32_t filter) {
  // Filter bits name the frame kinds accepted; promiscuous already accepts
  // the directed ones, so both together mean promiscuous.
  bool promiscuous;
  if (filter == NDIS_PACKET_TYPE_PROMISCUOUS ||
      filter == (NDIS_PACKET_TYPE_PROMISCUOUS | NDIS_PACKET_TYPE_DIRECTED)) {
    promiscuous = true;
  } else if (filter == NDIS_PACKET_TYPE_DIRECTED) {
    promiscuous = false;
  } else {
    return EINVAL;
  }
  bool directedOnly = !promiscuous;
  if (directedOnly != FDirectedOnly) {
    if (int error = Attach(directedOnly, FProgram)) {
      return error;
    }
  }
  if (int error = SetPromiscuous(promiscuous)) {
    if (directedOnly != FDirectedOnly) {
      Attach(FDirectedOnly, FProgram);
    }
    return error;
  }
  FDirectedOnly = directedOnly;
  return 0;
}

int TAdapterFilter::SetProgram(std::span<const bpf_insn> program) {
  if (program.empty() || program.size() > MaximumProgramLength) {
    return EINVAL;
  }
  if (int error = Attach(FDirectedOnly, program)) {
    return error;
  }
  FProgram.assign(program.begin(), program.end());
  return 0;
}

}  // namespace gander
