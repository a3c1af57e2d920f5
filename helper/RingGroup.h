// Several rings on one interface, joined in one PACKET_FANOUT group over
// which the kernel spreads the interface's frames: by flow (a hash of the
// addresses and ports that is the same both ways, so a flow stays on one
// ring) or by the CPU that received the frame. The driver and the capture
// helper both join their rings this way.
//
// A group is only ever created, under an id the kernel picks
// (PACKET_FANOUT_FLAG_UNIQUEID), and joined by the sockets that created
// it: no ring ever joins a group that someone else made. The kernel lets
// only a socket hooked on (bound with a protocol, interface up) join, and
// a hooked socket receives at once; so each ring joins with its intake
// held (a program that rejects every frame, which the kernel neither keeps
// nor counts) and opens it once it has its ring. Once joined, a socket is
// never bound again (the kernel refuses), nor needs to be: a new ring
// keeps it hooked on.
//
// Header-only and free of the C++ runtime, because the helper links
// nothing but the C library.
#pragma once

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "helper/InterfaceBinding.h"

namespace gander {

// How frames are spread over the rings: the values of PACKET_RINGS_BY_FLOW
// and PACKET_RINGS_BY_CPU (base/LentFrame.h, PacketOpenAdapterRings).
enum TRingSpread : uint32_t {
  RingsByFlow = 0,
  RingsByCpu = 1,
};

// The most rings one capture opens (PACKET_RINGS_MAX).
inline constexpr uint32_t MaximumRings = 64;

inline bool ValidRingCount(uint32_t rings) {
  return rings >= 1 && rings <= MaximumRings;
}

inline bool ValidRingSpread(uint32_t spread) {
  return spread == RingsByFlow || spread == RingsByCpu;
}

// Lets no frame in: the kernel neither keeps nor counts what the socket's
// program rejects.
inline int HoldRingIntake(int socket) {
  static sock_filter rejectAll[] = {{BPF_RET | BPF_K, 0, 0, 0}};
  const sock_fprog program{1, rejectAll};
  return setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 ? 0
                                                                                         : errno;
}

// Takes every frame again: no program at all.
inline int OpenRingIntake(int socket) {
  // The kernel refuses any option shorter than an int, this one too.
  const int unused = 0;
  if (setsockopt(socket, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) == 0) {
    return 0;
  }
  return errno == ENOENT ? 0 : errno;
}

// Hooks a ring's socket on at the interface index: bound with ETH_P_ALL,
// as a socket must be to join a group. ENETDOWN while the interface is
// down, since the kernel joins no socket then.
inline int HookRingOn(int socket, int index) {
  int pending = 0;
  if (int error = BindToInterface(socket, index, ETH_P_ALL, &pending)) {
    return error;
  }
  return pending == ENETDOWN ? ENETDOWN : 0;
}

// The group a capture's rings join: none made yet, or the one the first
// ring made (the kernel's ids start at 0).
struct TRingGroup {
  uint32_t Spread = RingsByFlow;
  bool Made = false;
  uint16_t Id = 0;
};

// Joins socket, hooked on, to group; the first to join makes it and sets
// its id. EOPNOTSUPP where the kernel cannot pick a group's id.
inline int JoinRingGroup(int socket, TRingGroup* group) {
  const uint32_t kind = group->Spread == RingsByCpu ? PACKET_FANOUT_CPU : PACKET_FANOUT_HASH;
  const uint32_t flags = group->Made ? 0 : PACKET_FANOUT_FLAG_UNIQUEID;
  const int value = static_cast<int>((group->Made ? group->Id : 0) | ((kind | flags) << 16));
  if (setsockopt(socket, SOL_PACKET, PACKET_FANOUT, &value, sizeof value) != 0) {
    return !group->Made && errno == EINVAL ? EOPNOTSUPP : errno;
  }
  if (!group->Made) {
    int joined = 0;
    socklen_t length = sizeof joined;
    if (getsockopt(socket, SOL_PACKET, PACKET_FANOUT, &joined, &length) != 0) {
      return errno;
    }
    group->Id = static_cast<uint16_t>(joined & 0xffff);
    group->Made = true;
  }
  return 0;
}

// Opens socket as one ring of group on the interface index, with its
// intake held until OpenRingIntake.
inline int JoinRing(int socket, int index, TRingGroup* group) {
  if (int error = HoldRingIntake(socket)) {
    return error;
  }
  if (int error = HookRingOn(socket, index)) {
    return error;
  }
  return JoinRingGroup(socket, group);
}

}  // namespace gander
