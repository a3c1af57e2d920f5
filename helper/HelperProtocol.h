// How libPacket.so and the capture helper talk.
//
// Opening an AF_PACKET socket needs CAP_NET_RAW; binding it, its ring, its
// filter and promiscuous membership do not. So the helper, the one file of
// Gander that carries the capability, only opens the socket and hands it
// over; the library does everything else with the caller's own rights.
//
// The library starts the helper with one argument, the interface name, and
// the library's end of a Unix socket pair as descriptor HelperReplyFd. The
// helper sends one THelperReply there: Error 0 with the socket attached as
// SCM_RIGHTS, or the errno that says why not, with nothing attached.
//
// Header-only and free of the C++ runtime, because the helper links
// nothing but the C library.
#pragma once

#include <net/if.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr int HelperReplyFd = 3;

struct THelperReply {
  int32_t Error;  // 0, or an errno value
};

// The helper's exit status.
inline constexpr int HelperExitPassed = 0;  // the socket was passed
inline constexpr int HelperExitFailed = 1;  // refused, or the socket could not be opened
inline constexpr int HelperExitUsage = 2;   // bad arguments or no reply socket

// Whether the kernel would accept name as an interface name at all: 1 to
// IFNAMSIZ - 1 bytes, not "." or "..", and no '/', ':' or white space
// (the kernel's white space, which includes the Latin-1 no-break space).
inline bool ValidInterfaceName(const char* name) {
  if (name == nullptr) {
    return false;
  }
  const size_t length = strnlen(name, IFNAMSIZ);
  if (length == 0 || length >= IFNAMSIZ || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0) {
      return false;
    }
  }
  return true;
}
