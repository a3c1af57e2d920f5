// A stand-in for the system's Packet.dll, for the Windows build's tests
// under Wine: the entries and types of the driver's Packet32.h
// (capture/PacketWin32.h), behaving as the driver documents them, and as
// WinPcap's did where Npcap's differs (18-byte record headers, counts kept
// across programs). tests/windows/NpcapStandIn.cpp behaves as Npcap does.
//
// - Adapter names as tests/windows/StandInAdapters.h lays them out, wide
//   with GANDER_STANDIN_LAYOUT=wide.
// - The first adapter delivers GANDER_STANDIN_FRAMES generated Ethernet
//   frames (3 when unset) as capture records (18-byte bpf_hdr, 4-byte
//   aligned), as many a receive as fit; frame i (from 1) goes from
//   02:00:00:00:00:ii to 0A:1B:2C:3D:4E:ii, EtherType 0806, 0800, 86DD in
//   turn. Once they are out, a receive waits the read timeout and returns
//   no data. The loopback adapter never delivers anything.
// - Statistics count the frames handed out, with nothing dropped.
// - Like Npcap, it exports neither PacketWaitPacket nor PacketResetAdapter.
//   Built with GANDER_STANDIN_WITHOUT_NET_TYPE it lacks PacketGetNetType
//   too, as a driver with an entry missing.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "capture/PacketWin32.h"
#include "tests/windows/StandInAdapters.h"

using namespace gander;

namespace {

constexpr uint16_t EtherTypes[] = {0x0806, 0x0800, 0x86DD};
constexpr uint32_t FrameLength = 60;

struct TStandInAdapter {
  bool Delivers = false;
  std::atomic<int> Sent{0};
  int Total = 0;
  int TimeoutMs = 1000;
};

int FramesWanted() {
  const char* text = std::getenv("GANDER_STANDIN_FRAMES");
  return text != nullptr ? std::atoi(text) : 3;
}

bool WideLayout() {
  const char* text = std::getenv("GANDER_STANDIN_LAYOUT");
  return text != nullptr && std::string(text) == "wide";
}

void WriteFrame(uint8_t* at, int number) {
  std::memset(at, 0, FrameLength);
  const uint8_t destination[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, static_cast<uint8_t>(number)};
  const uint8_t source[6] = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(number)};
  std::memcpy(at, destination, 6);
  std::memcpy(at + 6, source, 6);
  const uint16_t type = EtherTypes[(number - 1) % 3];
  at[12] = static_cast<uint8_t>(type >> 8);
  at[13] = static_cast<uint8_t>(type & 0xFF);
}

}  // namespace

extern "C" {

__declspec(dllexport) BOOLEAN PacketGetAdapterNames(PCHAR pStr, PULONG BufferSize) {
  return standin::CopyNames(standin::NameList(WideLayout()), pStr, BufferSize);
}

__declspec(dllexport) LPADAPTER PacketOpenAdapter(PCHAR AdapterName) {
  const int index = standin::AdapterIndex(AdapterName);
  if (index < 0) {
    SetLastError(ERROR_BAD_UNIT);
    return nullptr;
  }
  auto* adapter = new (std::nothrow) TStandInAdapter;
  if (adapter == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  adapter->Delivers = index == 0;
  adapter->Total = adapter->Delivers ? FramesWanted() : 0;
  return reinterpret_cast<LPADAPTER>(adapter);
}

__declspec(dllexport) VOID PacketCloseAdapter(LPADAPTER lpAdapter) {
  delete reinterpret_cast<TStandInAdapter*>(lpAdapter);
}

__declspec(dllexport) BOOLEAN
    PacketReceivePacket(LPADAPTER AdapterObject, LPPACKET lpPacket, BOOLEAN) {
  auto* adapter = reinterpret_cast<TStandInAdapter*>(AdapterObject);
  if (adapter == nullptr || lpPacket == nullptr || lpPacket->Buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* buffer = static_cast<uint8_t*>(lpPacket->Buffer);
  const uint32_t record = WordAlign(BPF_HDR_LEN + FrameLength);
  uint32_t used = 0;
  while (adapter->Sent < adapter->Total && used + record <= lpPacket->Length) {
    const int number = ++adapter->Sent;
    bpf_hdr header{};
    header.bh_tstamp.tv_sec = 1700000000u + static_cast<uint32_t>(number);
    header.bh_tstamp.tv_usec = static_cast<uint32_t>(number);
    header.bh_caplen = FrameLength;
    header.bh_datalen = FrameLength;
    header.bh_hdrlen = BPF_HDR_LEN;
    std::memset(buffer + used, 0, record);
    std::memcpy(buffer + used, &header, BPF_HDR_LEN);
    WriteFrame(buffer + used + BPF_HDR_LEN, number);
    used += record;
  }
  if (used == 0 && adapter->TimeoutMs >= 0) {
    Sleep(static_cast<DWORD>(adapter->TimeoutMs == 0 ? 1000 : adapter->TimeoutMs));
  }
  lpPacket->ulBytesReceived = used;
  return TRUE;
}

__declspec(dllexport) BOOLEAN PacketSetHwFilter(LPADAPTER AdapterObject, ULONG Filter) {
  if (AdapterObject == nullptr || Filter == 0) {
    return FALSE;
  }
  standin::NoteHwFilter(Filter);
  return TRUE;
}

__declspec(dllexport) BOOLEAN PacketSetBuff(LPADAPTER AdapterObject, int dim) {
  return AdapterObject != nullptr && dim > 0;
}

__declspec(dllexport) BOOLEAN PacketSetBpf(LPADAPTER AdapterObject, bpf_program* fp) {
  return AdapterObject != nullptr && fp != nullptr && fp->bf_len > 0;
}

// All four counters, as WinPcap's driver filled them.
__declspec(dllexport) BOOLEAN PacketGetStats(LPADAPTER AdapterObject, bpf_stat* s) {
  auto* adapter = reinterpret_cast<TStandInAdapter*>(AdapterObject);
  if (adapter == nullptr || s == nullptr) {
    return FALSE;
  }
  s->bs_recv = static_cast<UINT>(adapter->Sent.load());
  s->bs_drop = 0;
  s->ps_ifdrop = 0;
  s->bs_capt = static_cast<UINT>(adapter->Sent.load());
  return TRUE;
}

#if !defined(GANDER_STANDIN_WITHOUT_NET_TYPE)
__declspec(dllexport) BOOLEAN PacketGetNetType(LPADAPTER AdapterObject, NetType* type) {
  if (AdapterObject == nullptr || type == nullptr) {
    return FALSE;
  }
  type->LinkType = 0;  // NdisMedium802_3
  type->LinkSpeed = 1000000000ULL;
  return TRUE;
}
#endif

__declspec(dllexport) BOOLEAN PacketSetReadTimeout(LPADAPTER AdapterObject, int timeout) {
  auto* adapter = reinterpret_cast<TStandInAdapter*>(AdapterObject);
  if (adapter == nullptr) {
    return FALSE;
  }
  adapter->TimeoutMs = timeout;
  return TRUE;
}

}  // extern "C"
