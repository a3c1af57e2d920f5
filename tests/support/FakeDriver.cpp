#include "tests/support/FakeDriver.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace gander {

namespace {
// The table holds plain function pointers with no room for an object, so the entries find theirs
// here. Null while no fake lives.
TFakeDriver* Instance = nullptr;
}  // namespace

int TFakeCalls::Count(std::string_view entry) const {
  return static_cast<int>(std::count(Entries.begin(), Entries.end(), entry));
}

TFakeDriver::TFakeDriver() : FSaved(Packet32) {
  if (Instance != nullptr) {
    std::abort();  // two fakes would fight over one table
  }
  Instance = this;
  TPacketEntries e = MissingPacketEntries();
  e.PacketGetAdapterNames = &GetAdapterNames;
  e.PacketOpenAdapter = &OpenAdapter;
  e.PacketCloseAdapter = &CloseAdapter;
  e.PacketAllocatePacket = &AllocatePacket;
  e.PacketInitPacket = &InitPacket;
  e.PacketFreePacket = &FreePacket;
  e.PacketReceivePacket = &ReceivePacket;
  e.PacketSetHwFilter = &SetHwFilter;
  e.PacketSetBuff = &SetBuff;
  e.PacketSendPacket = &SendPacket;
  e.PacketSetBpf = &SetBpf;
  e.PacketGetNetType = &GetNetType;
  e.PacketGetStats = &GetStats;
  e.PacketSetReadTimeout = &SetReadTimeout;
  Packet32 = e;
  // A driver of records: the capture layer copies, as from a driver that
  // cannot lend frames in place.
  PacketExtras = {};
}

TFakeDriver::~TFakeDriver() {
  Packet32 = FSaved;
  PacketExtras = FSavedLend;
  Instance = nullptr;
}

TFakeDriver& TFakeDriver::Current() {
  // Needs a living fake. The entries are reached through the table, which holds them only during
  // that time.
  return *Instance;
}

void TFakeDriver::PushReceive(TFakeReceive receive) {
  {
    std::lock_guard lock(FMutex);
    FScript.push_back(std::move(receive));
  }
  // Signalled after the lock is released, so a woken receiver does not run straight into a held
  // mutex.
  FScriptChanged.notify_all();
}

void TFakeDriver::PushRecords(std::vector<uint8_t> records) {
  PushReceive(TFakeReceive{true, std::move(records), std::nullopt});
}

void TFakeDriver::PushFailure(int error) {
  PushReceive(TFakeReceive{false, {}, std::nullopt, error});
}

size_t TFakeDriver::Backlog() const {
  std::lock_guard lock(FMutex);
  return FScript.size();
}

TFakeCalls TFakeDriver::Calls() const {
  std::lock_guard lock(FMutex);
  // A copy taken under the lock, so a test can read it while other threads keep calling. The live
  // counts are not kept in FCalls but taken from the handle containers at this moment.
  TFakeCalls calls = FCalls;
  calls.LiveAdapters = static_cast<int>(FAdapters.size());
  calls.LivePackets = static_cast<int>(FPackets.size());
  return calls;
}

// Callers hold FMutex.
void TFakeDriver::Log(const char* entry) {
  FCalls.Entries.emplace_back(entry);
}

bool TFakeDriver::IsLiveAdapter(ADAPTER* adapter) const {
  // Callers hold FMutex. Only the address is compared, so a stale handle can be checked without
  // touching what it points to.
  return FAdapters.contains(adapter);
}

bool TFakeDriver::IsLivePacket(PACKET* packet) const {
  return FPackets.contains(packet);
}

namespace {

// The real driver's answer: the whole list, or the whole names that fit
// and ENOBUFS; size becomes the units the whole list takes.
PacketBool WriteNameList(const std::u16string& list, char16_t* names, uint32_t& size) {
  // The capacity has to be saved first, because size is overwritten with the length of the whole
  // list.
  const uint32_t room = size;
  size = static_cast<uint32_t>(list.size());
  if (list.size() <= room) {
    std::copy(list.begin(), list.end(), names);
    return 1;
  }
  // Whole names, each followed by its NUL, while the closing NUL fits too.
  size_t end = 0;
  // With u"eth0\0lo\0\0" (9 units) and room for 7, the NUL at 4 needs 6 units and fits, so end
  // becomes 5. The next, at 7, needs 9 and stops the loop. The nul > end test stops at an empty
  // name, which is the closing NUL.
  for (size_t nul = list.find(u'\0'); nul != std::u16string::npos && nul > end && nul + 2 <= room;
       nul = list.find(u'\0', end)) {
    end = nul + 1;
  }
  std::copy_n(list.begin(), end, names);
  // Closes the cut list with one more NUL, or with two when no name fitted, but never writes past
  // room. With room 0 nothing is written.
  std::fill_n(names + end, std::min<size_t>(end == 0 ? 2 : 1, room - end), u'\0');
  errno = ENOBUFS;
  return 0;
}

}  // namespace

