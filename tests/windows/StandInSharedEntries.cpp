// The entries both stand-in Packet.dlls (StandInPacket.cpp,
// NpcapStandIn.cpp) answer alike: packet descriptors (the caller's buffer
// and its size, nothing more), sends that go nowhere, no OID requests; and
// StandInHwFilter, the bits the last PacketSetHwFilter set, for the tests.
#include <new>

#include "capture/PacketWin32.h"
#include "tests/windows/StandInAdapters.h"

using namespace gander;

namespace {
ULONG LastHwFilter = 0;
}  // namespace

void standin::NoteHwFilter(ULONG bits) {
  LastHwFilter = bits;
}

extern "C" {

__declspec(dllexport) LPPACKET PacketAllocatePacket(void) {
  return new (std::nothrow) PACKET{};
}

__declspec(dllexport) VOID PacketInitPacket(LPPACKET lpPacket, PVOID Buffer, UINT Length) {
  lpPacket->Buffer = Buffer;
  lpPacket->Length = Length;
  lpPacket->ulBytesReceived = 0;
}

__declspec(dllexport) VOID PacketFreePacket(LPPACKET lpPacket) {
  delete lpPacket;
}

__declspec(dllexport) BOOLEAN PacketSendPacket(LPADAPTER, LPPACKET, BOOLEAN) {
  return TRUE;
}

__declspec(dllexport) BOOLEAN PacketRequest(LPADAPTER, BOOLEAN, PPACKET_OID_DATA) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

__declspec(dllexport) ULONG StandInHwFilter(void) {
  return LastHwFilter;
}

}  // extern "C"
