// A stand-in for the system's Packet.dll, for the Windows build's tests
// under Wine: the entries and types of the driver's Packet32.h
// (capture/PacketWin32.h), behaving as the driver documents them.
//
// - Adapter names as today's driver lays them out: 8-bit names, each ended
//   by a NUL, one more NUL, then a description per adapter the same way;
//   with GANDER_STANDIN_LAYOUT=wide, 16-bit names as drivers before
//   WinPcap 4 gave them. Sizes in bytes; a buffer too small gets FALSE and
//   the bytes needed.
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

namespace {

const char* const Names[] = {"\\Device\\NPF_{6A1F0C2E-0000-4000-8000-000000000001}",
                             "\\Device\\NPF_Loopback"};
const char* const Descriptions[] = {"Gander stand-in Ethernet adapter", "Adapter for loopback"};
constexpr int AdapterCount = 2;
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

std::vector<char> NameList() {
  std::vector<char> list;
  auto add = [&list](const std::string& text) {
    for (char c : text) {
      list.push_back(c);
      if (WideLayout()) {
        list.push_back('\0');
      }
    }
  };
  const std::string unit(1, '\0');  // one NUL character, widened by add
  for (const char* name : Names) {
    add(name);
    add(unit);
  }
  add(unit);
  if (!WideLayout()) {
    for (const char* description : Descriptions) {
      add(description);
      add(unit);
    }
    add(unit);
  }
  return list;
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
  const std::vector<char> list = NameList();
  if (BufferSize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (pStr == nullptr || *BufferSize < list.size()) {
    *BufferSize = static_cast<ULONG>(list.size());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(pStr, list.data(), list.size());
  *BufferSize = static_cast<ULONG>(list.size());
  return TRUE;
}

__declspec(dllexport) LPADAPTER PacketOpenAdapter(PCHAR AdapterName) {
  for (int i = 0; i < AdapterCount; ++i) {
    if (AdapterName != nullptr && std::strcmp(AdapterName, Names[i]) == 0) {
      auto* adapter = new (std::nothrow) TStandInAdapter;
      if (adapter == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      adapter->Delivers = i == 0;
      adapter->Total = adapter->Delivers ? FramesWanted() : 0;
      return reinterpret_cast<LPADAPTER>(adapter);
    }
  }
  SetLastError(ERROR_BAD_UNIT);
  return nullptr;
}

__declspec(dllexport) VOID PacketCloseAdapter(LPADAPTER lpAdapter) {
  delete reinterpret_cast<TStandInAdapter*>(lpAdapter);
}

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

__declspec(dllexport) BOOLEAN PacketSendPacket(LPADAPTER, LPPACKET, BOOLEAN) {
  return TRUE;
}

__declspec(dllexport) BOOLEAN PacketSetHwFilter(LPADAPTER AdapterObject, ULONG Filter) {
  return AdapterObject != nullptr &&
         (Filter == NDIS_PACKET_TYPE_PROMISCUOUS || Filter == NDIS_PACKET_TYPE_DIRECTED);
}

__declspec(dllexport) BOOLEAN PacketRequest(LPADAPTER, BOOLEAN, PPACKET_OID_DATA) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

__declspec(dllexport) BOOLEAN PacketSetBuff(LPADAPTER AdapterObject, int dim) {
  return AdapterObject != nullptr && dim > 0;
}

__declspec(dllexport) BOOLEAN PacketSetBpf(LPADAPTER AdapterObject, bpf_program* fp) {
  return AdapterObject != nullptr && fp != nullptr && fp->bf_len > 0;
}

// All four counters, as the driver fills them.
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
