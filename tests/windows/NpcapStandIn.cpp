// A stand-in for Npcap's Packet.dll, for the Windows build's tests under
// Wine: the entries and types of capture/PacketWin32.h behaving as Npcap's
// driver does where it differs from the older stand-in
// (tests/windows/StandInPacket.cpp), written from Npcap's public sources
// (the driver's Read.c, Openclos.c and Packet.c, the DLL's Packet32.cpp):
//
// - Frames come from capture files beside this DLL: ethernet.pcap for the
//   first adapter, loopback.pcap (DLT_NULL: a 4-byte address family before
//   each IP packet) for \Device\NPF_Loopback, whose medium is Npcap's
//   NdisMediumNull (-1). GANDER_STANDIN_FRAMES=N delivers N frames, going
//   round the file again as often as it takes; unset, the file once.
// - The "wire" starts with the first receive: all its frames arrive at
//   once, as a burst, into the driver's buffer (PacketSetBuff's size, 0
//   before it is called); with GANDER_STANDIN_PER_RECEIVE=N, N more arrive
//   as each receive begins, so frames keep coming after a program changed.
//   Every frame the program accepts counts as received; one that finds no
//   room counts as dropped too.
// - Records as Npcap writes them: a bpf_hdr of 20 bytes (its size with
//   padding, which bh_hdrlen says), the frame cut to the program's snap
//   length, the next record at a 4-byte boundary.
// - PacketSetBpf and PacketSetBuff empty the buffer and zero both counts.
//   The only programs run are those of one "ret #k" instruction (k = 0:
//   reject every frame), all the capture layer installs here; others are
//   refused.
// - A receive waits up to the read timeout for the buffer to hold anything
//   and hands out as many whole records as fit.
// - GANDER_STANDIN_REMOVE=1: once every frame was handed out, the adapter
//   is removed and receives fail with ERROR_GEN_FAILURE.
// - GANDER_STANDIN_ADMIN_ONLY=1: opening fails with ERROR_ACCESS_DENIED,
//   as Npcap installed to restrict its driver to Administrators refuses
//   everyone else.
// - PacketGetStats writes bs_recv and bs_drop only; PacketGetNetType gives
//   link speed 0, as Npcap has since 1.70.
// - Exports StandInHwFilter, the bits the last PacketSetHwFilter set, for
//   the tests to check.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "capture/PacketWin32.h"
#include "tests/windows/StandInAdapters.h"

using namespace gander;

namespace {

constexpr UINT NdisMedium802_3 = 0;
constexpr UINT NdisMediumNull = static_cast<UINT>(-1);
// sizeof(struct bpf_hdr) in the driver: 18 bytes of fields, padded to 4.
constexpr uint32_t DriverHeaderLength = 20;

struct TFileFrame {
  uint32_t Seconds;
  uint32_t Microseconds;
  uint32_t WireLength;
  std::vector<uint8_t> Bytes;
};

// The directory this DLL was loaded from, with its last backslash.
std::string OwnDirectory() {
  HMODULE self = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&OwnDirectory), &self);
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(self, path, MAX_PATH);
  const std::string text(path, length);
  const size_t slash = text.find_last_of('\\');
  return slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
}

// A classic capture file of this machine's byte order, microseconds; empty
// when it cannot be read or is of another kind.
std::vector<TFileFrame> ReadCaptureFile(const std::string& name) {
  std::vector<TFileFrame> frames;
  FILE* file = std::fopen((OwnDirectory() + name).c_str(), "rb");
  if (file == nullptr) {
    return frames;
  }
  uint32_t header[6];
  if (std::fread(header, sizeof header, 1, file) == 1 && header[0] == 0xA1B2C3D4u) {
    uint32_t record[4];
    while (std::fread(record, sizeof record, 1, file) == 1 && record[2] <= 65535) {
      TFileFrame frame{record[0], record[1], record[3], std::vector<uint8_t>(record[2])};
      if (record[2] != 0 && std::fread(frame.Bytes.data(), record[2], 1, file) != 1) {
        break;
      }
      frames.push_back(std::move(frame));
    }
  }
  std::fclose(file);
  return frames;
}

int EnvironmentNumber(const char* name, int otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoi(text) : otherwise;
}

