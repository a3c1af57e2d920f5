#include "app/LinkNotifications.h"

#include <sys/socket.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/Retry.h"

namespace gander {

std::expected<TLinkNotifications, int> TLinkNotifications::Open() {
  TFileDescriptor socket(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket.Valid()) {
    return std::unexpected(errno);
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK;
  if (bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(errno);
  }
  return TLinkNotifications(std::move(socket));
}

bool TLinkNotifications::TakeAll() {
  bool changed = false;
  // A datagram holds one or more messages; one page is what the kernel
  // fills at most for a notification.
  alignas(nlmsghdr) uint8_t buffer[8192];
  for (;;) {
    const ssize_t length =
        RetryOnEintr([&] { return recv(FSocket.Get(), buffer, sizeof buffer, 0); });
    if (length < 0) {
      // ENOBUFS: the kernel dropped some; what they said is unknown.
      return changed || errno == ENOBUFS;
    }
    size_t left = static_cast<size_t>(length);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == RTM_NEWLINK || message->nlmsg_type == RTM_DELLINK) {
        changed = true;
      }
    }
  }
}

}  // namespace gander
