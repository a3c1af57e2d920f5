// Binding a packet socket to one interface, as the driver's own sockets
// and the capture helper's both do: header-only and free of the C++
// runtime, because the helper links nothing but the C library.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace gander {

// Binds socket to the interface index for protocol: ETH_P_ALL hooks
// capture on, 0 binds without hooking (or, once hooked, keeps the protocol
// bound). Binding to an interface that is down leaves ENETDOWN pending;
// it is taken here and given in *pending, not as the result: capture on
// such an interface starts when it comes up.
inline int BindToInterface(int socket, int index, uint16_t protocol, int* pending) {
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(protocol);
  address.sll_ifindex = index;
  if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return errno;
  }
  *pending = 0;
  socklen_t length = sizeof *pending;
  getsockopt(socket, SOL_SOCKET, SO_ERROR, pending, &length);
  return 0;
}

}  // namespace gander