struct TNpcapAdapter {
  UINT Medium = NdisMedium802_3;
  std::vector<TFileFrame> Source;
  int FramesToSend = 0;
  bool RemoveWhenDone = false;
  int PerReceive = 0;  // 0: all at the first receive

  std::mutex Lock;
  std::condition_variable Arrived;
  std::deque<std::vector<uint8_t>> Buffer;  // whole records, oldest first
  size_t BufferBytes = 0;
  size_t Size = 0;                    // PacketSetBuff's
  uint32_t SnapLength = 0xFFFFFFFFu;  // from the program; 0 rejects
  uint64_t Received = 0;
  uint64_t Dropped = 0;
  int Sent = 0;
  bool WireStarted = false;
  int TimeoutMs = 0;

  // What the wire brings before a receive; under Lock.
  void RunWire() {
    if (WireStarted && PerReceive == 0) {
      return;
    }
    WireStarted = true;
    const int last = PerReceive > 0 ? std::min(FramesToSend, Sent + PerReceive) : FramesToSend;
    for (; Sent < last && !Source.empty(); ++Sent) {
      Arrive(Source[static_cast<size_t>(Sent) % Source.size()]);
    }
    Arrived.notify_all();
  }

  void Arrive(const TFileFrame& frame) {
    if (SnapLength == 0) {
      return;  // the program rejected it: not even counted
    }
    ++Received;
    const uint32_t caplen =
        std::min<uint32_t>(static_cast<uint32_t>(frame.Bytes.size()), SnapLength);
    const size_t recordBytes = WordAlign(DriverHeaderLength + caplen);
    if (BufferBytes + recordBytes > Size) {
      ++Dropped;
      return;
    }
    std::vector<uint8_t> record(recordBytes, 0);
    bpf_hdr header{};
    header.bh_tstamp.tv_sec = frame.Seconds;
    header.bh_tstamp.tv_usec = frame.Microseconds;
    header.bh_caplen = caplen;
    header.bh_datalen = frame.WireLength;
    header.bh_hdrlen = DriverHeaderLength;
    std::memcpy(record.data(), &header, BPF_HDR_LEN);
    std::memcpy(record.data() + DriverHeaderLength, frame.Bytes.data(), caplen);
    BufferBytes += recordBytes;
    Buffer.push_back(std::move(record));
  }

  // NPF_ResetBufferContents: the buffer emptied, both counts zeroed.
  void Reset() {
    Buffer.clear();
    BufferBytes = 0;
    Received = 0;
    Dropped = 0;
  }

  bool Removed() const { return RemoveWhenDone && WireStarted && Sent >= FramesToSend; }
};

TNpcapAdapter* AdapterOf(LPADAPTER adapter) {
  return reinterpret_cast<TNpcapAdapter*>(adapter);
}

// The adapter, when it and the record an entry writes are there; otherwise
// nullptr, with the driver's error for a bad argument.
TNpcapAdapter* AdapterWith(LPADAPTER adapter, const void* record) {
  if (adapter == nullptr || record == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return AdapterOf(adapter);
}

}  // namespace

