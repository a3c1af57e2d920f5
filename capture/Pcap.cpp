#include "capture/Pcap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/FilterError.h"
#include "capture/DriverCounts.h"
#include "capture/FilterProgram.h"
#include "capture/RecordExtent.h"

namespace gander {

// The program the read runs again over records that show a VLAN tag; the
// reading thread takes its own reference once per read.
struct TPcapFilter {
  std::mutex FLock;
  std::shared_ptr<const TFilterProgram> FRecheck;  // nullptr: every record passes
  // Set before the reads begin; what the filters take besides their
  // expression.
  TFrameSelection FSelection;
};

namespace {

void* AllocateZeroed(size_t bytes) {
  return std::calloc(1, bytes);
}
void ReleaseBlock(void* block) {
  std::free(block);
}

// NDIS medium codes.
constexpr uint32_t MediumEthernet = 0;
constexpr uint32_t MediumWan = 3;

int32_t LinkTypeOf(const NetType& type) {
  const uint32_t medium = type.LinkType & 0xFF;
  if (medium == MediumEthernet) {
    switch (type.LinkSpeed) {
      case 100000000:
        return 100;
      case 10000000:
        return 1;
      default:
        return 101;
    }
  }
  return medium == MediumWan ? 101 : 1;
}

// The words the Linux driver's refusal (EMEDIUMTYPE) reads as, and the
// medium the adapter reported (NDIS's code; Npcap's own below 0, e.g. -1
// for its loopback adapter's 4-byte headers).
std::string NotEthernetText(uint32_t medium) {
  return "Wrong medium type (the adapter's frames are not Ethernet frames: medium " +
         std::to_string(static_cast<int32_t>(medium)) + ")";
}

std::string OpenAdapterError(const std::string& device) {
  return "Cannot Open Adapter \"" + device + "\"";
}

// What Gander captures, for those who ask it for something else.
constexpr const char* EthernetOnly = "Gander captures Ethernet adapters, one at a time";

// Why the driver did not open device, its kind by errno; an adapter of
// another medium and "any", which Linux's own tools take for every adapter
// at once, are told what Gander captures instead.
TCaptureFailure OpenFailure(const std::string& device) {
  TCaptureFailure failure = PcapEntryFailure(OpenAdapterError(device));
  if (IsOtherMedium(failure.Code)) {
    failure.Reason +=
        std::string(" (the adapter's frames are not Ethernet frames: ") + EthernetOnly + ")";
  } else if (failure.Code == ENODEV && device == "any") {
    failure.Kind = TFailureKind::NotEthernet;
    failure.Reason = std::string(EthernetOnly) +
                     ", and \"any\" is not one but all at once: capture each adapter on its own";
  }
  return failure;
}

// A name the driver would see cut short (too long for the name buffer, or
// with a NUL inside) could open another adapter, so it is refused whole.
bool FitsDriverName(const std::string& device) {
  return device.size() <= static_cast<size_t>(PcapDeviceNameMax) &&
         device.find('\0') == std::string::npos;
}

void SetErrorText(PPcap p, std::string_view text) {
  const size_t n = std::min(text.size(), sizeof p->errorText - 1);
  std::memcpy(p->errorText, text.data(), n);
  p->errorText[n] = '\0';
}

uint32_t ReadU32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

TPcapMemory PcapMemory = {&AllocateZeroed, &ReleaseBlock};

TCaptureFailure PcapEntryFailure(std::string text) {
  text += PacketFailureReason();
  return DriverFailure(std::move(text), errno);
}

PPcap PcapOpen(const std::string& device, int snaplen, bool promisc, int to_ms,
               std::string& errtext) {
  TCaptureFailure failure;
  PPcap p = PcapOpen(device, snaplen, promisc, to_ms, failure);
  if (p == nullptr) {
    errtext = failure.Text;
    errno = failure.Code;
  }
  return p;
}

namespace {

PPcap AllocatePcap(TCaptureFailure& failure) {
  PPcap p = static_cast<PPcap>(PcapMemory.Allocate(sizeof(TPcap)));
  if (p == nullptr) {
    failure = DriverFailure("Cannot allocate pcap object", ENOMEM);
  }
  return p;
}

// Everything an open does once p has its adapter: the adapter's filter
// bits and type, the buffers, the driver's buffer, the netmask. Releases p
// and returns nullptr when a step fails.
PPcap SetUpPcap(PPcap p, const std::string& device, int snaplen, bool promisc,
                TCaptureFailure& failure) {
  // Every failure below releases what was acquired through PcapClose, after
  // taking the errno the failed step left: releasing may change it.
  auto fail = [&p, &failure](TCaptureFailure failed) -> PPcap {
    failure = std::move(failed);
    PcapClose(p);
    return nullptr;
  };
  if (PacketDriverTraits.ResetsCounts) {
    p->counts = MakeDriverCounts();
  }
  errno = 0;
  if (!Packet32.PacketSetHwFilter(
          p->adapter, promisc ? NDIS_PACKET_TYPE_PROMISCUOUS : PacketDriverTraits.LocalFrames)) {
    return fail(PcapEntryFailure(promisc ? "Cannot set Device Filter to Promiscuous mode"
                                         : "Cannot set Device Filter to Directed mode"));
  }
  NetType type{};
  errno = 0;
  if (!Packet32.PacketGetNetType(p->adapter, &type)) {
    return fail(PcapEntryFailure("Cannot determine network type and speed"));
  }
  if (PacketDriverTraits.OpensOtherMedia && type.LinkType != MediumEthernet) {
    // Every layer above reads the frames as Ethernet frames.
    // Windows has no errno for it: the driver refused, and says why.
    return fail(
        {TFailureKind::NotEthernet, 0, OpenAdapterError(device), NotEthernetText(type.LinkType)});
  }
  p->linktype = LinkTypeOf(type);

  p->bufsize = PcapBufferSize;
  p->buffer = static_cast<uint8_t*>(PcapMemory.Allocate(PcapBufferSize));
  if (p->buffer == nullptr) {
    return fail(DriverFailure("Cannot allocate Link Header space", ENOMEM));
  }
  p->snapshot = snaplen;

  errno = 0;
  p->packet = Packet32.PacketAllocatePacket();
  if (p->packet == nullptr) {
    return fail(DriverFailure("Cannot allocate Global Packet Object", errno));
  }
  Packet32.PacketInitPacket(p->packet, p->buffer, PcapBufferSize);

  errno = 0;
  if (!PcapSetDriverBuffer(p, PcapDriverBufferSize)) {
    return fail(PcapEntryFailure("Not enough memory to allocate Driver buffer"));
  }
  p->netmask = AdapterNetmask(device);
  return p;
}

}  // namespace

PPcap PcapOpen(const std::string& device, int snaplen, bool promisc, int /*to_ms*/,
               TCaptureFailure& failure) {
  PPcap p = AllocatePcap(failure);
  if (p == nullptr) {
    return nullptr;
  }
  if (!FitsDriverName(device)) {
    failure = DriverFailure(OpenAdapterError(device), ENODEV);
    PcapClose(p);
    return nullptr;
  }
  // A copy: the Windows driver takes the name as writable text.
  std::string name = device;
  errno = 0;
  p->adapter = Packet32.PacketOpenAdapter(name.data());
  if (p->adapter == nullptr) {
    failure = OpenFailure(device);
    PcapClose(p);
    return nullptr;
  }
  return SetUpPcap(p, device, snaplen, promisc, failure);
}

bool PcapOpenRings(const std::string& device, uint32_t count, uint32_t spread, int snaplen,
                   bool promisc, std::vector<PPcap>& rings, TCaptureFailure& failure) {
  rings.clear();
  if (count == 1) {
    PPcap p = PcapOpen(device, snaplen, promisc, 0, failure);
    if (p != nullptr) {
      rings.push_back(p);
    }
    return p != nullptr;
  }
  if (PacketExtras.PacketOpenAdapterRings == nullptr) {
    failure = {TFailureKind::System, EOPNOTSUPP, OpenAdapterError(device),
               "this packet driver captures on one ring per adapter"};
    return false;
  }
  if (count == 0 || count > PACKET_RINGS_MAX || !FitsDriverName(device)) {
    failure = DriverFailure(OpenAdapterError(device),
                            count == 0 || count > PACKET_RINGS_MAX ? EINVAL : ENODEV);
    return false;
  }
  std::vector<ADAPTER*> adapters(count, nullptr);
  errno = 0;
  if (!PacketExtras.PacketOpenAdapterRings(device.c_str(), count, spread, adapters.data())) {
    failure = OpenFailure(device);
    return false;
  }
  // Each adapter becomes a pcap object's, or is closed here once one failed.
  std::vector<PPcap> opened;
  bool failed = false;
  for (ADAPTER* adapter : adapters) {
    PPcap p = failed ? nullptr : AllocatePcap(failure);
    if (p == nullptr) {
      Packet32.PacketCloseAdapter(adapter);
      failed = true;
      continue;
    }
    p->adapter = adapter;
    // Releases p, adapter and all, when it fails.
    p = SetUpPcap(p, device, snaplen, promisc, failure);
    failed = p == nullptr;
    if (p != nullptr) {
      opened.push_back(p);
    }
  }
  if (failed) {
    for (PPcap& p : opened) {
      PcapClose(p);
    }
    return false;
  }
  rings = std::move(opened);
  return true;
}

namespace {

// Where a walk keeps its resume position: the pcap object's own for
// PcapRead, a throwaway one for a read into a caller's buffer.
struct TWalkState {
  uint8_t*& FNextRecord;
  int32_t& FBytesLeft;
  uint64_t& FFiltered;
};

// What a read applies of the filter: the program it judges tagged frames
// with again (nullptr: every frame passes) and the bytes it keeps of each.
struct TReadFilter {
  std::shared_ptr<const TFilterProgram> FRecheck;
  uint32_t FSnapLength = FilterSnapLength;
};

// Cuts the record at record (in the reader's own buffer) to snapLength: the
// kernel cut the frames it judged already, not those it let through whole.
void CutRecord(uint8_t* record, uint32_t snapLength) {
  uint8_t* caplen = record + offsetof(bpf_hdr, bh_caplen);
  if (ReadU32(caplen) > snapLength) {
    std::memcpy(caplen, &snapLength, sizeof snapLength);
  }
}

// Whether the record at pos passes the user-space half of the filter.
bool Passes(const TFilterProgram* recheck, const uint8_t* record, const TRecordExtent& extent) {
  if (recheck == nullptr) {
    return true;
  }
  const uint32_t wireLength = ReadU32(record + offsetof(bpf_hdr, bh_datalen));
  return RecheckAccepts(*recheck, record + extent.FrameStart,
                        static_cast<uint32_t>(extent.FrameEnd - extent.FrameStart), wireLength);
}

// Hands out the records in [pos, end) of buffer that pass recheck (nullptr:
// all), up to count (all when count <= 0); the position after each record is
// saved before its handler runs, so a handler that throws leaves the walk to
// resume after its frame.
int WalkRecords(uint8_t* buffer, size_t pos, size_t end, int count, TPcapHandler handler,
                void* user, TWalkState state, const TReadFilter& filter) {
  const TFilterProgram* recheck = filter.FRecheck.get();
  int handed = 0;
  while (pos < end) {
    const TRecordExtent extent = ExtentOf(buffer, pos, end);
    if (extent.FrameEnd == 0) {
      break;
    }
    // Frames end within the buffer, whose size is a multiple of 4, so the
    // aligned next position does too.
    const size_t next = NextRecord(pos, extent);
    if (!Passes(recheck, buffer + pos, extent)) {
      std::atomic_ref(state.FFiltered).fetch_add(1, std::memory_order_relaxed);
      pos = next;
      continue;
    }
    CutRecord(buffer + pos, filter.FSnapLength);
    state.FNextRecord = buffer + next;
    state.FBytesLeft = static_cast<int32_t>(static_cast<int64_t>(end) - static_cast<int64_t>(next));
    handler(user, reinterpret_cast<const bpf_hdr*>(buffer + pos), buffer + pos + extent.FrameStart);
    ++handed;
    pos = next;
    if (count > 0 && handed >= count) {
      return handed;
    }
  }
  state.FBytesLeft = 0;
  return handed;
}

TReadFilter ReadFilterOf(PPcap p) {
  TPcapFilter* filter = std::atomic_ref(p->filter).load(std::memory_order_acquire);
  if (filter == nullptr) {
    return {};
  }
  std::lock_guard lock(filter->FLock);
  return {filter->FRecheck, filter->FSelection.SnapLength};
}

bool Receive(PPcap p, PACKET* packet) {
  if (!PcapDriverReceive(p, packet)) {
    SetErrorText(p, "Read Error: PacketRecievePacket failed" + PacketFailureReason());
    return false;
  }
  return true;
}

}  // namespace

int PcapRead(PPcap p, int count, TPcapHandler handler, void* user) {
  if (p == nullptr) {
    return -1;
  }
  if (handler == nullptr) {
    SetErrorText(p, "Read Error: no frame handler");
    return -1;
  }

  uint8_t* const buffer = p->buffer;
  size_t pos;
  size_t end;
  if (p->bytesLeft == 0) {
    if (!Receive(p, p->packet)) {
      return -1;
    }
    pos = 0;
    end = std::min<size_t>(p->packet->ulBytesReceived, static_cast<size_t>(p->bufsize));
  } else if (p->bytesLeft < 0) {
    // The last read stopped on a record whose padding reached past the data:
    // nothing is left of that receive.
    p->bytesLeft = 0;
    return 0;
  } else {
    pos = static_cast<size_t>(p->nextRecord - buffer);
    end = pos + static_cast<size_t>(p->bytesLeft);
  }
  return WalkRecords(buffer, pos, end, count, handler, user,
                     {p->nextRecord, p->bytesLeft, p->filtered}, ReadFilterOf(p));
}

int PcapReadInto(PPcap p, const TPcapReceiveBuffer& into, TPcapHandler handler, void* user) {
  if (p == nullptr) {
    return -1;
  }
  if (handler == nullptr || into.packet == nullptr || into.bytes == nullptr || into.size <= 0 ||
      into.size % 4 != 0) {
    SetErrorText(p, "Read Error: no frame handler or receive buffer");
    return -1;
  }
  if (!Receive(p, into.packet)) {
    return -1;
  }
  const size_t end = std::min<size_t>(into.packet->ulBytesReceived, static_cast<size_t>(into.size));
  uint8_t* nextRecord = nullptr;
  int32_t bytesLeft = 0;
  return WalkRecords(into.bytes, 0, end, 0, handler, user, {nextRecord, bytesLeft, p->filtered},
                     ReadFilterOf(p));
}

bool PcapLends(PPcap p) {
  return p != nullptr && PacketExtras.PacketLendFrames != nullptr &&
         PacketExtras.PacketReturnFrames != nullptr;
}

int PcapLend(PPcap p, PACKET_FRAME* frames, uint32_t capacity, uint64_t& ticket) {
  ticket = 0;
  if (p == nullptr) {
    return -1;
  }
  if (!PcapLends(p) || frames == nullptr || capacity == 0) {
    SetErrorText(p, "Read Error: no driver lending or no room for frames");
    errno = EINVAL;
    return -1;
  }
  PACKET_LOAN loan{frames, capacity, 0, 0};
  if (!PacketExtras.PacketLendFrames(p->adapter, &loan, 1)) {
    SetErrorText(p, "Read Error: PacketRecievePacket failed");
    return -1;
  }
  ticket = loan.Ticket;
  const uint32_t count = std::min(loan.Count, capacity);
  const TReadFilter filter = ReadFilterOf(p);
  if (filter.FRecheck == nullptr && filter.FSnapLength == FilterSnapLength) {
    return static_cast<int>(count);
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    PACKET_FRAME frame = frames[i];
    if (filter.FRecheck != nullptr &&
        !RecheckAccepts(*filter.FRecheck, frame.Data, frame.Captured, frame.WireLength)) {
      std::atomic_ref(p->filtered).fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    frame.Captured = std::min(frame.Captured, filter.FSnapLength);
    frames[kept++] = frame;
  }
  return static_cast<int>(kept);
}

bool PcapReturn(PPcap p, uint64_t ticket) {
  if (!PcapLends(p)) {
    errno = EINVAL;
    return false;
  }
  return PacketExtras.PacketReturnFrames(p->adapter, ticket) != 0;
}

bool PcapSetImmediate(PPcap p, bool immediate, TCaptureFailure& failure) {
  if (p == nullptr || PacketExtras.PacketSetMinToCopy == nullptr) {
    failure = {TFailureKind::System, EOPNOTSUPP, "Cannot set immediate mode",
               "this packet driver has none"};
    return false;
  }
  errno = 0;
  if (!PacketExtras.PacketSetMinToCopy(p->adapter, immediate ? 0 : 1)) {
    failure = PcapEntryFailure("Cannot set immediate mode");
    return false;
  }
  return true;
}

namespace {

TPcapFilter& FilterOf(PPcap p) {
  std::atomic_ref filter(p->filter);
  if (TPcapFilter* existing = filter.load(std::memory_order_acquire)) {
    return *existing;
  }
  // Only the one thread that sets filters gets here; the reader only loads.
  auto* made = new TPcapFilter;
  filter.store(made, std::memory_order_release);
  return *made;
}

}  // namespace

bool PcapSetFilter(PPcap p, const std::string& expression, TCaptureFailure& failure) {
  if (p == nullptr) {
    failure = EndedFailure("No adapter to filter");
    return false;
  }
  TFilterProgram program;
  std::string compileError;
  if (!CompileFilter(expression, p->netmask, program, compileError)) {
    failure = {TFailureKind::BadFilter, 0, BadFilterText(expression, compileError), ""};
    return false;
  }
  TPcapFilter& filter = FilterOf(p);
  std::vector<bpf_insn> kernel;
  for (const TFilterInstruction& instruction : KernelProgramOf(program, filter.FSelection)) {
    kernel.push_back({instruction.Code, instruction.Jt, instruction.Jf, instruction.K});
  }
  bpf_program installed{static_cast<uint32_t>(kernel.size()), kernel.data()};
  errno = 0;
  if (!PcapDriverSetBpf(p, &installed)) {
    failure = PcapEntryFailure("Cannot install filter \"" + expression + "\"");
    return false;
  }
  // After the kernel's swap: frames already in the ring that show a tag are
  // judged by the new program, which a frame passing both filters passes.
  std::shared_ptr<const TFilterProgram> recheck;
  if (!AcceptsEveryFrame(program)) {
    recheck = std::make_shared<const TFilterProgram>(std::move(program));
  }
  std::lock_guard lock(filter.FLock);
  filter.FRecheck = std::move(recheck);
  return true;
}

bool PcapSetSelection(PPcap p, const TFrameSelection& selection, TCaptureFailure& failure) {
  if (p == nullptr) {
    failure = EndedFailure("No adapter to select frames on");
    return false;
  }
  if (selection.SnapLength == 0 || selection.SnapLength > FilterSnapLength) {
    failure = {TFailureKind::System, EINVAL, "Cannot set the snapshot length",
               std::to_string(selection.SnapLength) + " is not from 1 to " +
                   std::to_string(FilterSnapLength)};
    return false;
  }
  if (selection.Direction != TSelectedDirection::Both && !KernelSelectsDirection()) {
    failure = {TFailureKind::System, EOPNOTSUPP, "Cannot capture one direction only",
               "this packet driver cannot tell received frames from sent ones"};
    return false;
  }
  TPcapFilter& filter = FilterOf(p);
  std::lock_guard lock(filter.FLock);
  filter.FSelection = selection;
  return true;
}

bool PcapStopIntake(PPcap p, TCaptureFailure& failure) {
  if (p == nullptr) {
    failure = EndedFailure("No adapter to stop");
    return false;
  }
  // A driver that would empty its buffer for the program counts instead.
  if (PcapFreezeIntake(p)) {
    return true;
  }
  bpf_insn rejectAll{BPF_RET | BPF_K, 0, 0, 0};
  bpf_program program{1, &rejectAll};
  errno = 0;
  if (!Packet32.PacketSetBpf(p->adapter, &program)) {
    failure = PcapEntryFailure("Cannot stop the adapter's intake");
    return false;
  }
  return true;
}

bool PcapSendFrame(PPcap p, const uint8_t* frame, uint32_t length, TCaptureFailure& failure) {
  if (p == nullptr || frame == nullptr) {
    failure = DriverFailure("No adapter or frame to send", EINVAL);
    return false;
  }
  errno = 0;
  PACKET* packet = Packet32.PacketAllocatePacket();
  if (packet == nullptr) {
    failure = DriverFailure("Cannot allocate a packet to send", errno);
    return false;
  }
  // The driver only reads the frame.
  Packet32.PacketInitPacket(packet, const_cast<uint8_t*>(frame), length);
  errno = 0;
  const bool sent = Packet32.PacketSendPacket(p->adapter, packet, 1);
  const std::string driverReason = sent ? std::string() : PacketFailureReason();
  const int reason = errno;
  Packet32.PacketFreePacket(packet);
  if (!sent) {
    failure = DriverFailure("Cannot send the frame" + driverReason, reason);
    if (reason == EPERM) {
      // The driver refuses on an adapter the capture helper opened.
      failure.Reason = "capture rights do not include sending";
    }
  }
  return sent;
}

uint64_t PcapFilteredFrames(PPcap p) {
  return p == nullptr ? 0 : std::atomic_ref(p->filtered).load(std::memory_order_relaxed);
}

void PcapClose(PPcap& p) {
  if (p == nullptr) {
    return;
  }
  if (p->adapter != nullptr) {
    Packet32.PacketCloseAdapter(p->adapter);
  }
  if (p->packet != nullptr) {
    Packet32.PacketFreePacket(p->packet);
  }
  if (p->buffer != nullptr) {
    PcapMemory.Release(p->buffer);
  }
  delete p->filter;
  FreeDriverCounts(p->counts);
  PcapMemory.Release(p);
  p = nullptr;
}

}  // namespace gander