PacketBool TFakeDriver::GetAdapterNames(char16_t* names, uint32_t* size) {
  TFakeDriver& d = Current();
  std::lock_guard lock(d.FMutex);
  d.Log("PacketGetAdapterNames");
  d.FCalls.NamesSizeOnEntry = *size;
  d.FCalls.NamesSizesOnEntry.push_back(*size);
  if (!d.AdapterNameLists.empty()) {
    // The size was pushed just above, so this is the zero-based number of the call. With two
    // lists, the third call has index 2, which is held at 1, the last list.
    const size_t call = d.FCalls.NamesSizesOnEntry.size() - 1;
    return WriteNameList(d.AdapterNameLists[std::min(call, d.AdapterNameLists.size() - 1)], names,
                         *size);
  }
  // This mode succeeds even when the names are cut. AdapterNamesSize lets a test report a size
  // that differs from what was written.
  const uint32_t units = std::min(static_cast<uint32_t>(d.AdapterNames.size()), *size);
  std::copy_n(d.AdapterNames.data(), units, names);
  *size = d.AdapterNamesSize.value_or(units);
  return 1;
}

ADAPTER* TFakeDriver::OpenAdapter(const char* name) {
  TFakeDriver& d = Current();
  std::lock_guard lock(d.FMutex);
  d.Log("PacketOpenAdapter");
  d.FCalls.OpenedNames.emplace_back(name);
  if (d.FailOpen) {
    errno = d.OpenErrno;
    return nullptr;
  }
  // Never dereferenced by the capture layer: a distinct address is enough.
  auto* adapter = reinterpret_cast<ADAPTER*>(d.FNextAdapter);
  // Addresses are not used again (0x1000, then 0x1010, and so on), so a handle that was closed
  // stays recognisable as foreign.
  d.FNextAdapter += 16;
  d.FAdapters.insert(adapter);
  return adapter;
}

void TFakeDriver::CloseAdapter(ADAPTER* adapter) {
  TFakeDriver& d = Current();
  std::lock_guard lock(d.FMutex);
  d.Log("PacketCloseAdapter");
  // Nothing erased means the handle was never given out or was closed before.
  if (d.FAdapters.erase(adapter) == 0) {
    ++d.FCalls.ForeignHandles;
  }
}

PACKET* TFakeDriver::AllocatePacket() {
  TFakeDriver& d = Current();
  std::lock_guard lock(d.FMutex);
  d.Log("PacketAllocatePacket");
  if (d.FailAllocatePacket) {
    errno = ENOMEM;
    return nullptr;
  }
  auto packet = std::make_unique<PACKET>();
  PACKET* handle = packet.get();
  // The map owns the packet under its own address. Moving the unique_ptr does not move the PACKET,
  // so handle stays valid until FreePacket erases it.
  d.FPackets.emplace(handle, std::move(packet));
  return handle;
}

void TFakeDriver::InitPacket(PACKET* packet, void* buffer, uint32_t length) {
  TFakeDriver& d = Current();
  std::lock_guard lock(d.FMutex);
  d.Log("PacketInitPacket");
  d.FCalls.InitBuffer = buffer;
  d.FCalls.InitLength = length;
  d.FCalls.BoundBuffers.emplace_back(static_cast<const uint8_t*>(buffer), length);
  // Checked before the writes below, since an unknown packet may point to freed memory. The
  // arguments are recorded either way.
  if (!d.IsLivePacket(packet)) {
    ++d.FCalls.ForeignHandles;
    return;
  }
  packet->Buffer = buffer;
  packet->Length = length;
}

void TFakeDriver::FreePacket(PACKET* packet) {
  TFakeDriver& d = Current();
  std::lock_guard lock(d.FMutex);
  d.Log("PacketFreePacket");
  if (d.FPackets.erase(packet) == 0) {
    ++d.FCalls.ForeignHandles;
  }
}

PacketBool TFakeDriver::ReceivePacket(ADAPTER* adapter, PACKET* packet, PacketBool wait) {
  TFakeDriver& d = Current();
  // A unique_lock, because the wait below must release FMutex to let another thread push a
  // receive.
  std::unique_lock lock(d.FMutex);
  d.Log("PacketReceivePacket");
  if (!d.IsLiveAdapter(adapter) || !d.IsLivePacket(packet)) {
    ++d.FCalls.ForeignHandles;
    errno = EBADF;
    return 0;
  }
  if (d.FailReceive) {
    errno = EIO;
    return 0;
  }
  if (wait) {
    // Waits for the timeout SetReadTimeout last stored. Until one is set it is 0, so an empty
    // script is answered at once.
    d.FScriptChanged.wait_for(lock, std::chrono::milliseconds(d.FCalls.ReadTimeout),
                              [&d] { return !d.FScript.empty(); });
  }
  // Running out of time is not an error: the call succeeds with zero bytes.
  if (d.FScript.empty()) {
    packet->ulBytesReceived = 0;
    return 1;
  }
  const TFakeReceive receive = std::move(d.FScript.front());
  d.FScript.pop_front();
  if (!receive.Succeeds) {
    errno = receive.Errno;
    return 0;
  }
  // The copy is cut to the bound buffer but the reported count is not: 100 bytes of Records into a
  // 60-byte buffer copy 60 and report 100, unless ReportedBytes says otherwise.
  const size_t bytes = std::min<size_t>(receive.Records.size(), packet->Length);
  std::memcpy(packet->Buffer, receive.Records.data(), bytes);
  packet->ulBytesReceived =
      receive.ReportedBytes.value_or(static_cast<uint32_t>(receive.Records.size()));
  return 1;
}

