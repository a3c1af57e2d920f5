#include "driver/Interface.h"

// glibc's net/if.h must come before any kernel header that pulls in
// linux/if.h, or the two define struct ifreq twice.
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

namespace gander {

namespace {

bool FillName(ifreq& request, const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return false;
  }
  std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
  return true;
}

// ETHTOOL_GLINKSETTINGS answers a first call with the size of its link-mode
// masks (as a negative count) and fills the speed only when asked again
// with room for them.
std::expected<uint32_t, int> LinkSettingsSpeed(int socket, ifreq request) {
  // The masks follow the fixed part: three of them, each at most 127 words
  // (the count is a signed byte).
  alignas(ethtool_link_settings)
      std::array<uint8_t, sizeof(ethtool_link_settings) + 3 * 127 * sizeof(uint32_t)>
          storage{};
  auto* settings = reinterpret_cast<ethtool_link_settings*>(storage.data());
  settings->cmd = ETHTOOL_GLINKSETTINGS;
  request.ifr_data = reinterpret_cast<char*>(settings);
  if (ioctl(socket, SIOCETHTOOL, &request) != 0) {
    return std::unexpected(errno);
  }
  int8_t words = settings->link_mode_masks_nwords;
  if (words >= 0) {
    return std::unexpected(EPROTO);
  }
  storage.fill(0);
  settings->cmd = ETHTOOL_GLINKSETTINGS;
  settings->link_mode_masks_nwords = static_cast<int8_t>(-words);
  if (ioctl(socket, SIOCETHTOOL, &request) != 0) {
    return std::unexpected(errno);
  }
  return settings->speed;
}

// The older query, for drivers that only answer it.
std::expected<uint32_t, int> LegacySpeed(int socket, ifreq request) {
  ethtool_cmd command{};
  command.cmd = ETHTOOL_GSET;
  request.ifr_data = reinterpret_cast<char*>(&command);
  if (ioctl(socket, SIOCETHTOOL, &request) != 0) {
    return std::unexpected(errno);
  }
  return ethtool_cmd_speed(&command);
}

}  // namespace

std::expected<int, int> InterfaceHardwareType(int socket, const std::string& name) {
  ifreq request{};
  if (!FillName(request, name)) {
    return std::unexpected(ENODEV);
  }
  if (ioctl(socket, SIOCGIFHWADDR, &request) != 0) {
    return std::unexpected(errno);
  }
  return request.ifr_hwaddr.sa_family;
}

std::expected<uint32_t, int> InterfaceMtu(int socket, const std::string& name) {
  ifreq request{};
  if (!FillName(request, name)) {
    return std::unexpected(ENODEV);
  }
  if (ioctl(socket, SIOCGIFMTU, &request) != 0) {
    return std::unexpected(errno);
  }
  return static_cast<uint32_t>(request.ifr_mtu);
}

std::expected<int, int> InterfaceIndex(int socket, const std::string& name) {
  ifreq request{};
  if (!FillName(request, name)) {
    return std::unexpected(ENODEV);
  }
  if (ioctl(socket, SIOCGIFINDEX, &request) != 0) {
    return std::unexpected(errno);
  }
  return request.ifr_ifindex;
}

bool DeliversEthernetFrames(int hardwareType) {
  return hardwareType == ARPHRD_ETHER || hardwareType == ARPHRD_LOOPBACK;
}

std::expected<std::string, int> InterfaceName(int socket, int index) {
  ifreq request{};
  request.ifr_ifindex = index;
  if (ioctl(socket, SIOCGIFNAME, &request) != 0) {
    return std::unexpected(errno);
  }
  return std::string(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
}

std::expected<int, int> BoundInterfaceIndex(int packetSocket) {
  sockaddr_ll address{};
  socklen_t length = sizeof address;
  if (getsockname(packetSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(errno);
  }
  return address.sll_ifindex;
}

uint32_t LinkSpeed(int socket, const std::string& name) {
  ifreq request{};
  if (!FillName(request, name)) {
    return 0;
  }
  auto speed = LinkSettingsSpeed(socket, request);
  if (!speed) {
    speed = LegacySpeed(socket, request);
  }
  return speed ? BitsPerSecond(*speed) : 0;
}

uint32_t BitsPerSecond(uint32_t megabits) {
  if (megabits == static_cast<uint32_t>(SPEED_UNKNOWN)) {
    return 0;
  }
  uint64_t bits = uint64_t{megabits} * 1000000;
  return bits > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : static_cast<uint32_t>(bits);
}

}  // namespace gander
