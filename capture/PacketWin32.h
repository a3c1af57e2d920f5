// The C interface of the system's Packet.dll on Windows, with the driver's
// own types (WinPcap's and Npcap's Packet32.h): the Windows counterpart of
// driver/Packet.h, whose Linux ABI stays as it is. Only what the capture
// layer uses is declared; the capture layer binds the entries by name at run
// time (capture/Packet32.h) and links nothing.
//
// Thread rules, as the driver documents them: one adapter is used by one
// thread at a time, but PacketGetStats may be called from another thread
// while a receive waits. Failing entries return FALSE (or NULL) and leave
// the reason in GetLastError(), not in errno.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "bpf.h"

extern "C" {

using PacketBool = BOOLEAN;

// An open adapter (the driver's _ADAPTER); the capture layer only holds the
// pointer, so it stays opaque here.
struct ADAPTER;
using LPADAPTER = ADAPTER*;

// A packet descriptor. Its layout is the driver's: the capture layer reads
// ulBytesReceived, which on x86_64 lies at byte offset 52 (32 on 32-bit
// Windows, the offset the Linux driver keeps).
struct PACKET {
  HANDLE hEvent;          // unused, kept for the layout
  OVERLAPPED OverLapped;  // unused, kept for the layout
  PVOID Buffer;           // bound by PacketInitPacket
  UINT Length;            // its size in bytes
  DWORD ulBytesReceived;  // bytes of capture records at Buffer's start
  BOOLEAN bIoComplete;    // unused
};
using LPPACKET = PACKET*;

// Medium code (NDIS: 0 Ethernet; Npcap's own codes below 0, -1 for its
// loopback adapter's 4-byte headers) and link speed in bits per second,
// which Npcap since 1.70 leaves 0. Today's drivers give the speed 64 bits;
// a 32-bit field here would let the driver write past the record.
struct NetType {
  UINT LinkType;
  ULONGLONG LinkSpeed;
};

struct PACKET_OID_DATA {
  ULONG Oid;
  ULONG Length;
  UCHAR Data[1];
};
using PPACKET_OID_DATA = PACKET_OID_DATA*;

inline constexpr ULONG NDIS_PACKET_TYPE_DIRECTED = 0x01;
inline constexpr ULONG NDIS_PACKET_TYPE_MULTICAST = 0x02;
inline constexpr ULONG NDIS_PACKET_TYPE_BROADCAST = 0x08;
inline constexpr ULONG NDIS_PACKET_TYPE_ALL_LOCAL = 0x80;
inline constexpr ULONG NDIS_PACKET_TYPE_PROMISCUOUS = 0x20;

// The entries, in the capture layer's table order: capture/PacketEntriesWin32.def.
#define GANDER_PACKET_ENTRY(Name, Result, ...) Result Name(__VA_ARGS__);
#include "PacketEntriesWin32.def"
#undef GANDER_PACKET_ENTRY

}  // extern "C"

namespace gander {

// The adapter name buffer holds 8-bit units, and the driver counts its size
// in them (bytes).
using TPacketNameUnit = CHAR;
using TPacketNameSize = ULONG;

}  // namespace gander

static_assert(sizeof(NetType) == 16);
#if defined(_WIN64)
static_assert(offsetof(PACKET, ulBytesReceived) == 52);
#else
static_assert(offsetof(PACKET, ulBytesReceived) == 32);
#endif
