// What both kinds of receive ring (driver/Ring.h, driver/SlotRing.h) do
// with the kernel's ring memory alike: set it up and map it, and give it
// back. Their walks hand blocks and slots over by driver/RingStatus.h.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>

#include "driver/Mapping.h"

namespace gander {

// Sets up the ring request (a tpacket_req or tpacket_req3 of length bytes)
// describes on socket and maps its bytes bytes; nothing stays set up on
// failure. The error is an errno.
std::expected<TMapping, int> MapKernelRing(int socket, const void* request, socklen_t length,
                                           uint64_t bytes);

// Unmaps the ring, then gives its memory back to the kernel (which refuses
// to while it is mapped), so that the socket can take a new ring. Keeps
// errno.
void FreeKernelRing(int socket, TMapping& mapping);

}  // namespace gander