PacketBool TFakeDriver::SetHwFilter(ADAPTER* adapter, uint32_t filter) {
  TFakeDriver& d = Current();
  std::lock_guard lock(d.FMutex);
  d.Log("PacketSetHwFilter");
  d.FCalls.HwFilter = filter;
  // A foreign handle is only counted here; the call still gives its configured answer, unlike
  // ReceivePacket, which fails with EBADF.
  d.FCalls.ForeignHandles += d.IsLiveAdapter(adapter) ? 0 : 1;
  return d.FailHwFilter ? 0 : 1;
}

PacketBool TFakeDriver::SetBpf(ADAPTER* adapter, bpf_program* program) {
  TFakeDriver& d = Current();
  std::lock_guard lock(d.FMutex);
  d.Log("PacketSetBpf");
  d.FCalls.ForeignHandles += d.IsLiveAdapter(adapter) ? 0 : 1;
  if (d.FailSetBpf) {
    errno = EINVAL;
    return 0;
  }
  // Copied, so the recorded program does not depend on the caller's memory. bf_len counts
  // instructions, not bytes. A refused program leaves the earlier one recorded.
  d.FCalls.Program.assign(program->bf_insns, program->bf_insns + program->bf_len);
  return 1;
}

PacketBool TFakeDriver::SendPacket(ADAPTER* adapter, PACKET* packet, PacketBool) {
  TFakeDriver& d = Current();
  std::lock_guard lock(d.FMutex);
  d.Log("PacketSendPacket");
  // Adds one if either handle is unknown, and still just one if both are.
  d.FCalls.ForeignHandles += d.IsLiveAdapter(adapter) && d.IsLivePacket(packet) ? 0 : 1;
  if (d.SendErrno != 0) {
    errno = d.SendErrno;
    return 0;
  }
  const auto* bytes = static_cast<const uint8_t*>(packet->Buffer);
  // The frame is copied, so the caller may reuse its buffer for the next one.
  d.FCalls.Sent.emplace_back(bytes, bytes + packet->Length);
  return 1;
}

PacketBool TFakeDriver::SetBuff(ADAPTER* adapter, int bytes) {
  TFakeDriver& d = Current();
  std::lock_guard lock(d.FMutex);
  d.Log("PacketSetBuff");
  d.FCalls.BuffBytes = bytes;
  d.FCalls.ForeignHandles += d.IsLiveAdapter(adapter) ? 0 : 1;
  return d.FailSetBuff ? 0 : 1;
}

PacketBool TFakeDriver::GetNetType(ADAPTER* adapter, NetType* type) {
  TFakeDriver& d = Current();
  std::lock_guard lock(d.FMutex);
  d.Log("PacketGetNetType");
  d.FCalls.ForeignHandles += d.IsLiveAdapter(adapter) ? 0 : 1;
  // Leaves both *type and errno as they were.
  if (d.FailNetType) {
    return 0;
  }
  *type = d.Network;
  return 1;
}

PacketBool TFakeDriver::GetStats(ADAPTER* adapter, bpf_stat* stats) {
  TFakeDriver& d = Current();
  std::lock_guard lock(d.FMutex);
  d.Log("PacketGetStats");
  d.FCalls.ForeignHandles += d.IsLiveAdapter(adapter) ? 0 : 1;
  if (d.FailGetStats) {
    errno = EIO;
    return 0;
  }
  *stats = d.Stats;
  return 1;
}

PacketBool TFakeDriver::SetReadTimeout(ADAPTER* adapter, int milliseconds) {
  TFakeDriver& d = Current();
  std::lock_guard lock(d.FMutex);
  d.Log("PacketSetReadTimeout");
  d.FCalls.ForeignHandles += d.IsLiveAdapter(adapter) ? 0 : 1;
  // A failed call returns before the store, so receives go on using the earlier timeout.
  if (d.FailSetReadTimeout) {
    errno = ENOMEM;
    return 0;
  }
  d.FCalls.ReadTimeout = milliseconds;
  return 1;
}

}  // namespace gander
