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

#include "base/bpf.h"

extern "C" {

using PacketBool = int32_t;

// An open adapter; owned by the library, released by PacketCloseAdapter.
struct ADAPTER;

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

// Names of the Ethernet-type and loopback interfaces, in interface-index
// order, as 16-bit text: one NUL after each name and one more at the end
// (an empty list is two NULs). *size is the buffer's length in 16-bit units
// on entry and the units the list takes on return. When the list does not
// fit, the whole names that fit are written (still terminated), the result
// is 0 with errno ENOBUFS and *size is the number of units needed; names may
// be null when *size is 0. Nothing is written past *size units. Needs no
// privilege. A name that is not UTF-8 is left out: it could not come back
// to PacketOpenAdapter unchanged.
PacketBool PacketGetAdapterNames(char16_t* names, uint32_t* size);

// Opens and binds a capture socket on the named interface; capture starts
// here, into a 4 MiB ring, with a read timeout of 1000 ms.
// nullptr for an unknown name or a refused socket, with errno saying why
// (EPERM without CAP_NET_RAW, ENODEV for an unknown name, EMEDIUMTYPE for an
// interface that does not deliver Ethernet frames).
ADAPTER* PacketOpenAdapter(const char* name);
void PacketCloseAdapter(ADAPTER* adapter);

PACKET* PacketAllocatePacket(void);
void PacketInitPacket(PACKET* packet, void* buffer, uint32_t length);
void PacketFreePacket(PACKET* packet);

// Fills the packet's buffer with capture records (bpf.h) for as many frames
// as fit; returns once data arrived or the read timeout ran out (wait
// nonzero), or at once (wait zero). A timeout with no data is success with
// ulBytesReceived 0. A frame that does not fit waits for the next receive;
// a frame larger than the whole buffer is cut to fit (captured length below
// wire length). The buffer must hold at least one record header (18 bytes).
// ENETDOWN when the interface went down; capture resumes when it is up.
PacketBool PacketReceivePacket(ADAPTER* adapter, PACKET* packet, PacketBool wait);
// Receives complete before PacketReceivePacket returns, so this succeeds at once.
PacketBool PacketWaitPacket(ADAPTER* adapter, PACKET* packet);
// Sends the packet's first Length bytes as one frame; the send is complete
// when the entry returns, whatever wait says.
PacketBool PacketSendPacket(ADAPTER* adapter, PACKET* packet, PacketBool wait);
// Discards every frame received but not yet handed out.
PacketBool PacketResetAdapter(ADAPTER* adapter);
// NDIS_PACKET_TYPE_PROMISCUOUS: promiscuous while the adapter is open.
// NDIS_PACKET_TYPE_DIRECTED: only frames addressed to this host.
// Both bits together mean promiscuous; any other value is EINVAL.
PacketBool PacketSetHwFilter(ADAPTER* adapter, uint32_t filter);
// Not offered: fails with errno EOPNOTSUPP.
PacketBool PacketRequest(ADAPTER* adapter, PacketBool set, PACKET_OID_DATA* oidData);
// Gives the receive ring at least bytes bytes, in 256 KiB blocks and never
// under 4 MiB (measured: smaller rings lose frames in bursts). A new size
// rebuilds the ring, which discards the frames it held.
PacketBool PacketSetBuff(ADAPTER* adapter, int bytes);
// Attaches a classic BPF program (1 to 4093 instructions) that the kernel
// runs on every frame; the kernel's verdict on a malformed one is EINVAL.
PacketBool PacketSetBpf(ADAPTER* adapter, bpf_program* program);
// Frames received since open, those dropped because the ring was full
// included, and the dropped ones alone. Safe beside a receive on another
// thread (see the thread rules); neither count ever goes down.
PacketBool PacketGetStats(ADAPTER* adapter, bpf_stat* stats);
PacketBool PacketGetNetType(ADAPTER* adapter, NetType* type);
// Milliseconds a waiting receive may take when no data arrives (1000 after
// open); 0 waits until data arrives, a negative value never waits. It is
// also how long a captured frame may wait in a partly filled ring block, so
// a new value rebuilds the ring and discards the frames it held.
PacketBool PacketSetReadTimeout(ADAPTER* adapter, int milliseconds);

}  // extern "C"

// Pinned by the ABI: callers read the received-byte count at this offset.
static_assert(offsetof(PACKET, ulBytesReceived) == 32);
