// The pcap object: one open adapter of the packet driver, the buffer the
// driver fills with capture records, and the walk that hands each frame to
// a handler. The joined list of adapter names is in capture/AdapterNames.h,
// which this header includes.
//
// Thread rules: a pcap object is used by one thread at a time. PcapRead may
// run on a worker thread; PcapOpen and PcapClose run while no read runs.
// Its adapter field never changes after PcapOpen, so another thread may
// pass it to PacketGetStats while a read runs (the driver allows that).
// Nothing here throws: failures come back as nullptr, false or -1 plus a
// text, or as a TCaptureFailure that also gives their kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AdapterNames.h"
#include "CaptureFailure.h"
#include "Packet32.h"
#include "bpf.h"

namespace gander {

inline constexpr int32_t PcapBufferSize = 256000;
inline constexpr int PcapDriverBufferSize = 1000000;
inline constexpr int PcapDeviceNameMax = 2047;
inline constexpr int PcapErrorTextSize = 256;

struct TPcapFilter;
struct TDriverCounts;
struct TFrameSelection;  // capture/FilterProgram.h

// Allocated zero-filled by PcapOpen and released only by PcapClose.
struct TPcap {
  ADAPTER* adapter;
  PACKET* packet;
  int32_t snapshot;
  int32_t linktype;
  int32_t bufsize;
  uint8_t* buffer;
  uint8_t* nextRecord;                // where the walk resumes when a read stopped early
  int32_t bytesLeft;                  // record bytes not yet handed out; 0: receive afresh
  char errorText[PcapErrorTextSize];  // NUL-terminated, the last read error
  // The user-space half of the filter PcapSetFilter installed; nullptr
  // before the first one. Set once, then read by the reading thread.
  TPcapFilter* filter;
  // Frames the user-space half of the filter rejected; written by the
  // reading thread, read with PcapFilteredFrames.
  uint64_t filtered;
  // The IPv4 mask of the adapter's network as PcapOpen found it
  // (AdapterNetmask, capture/FilterProgram.h; 0: none), which PcapSetFilter
  // compiles with, as tcpdump looks it up once it opened its interface.
  uint32_t netmask;
  // The counts of the driver's resets before (capture/DriverCounts.h);
  // nullptr over a driver that keeps its counts.
  TDriverCounts* counts;
};
using PPcap = TPcap*;

// Called once per frame. Both pointers address the pcap object's buffer and
// are valid only during the call.
using TPcapHandler = void (*)(void* user, const bpf_hdr* header, const uint8_t* data);

// Right after a driver entry failed: text, with the system's reason where
// the driver keeps it apart from errno (Windows), as a failure of the kind
// and errno it comes to.
TCaptureFailure PcapEntryFailure(std::string text);

// Opens device with its buffers; nullptr with errtext set on failure, having
// released whatever it had acquired, and errno saying why where the driver
// did (ENODEV: no such adapter; EPERM or EACCES: no right to capture; 0:
// none). to_ms is accepted and not used: the caller sets the read timeout
// itself.
PPcap PcapOpen(const std::string& device, int snaplen, bool promisc, int to_ms,
               std::string& errtext);
// The same with the failure as a value: failure.Text is what errtext would
// be, Code the errno, Kind what it amounts to.
PPcap PcapOpen(const std::string& device, int snaplen, bool promisc, int to_ms,
               TCaptureFailure& failure);

// Opens count pcap objects on device, each on a ring of its own, the rings
// joined in one group of their own over which the driver spreads the
// device's frames (PacketOpenAdapterRings: spread PACKET_RINGS_BY_FLOW or
// PACKET_RINGS_BY_CPU); each is then a pcap object like any, its filter and
// buffer its own, read by a thread of its own. A count of 1 is PcapOpen.
// False with failure set, rings empty and everything released, when one
// fails; EOPNOTSUPP over a driver without several rings (Windows).
bool PcapOpenRings(const std::string& device, uint32_t count, uint32_t spread, int snaplen,
                   bool promisc, std::vector<PPcap>& rings, TCaptureFailure& failure);

// Compiles expression (tcpdump's filter language, capture/FilterProgram.h)
// with p->netmask, so that `ip broadcast` means the adapter's network's
// broadcast, and installs it on p through PacketSetBpf: from then on only frames it
// accepts are handed out. The empty expression accepts every frame. False
// with failure set when it does not compile (BadFilter, e.g. `Bad filter
// "tcp prot 80": ...` with libpcap's message) or the driver refuses it; the
// filter in place then stays. May run on another thread while a read runs:
// a frame passing both the old and the new filter is handed out once. Npcap
// empties its buffer for the new program: the frames it held count as
// dropped, and the call waits for a receive in progress
// (capture/DriverCounts.h).
//
// The kernel judges only the frames it took no VLAN tag out of and lets
// the others through; the read judges these records again, tag in place,
// and hands out only those the program accepts (capture/FilterProgram.h).
bool PcapSetFilter(PPcap p, const std::string& expression, TCaptureFailure& failure);

// What the filters PcapSetFilter installs from then on take besides their
// expression (capture/FilterProgram.h): the frames of one direction only,
// judged in the kernel, so the driver neither keeps nor counts the others;
// each frame cut to selection.SnapLength, by the kernel and, for those it
// lets through for the read to judge, by the reads. Set it before the
// first read and install a filter after it (the empty expression will
// do). False with failure set where the driver cannot tell directions
// (EOPNOTSUPP) or the snapshot length is out of range (EINVAL).
bool PcapSetSelection(PPcap p, const TFrameSelection& selection, TCaptureFailure& failure);

// Lets no new frame into the driver: installs a program that rejects every
// frame, so the driver neither keeps nor counts any more. Over a driver
// that empties its buffer for a program (Npcap, capture/DriverCounts.h) it
// installs none: it freezes the counts, and the reads hand out only the
// frames the driver held. Either way what it holds already stays to be
// read. False with failure set when the driver refuses.
bool PcapStopIntake(PPcap p, TCaptureFailure& failure);

// Sends frame (length bytes, from its Ethernet header on) on p's adapter.
// False with failure set, e.g. Permission (EPERM) where the right to capture
// does not include sending, or EMSGSIZE for a frame beyond the MTU.
bool PcapSendFrame(PPcap p, const uint8_t* frame, uint32_t length, TCaptureFailure& failure);

// Hands out up to count frames (all that one receive brought when count <= 0)
// and returns how many, or -1 when the receive failed (p->errorText says so;
// the object stays usable).
int PcapRead(PPcap p, int count, TPcapHandler handler, void* user);

// A receive buffer of the caller's: a descriptor from PacketAllocatePacket
// bound with PacketInitPacket to bytes, size bytes long (a multiple of 4).
struct TPcapReceiveBuffer {
  PACKET* packet;
  uint8_t* bytes;
  int32_t size;
};

// Like PcapRead with count 0, but the receive fills the caller's buffer, so
// the frames handed out stay valid until the caller reuses it: a reader can
// keep several receives in flight. PcapRead's resume position is neither
// used nor changed; a handler that throws drops the rest of this receive.
int PcapReadInto(PPcap p, const TPcapReceiveBuffer& into, TPcapHandler handler, void* user);

// Whether p's driver lends frames straight from its ring (PacketExtras,
// capture/Packet32.h), so a reader may take PcapLend over PcapReadInto.
bool PcapLends(PPcap p);

// Like PcapReadInto, but with no copy: the driver lends the frames of its
// next ring block, up to capacity of them, into frames (one receive: it
// waits as PacketReceivePacket does). Those the user-space half of the
// filter rejects are taken out (and counted, PcapFilteredFrames); returns
// how many are left, in order from frames[0], or -1 when the driver failed
// (p->errorText says so, errno why). ticket is set to what gives the loan
// back, 0 when nothing was lent; every nonzero ticket must go back through
// PcapReturn, oldest first, even when no frame was left. The frames stay
// valid until then, or until PcapClose.
int PcapLend(PPcap p, PACKET_FRAME* frames, uint32_t capacity, uint64_t& ticket);
// Gives a loan back; false (errno EINVAL) unless ticket is the oldest one
// still out. Reads, a new driver buffer and resets fail while any is out.
bool PcapReturn(PPcap p, uint64_t ticket);

// Immediate mode: the driver hands every frame over as it arrives, not in
// ring blocks (PacketSetMinToCopy 0). False with failure set where the
// driver has no such mode (EOPNOTSUPP) or refuses.
bool PcapSetImmediate(PPcap p, bool immediate, TCaptureFailure& failure);

// Frames the reads took from the driver and the user-space half of the
// filter rejected: the driver counted them as received, yet they are never
// handed out. Any thread, while p is open.
uint64_t PcapFilteredFrames(PPcap p);

// Releases the pcap object and sets p to nullptr; nothing when p is nullptr.
void PcapClose(PPcap& p);

// The allocator behind the pcap object and its buffer; tests replace it to
// make an allocation fail and to count what is released.
struct TPcapMemory {
  void* (*Allocate)(size_t bytes);  // zero-filled, nullptr on failure
  void (*Release)(void* block);
};
extern TPcapMemory PcapMemory;

}  // namespace gander
