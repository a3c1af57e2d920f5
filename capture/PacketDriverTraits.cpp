// How libPacket.so behaves beyond its entries' types (capture/Packet32.h),
// apart from its loader so that builds bringing their own driver table (the
// fuzz targets) have it too. On Windows capture/Packet32Windows.cpp says it
// for the system's Packet.dll.
#include "capture/Packet32.h"

namespace gander {

// libPacket.so keeps its counts across programs and buffer sizes, opens
// only Ethernet interfaces, and leaves its reasons in errno.
TPacketDriverTraits PacketDriverTraits = {false, false, NDIS_PACKET_TYPE_DIRECTED};

std::string PacketFailureReason() {
  return {};
}

}  // namespace gander
