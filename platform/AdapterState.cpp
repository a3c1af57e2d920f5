#include "platform/AdapterState.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "base/FileDescriptor.h"

namespace gander {

// The kernel's view of one interface, through an ordinary datagram socket
// (no privilege needed).
TAdapterState ReadAdapterState(const std::string& name) {
  const TFileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  TAdapterState adapter;
  adapter.Index = if_nametoindex(name.c_str());
  ifreq request{};
  if (name.size() >= sizeof request.ifr_name) {
    return adapter;
  }
  std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
  if (ioctl(socket.Get(), SIOCGIFFLAGS, &request) == 0) {
    const unsigned flags = static_cast<unsigned short>(request.ifr_flags);
    adapter.Up = (flags & IFF_UP) != 0;
    adapter.Running = (flags & IFF_RUNNING) != 0;
    adapter.Loopback = (flags & IFF_LOOPBACK) != 0;
  }
  if (ioctl(socket.Get(), SIOCGIFHWADDR, &request) == 0) {
    const int type = request.ifr_hwaddr.sa_family;
    adapter.Ethernet = type == ARPHRD_ETHER || type == ARPHRD_LOOPBACK;
  }
  return adapter;
}

}  // namespace gander
