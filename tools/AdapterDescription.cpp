#include "tools/AdapterDescription.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "base/FileDescriptor.h"

namespace gander {

namespace {

std::string LinkType(unsigned flags, int hardwareType) {
  if (hardwareType == ARPHRD_LOOPBACK || (flags & IFF_LOOPBACK) != 0) {
    return "Loopback";
  }
  if (hardwareType == ARPHRD_ETHER) {
    return "Ethernet";
  }
  return "link type " + std::to_string(hardwareType);
}

bool Ask(int socket, unsigned long request, const std::string& name, ifreq& answer) {
  answer = ifreq{};
  if (name.size() >= sizeof answer.ifr_name) {
    return false;
  }
  std::memcpy(answer.ifr_name, name.data(), name.size());
  return ioctl(socket, request, &answer) == 0;
}

}  // namespace

std::string DescribeAdapter(unsigned flags, int hardwareType) {
  std::vector<std::string> items;
  if ((flags & IFF_UP) != 0) {
    items.push_back("Up");
  }
  if ((flags & IFF_RUNNING) != 0) {
    items.push_back("Running");
  }
  items.push_back(LinkType(flags, hardwareType));
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    text += (i > 0 ? ", " : "") + items[i];
  }
  return text + "]";
}

std::string AdapterDescription(const std::string& name) {
  // A datagram socket may ask about interfaces without any privilege.
  TFileDescriptor socketFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq flags;
  ifreq hardware;
  if (!socketFd.Valid() || !Ask(socketFd.Get(), SIOCGIFFLAGS, name, flags) ||
      !Ask(socketFd.Get(), SIOCGIFHWADDR, name, hardware)) {
    return "[gone]";
  }
  return DescribeAdapter(static_cast<unsigned short>(flags.ifr_flags),
                         hardware.ifr_hwaddr.sa_family);
}

}  // namespace gander
