#include "driver/Adapter.h"

#include <linux/if_packet.h>

#include <cerrno>

#include "driver/CaptureSocket.h"
#include "driver/HelperAdapter.h"
#include "driver/Ring.h"
#include "driver/SocketAdapter.h"

std::expected<std::unique_ptr<ADAPTER>, int> ADAPTER::Open(const char* name,
                                                           const char* helperPath) {
  if (name == nullptr) {
    return std::unexpected(EINVAL);
  }
  auto opened = OpenCaptureSocket(name);
  if (opened) {
    return TSocketAdapter::Open(std::move(*opened));
  }
  // Without CAP_NET_RAW the capture helper captures for us.
  if (opened.error() != EPERM || helperPath == nullptr) {
    return std::unexpected(opened.error());
  }
  return THelperAdapter::Open(name, helperPath);
}

int ADAPTER::SetBuffer(int bytes) {
  if (bytes <= 0) {
    return EINVAL;
  }
  return SetRingGeometry(RingGeometryFor(static_cast<uint64_t>(bytes)));
}

void ADAPTER::Drain(TRingWalk& walk, TRecordWriter& writer, bool loopback) {
  while (const tpacket3_hdr* frame = walk.PeekFrame()) {
    if (loopback && FramePacketType(frame) == PACKET_OUTGOING) {
      walk.TakeFrame();
      continue;
    }
    if (!writer.Append(CapturedFrameOf(frame))) {
      return;  // stays first in line for the next receive
    }
    walk.TakeFrame();
  }
}
