// The C interface of libPacket.so, the packet driver library.
//
// Every entry has C linkage and reports success as a 32-bit boolean
// (nonzero). The capture layer binds these entries by name at run time
// (capture/Packet32.h); nothing here is linked against directly by it.
//
// Thread rules: one adapter is used by one thread at a time; different
// adapters are independent. The exception is PacketGetStats: any thread may
// call it at any time while the adapter is open, also while another thread
// is inside an entry on that adapter, e.g. blocked in PacketReceivePacket,
// so a program can show live counts during capture. It must not race with
// PacketCloseAdapter, which ends the adapter for every thread.
//
// Errors: a failing entry returns 0 (or nullptr) and leaves errno saying
// why; a null adapter, packet or pointer argument is EINVAL. No entry lets
// a C++ exception out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../base/LentFrame.h"
#include "../base/bpf.h"

// An open adapter; owned by the library, released by PacketCloseAdapter.
// It is the driver's own class (driver/Adapter.h), named in namespace gander
// so that its members are Gander's names; C linkage names no parameter
// types, so the entries are the same C symbols either way.
namespace gander {
struct ADAPTER;
}  // namespace gander
using gander::ADAPTER;

extern "C" {

using PacketBool = int32_t;

// A packet descriptor: a caller-supplied buffer the library fills with
// capture records. Callers read only ulBytesReceived, at byte offset 32.
struct PACKET {
  void* Buffer;              // bound by PacketInitPacket
  uint32_t Length;           // its size in bytes
  uint32_t Flags;            // reserved, zero
  uint64_t Reserved[2];      // keeps ulBytesReceived at its pinned offset
  uint32_t ulBytesReceived;  // bytes of capture records at Buffer's start
  PacketBool bIoComplete;    // the last receive has completed
};

// Medium code (0: Ethernet, which loopback also reports) and link speed in
// bits per second (0 when the kernel does not know it).
struct NetType {
  uint32_t LinkType;
  uint32_t LinkSpeed;
};

// An NDIS object-identifier request; the library offers none of them.
struct PACKET_OID_DATA {
  uint32_t Oid;
  uint32_t Length;
  uint8_t Data[1];
};

// Hardware filter bits for PacketSetHwFilter.
inline constexpr uint32_t NDIS_PACKET_TYPE_DIRECTED = 0x01;
inline constexpr uint32_t NDIS_PACKET_TYPE_PROMISCUOUS = 0x20;

// The entries, each with what it does: driver/PacketEntries.def, and the
// optional ones that lend frames in place: driver/PacketExtraEntries.def.
#define GANDER_PACKET_ENTRY(Name, Result, ...) Result Name(__VA_ARGS__);
#include "PacketEntries.def"
#include "PacketExtraEntries.def"
#undef GANDER_PACKET_ENTRY

}  // extern "C"

// Pinned by the ABI: callers read the received-byte count at this offset.
static_assert(offsetof(PACKET, ulBytesReceived) == 32);
