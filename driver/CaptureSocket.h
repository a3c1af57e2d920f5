// Opening the packet socket of an adapter: a TPACKET_V3 AF_PACKET socket
// for one interface that delivers Ethernet frames, which needs CAP_NET_RAW
// (without it, the capture helper captures instead: driver/HelperAdapter.h).
// It receives nothing yet: capture is
// hooked on once a ring is there to take the frames (driver/AdapterRing.h).
#pragma once

#include <sys/socket.h>

#include <expected>

#include "base/FileDescriptor.h"

namespace gander {

struct TCaptureSocket {
  TFileDescriptor Socket;
  int Index = 0;          // the interface's index
  bool Loopback = false;  // lo: each frame is seen leaving and arriving
  // One ring of a group (helper/RingGroup.h): hooked on and joined already,
  // its intake held until it has a ring.
  bool InRingGroup = false;
};

// The error is an errno: EINVAL for a null name, ENODEV for an unknown
// one, EPERM without CAP_NET_RAW, EMEDIUMTYPE for an interface that does
// not deliver Ethernet frames.
std::expected<TCaptureSocket, int> OpenCaptureSocket(const char* name);

// setsockopt() with its failure as an errno (0 for success).
int SetSocketOption(int socket, int level, int name, const void* value, socklen_t length);

}  // namespace gander