extern "C" {

__declspec(dllexport) BOOLEAN PacketGetAdapterNames(PCHAR pStr, PULONG BufferSize) {
  return standin::CopyNames(standin::NameList(false), pStr, BufferSize);
}

__declspec(dllexport) LPADAPTER PacketOpenAdapter(PCHAR AdapterName) {
  const int index = standin::AdapterIndex(AdapterName);
  if (index < 0) {
    SetLastError(ERROR_BAD_UNIT);
    return nullptr;
  }
  if (EnvironmentNumber("GANDER_STANDIN_ADMIN_ONLY", 0) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto* adapter = new (std::nothrow) TNpcapAdapter;
  if (adapter == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const bool loopback = index == 1;
  adapter->Medium = loopback ? NdisMediumNull : NdisMedium802_3;
  adapter->Source = ReadCaptureFile(loopback ? "loopback.pcap" : "ethernet.pcap");
  adapter->FramesToSend =
      EnvironmentNumber("GANDER_STANDIN_FRAMES", static_cast<int>(adapter->Source.size()));
  adapter->RemoveWhenDone = EnvironmentNumber("GANDER_STANDIN_REMOVE", 0) != 0;
  adapter->PerReceive = EnvironmentNumber("GANDER_STANDIN_PER_RECEIVE", 0);
  return reinterpret_cast<LPADAPTER>(adapter);
}

__declspec(dllexport) VOID PacketCloseAdapter(LPADAPTER lpAdapter) {
  delete AdapterOf(lpAdapter);
}

__declspec(dllexport) BOOLEAN
    PacketReceivePacket(LPADAPTER AdapterObject, LPPACKET lpPacket, BOOLEAN) {
  TNpcapAdapter* adapter = AdapterOf(AdapterObject);
  if (adapter == nullptr || lpPacket == nullptr || lpPacket->Buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::unique_lock lock(adapter->Lock);
  adapter->RunWire();
  // Npcap: -1 returns at once, 0 waits for ever.
  auto hasData = [adapter] { return !adapter->Buffer.empty() || adapter->Removed(); };
  if (adapter->TimeoutMs > 0) {
    adapter->Arrived.wait_for(lock, std::chrono::milliseconds(adapter->TimeoutMs), hasData);
  } else if (adapter->TimeoutMs == 0) {
    adapter->Arrived.wait(lock, hasData);
  }
  auto* buffer = static_cast<uint8_t*>(lpPacket->Buffer);
  size_t copied = 0;
  while (!adapter->Buffer.empty() && copied + adapter->Buffer.front().size() <= lpPacket->Length) {
    const std::vector<uint8_t>& record = adapter->Buffer.front();
    std::memcpy(buffer + copied, record.data(), record.size());
    copied += record.size();
    adapter->BufferBytes -= record.size();
    adapter->Buffer.pop_front();
  }
  lpPacket->ulBytesReceived = static_cast<DWORD>(copied);
  if (copied == 0 && adapter->Removed()) {
    // Read.c: STATUS_DEVICE_REMOVED once a detached adapter's buffer is
    // empty, which reaches the program as ERROR_GEN_FAILURE.
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return TRUE;
}

__declspec(dllexport) BOOLEAN PacketSetHwFilter(LPADAPTER AdapterObject, ULONG Filter) {
  if (AdapterObject == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  standin::NoteHwFilter(Filter);
  return TRUE;
}

__declspec(dllexport) BOOLEAN PacketSetBuff(LPADAPTER AdapterObject, int dim) {
  TNpcapAdapter* adapter = AdapterOf(AdapterObject);
  if (adapter == nullptr || dim < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(adapter->Lock);
  adapter->Reset();
  adapter->Size = static_cast<size_t>(dim);
  return TRUE;
}

__declspec(dllexport) BOOLEAN PacketSetBpf(LPADAPTER AdapterObject, bpf_program* fp) {
  TNpcapAdapter* adapter = AdapterOf(AdapterObject);
  if (adapter == nullptr || fp == nullptr || fp->bf_len != 1 || fp->bf_insns == nullptr ||
      fp->bf_insns[0].code != (BPF_RET | BPF_K)) {
    SetLastError(adapter == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::lock_guard lock(adapter->Lock);
  adapter->Reset();
  adapter->SnapLength = fp->bf_insns[0].k;
  return TRUE;
}

__declspec(dllexport) BOOLEAN PacketGetStats(LPADAPTER AdapterObject, bpf_stat* s) {
  TNpcapAdapter* adapter = AdapterWith(AdapterObject, s);
  if (adapter == nullptr) {
    return FALSE;
  }
  std::lock_guard lock(adapter->Lock);
  // The driver's counters are 32 bits wide.
  s->bs_recv = static_cast<UINT>(adapter->Received);
  s->bs_drop = static_cast<UINT>(adapter->Dropped);
  return TRUE;
}

__declspec(dllexport) BOOLEAN PacketGetNetType(LPADAPTER AdapterObject, NetType* type) {
  TNpcapAdapter* adapter = AdapterWith(AdapterObject, type);
  if (adapter == nullptr) {
    return FALSE;
  }
  type->LinkType = adapter->Medium;
  type->LinkSpeed = 0;
  return TRUE;
}

__declspec(dllexport) BOOLEAN PacketSetReadTimeout(LPADAPTER AdapterObject, int timeout) {
  TNpcapAdapter* adapter = AdapterOf(AdapterObject);
  if (adapter == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(adapter->Lock);
  adapter->TimeoutMs = timeout;
  return TRUE;
}

}  // extern "C"
