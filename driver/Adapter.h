// An open adapter: capture on one interface that delivers Ethernet frames,
// and the settings the driver entries change. Two kinds: TSocketAdapter,
// whose own AF_PACKET socket captures (the caller has CAP_NET_RAW), and
// THelperAdapter, for which the capture helper captures and copies the
// frames over (the caller is in the helper's group); the entries mean the
// same on both, except that only the first sends.
//
// Capture runs from open to close. Changing the ring (its size, or the read
// timeout, which is its block timeout) rebuilds it and discards the frames
// it held; callers configure before they read.
//
// Thread rules: one thread at a time per adapter, except that Statistics
// may be called from any thread at any time while the adapter lives, a
// blocked Receive on another thread included. Every call reports failure
// as an errno value (0 or a value result for success) and throws nothing but
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "base/bpf.h"
#include "driver/CaptureHelper.h"
#include "driver/FrameLoans.h"
#include "driver/Packet.h"
#include "driver/RecordWriter.h"
#include "driver/RingWalk.h"
#include "driver/SlotWalk.h"

namespace gander {

struct ADAPTER {
  // The error is an errno: ENODEV for an unknown name, EPERM without
  // CAP_NET_RAW and no trusted capture helper at helperPath (nullptr: do
  // not ask one), EACCES when the helper refuses the caller, EDQUOT when
  // the caller runs as many captures as the install allows a user,
  // EMEDIUMTYPE for an interface that does not deliver Ethernet frames.
  static std::expected<std::unique_ptr<ADAPTER>, int> Open(
      const char* name, const char* helperPath = CaptureHelperPath);
  // count adapters of the interface name, one ring each, joined in one
  // PACKET_FANOUT group of their own that spreads the frames over them
  // as spread says (helper/RingGroup.h); one adapter, in no group, for a
  // count of 1. The errors are Open's, EINVAL for a count or spread out of
  // range, ENETDOWN while the interface is down (the kernel joins no
  // socket to a group then), EOPNOTSUPP where the kernel cannot make a
  // group of one's own.
  static std::expected<std::vector<std::unique_ptr<ADAPTER>>, int> OpenRings(
      const char* name, uint32_t count, uint32_t spread,
      const char* helperPath = CaptureHelperPath);

  ADAPTER() = default;
  virtual ~ADAPTER() = default;
  ADAPTER(const ADAPTER&) = delete;
  ADAPTER& operator=(const ADAPTER&) = delete;

  // Fills buffer with capture records of the frames captured so far, as
  // many as fit, and returns the bytes written. With wait, blocks until
  // some arrive or the read timeout runs out (0 bytes then); a read timeout
  // of 0 waits for data however long it takes, a negative one never waits.
  // length must be at least BPF_HDR_LEN. ENODEV once the interface went
  // away and every frame it gave is handed out; ENETDOWN, once, when it
  // went down. EBUSY while frames are lent.
  std::expected<uint32_t, int> Receive(uint8_t* buffer, uint32_t length, bool wait);

  // Frames lent in place (driver/PacketExtraEntries.def): the frames of the
  // oldest block not yet lent, up to capacity of them, waiting as Receive
  // does; ENOBUFS while every block is lent.
  struct TLoan {
    uint32_t Count = 0;
    uint64_t Ticket = 0;  // 0 when Count is 0
  };
  std::expected<TLoan, int> Lend(PACKET_FRAME* frames, uint32_t capacity, bool wait);
  // Gives the oldest loan back; EINVAL for any other ticket.
  int Return(uint64_t ticket);

  virtual int Send(std::span<const uint8_t> frame) = 0;
  // Discards every frame captured and not yet handed out; EBUSY while
  // frames are lent.
  virtual int Reset() = 0;
  virtual int SetHwFilter(uint32_t filter) = 0;
  // A ring of at least bytes bytes (RingGeometryFor).
  int SetBuffer(int bytes);
  // A failed change keeps the ring as it was; should even that fail, the
  // error is the one of going back, and the next receive builds the ring
  // again or says why it cannot. EBUSY while frames are lent.
  virtual int SetRingGeometry(const TRingGeometry& geometry) = 0;
  virtual int SetReadTimeout(int milliseconds) = 0;
  // Immediate mode (driver/PacketExtraEntries.def, PacketSetMinToCopy):
  // frames handed over as they come instead of in blocks. A change rebuilds
  // the ring as SetRingGeometry does, EBUSY while frames are lent.
  virtual int SetImmediate(bool immediate) = 0;
  virtual int SetProgram(std::span<const bpf_insn> program) = 0;
  // Received and dropped frames since open.
  virtual std::expected<bpf_stat, int> Statistics() = 0;
  virtual NetType NetworkType() const = 0;

  virtual const TRingGeometry& RingGeometry() const = 0;
  virtual int ReadTimeout() const = 0;

 protected:
  // One pass over the frames a ring's walk has ready, which Receive and
  // Lend make differently, over either kind of ring: true once it has
  // something to hand out. loopback: skip the copy of each frame seen
  // leaving lo, for kernels that cannot leave it out themselves.
  struct TCollect {
    bool (*Blocks)(void* context, TRingWalk& walk, bool loopback);
    bool (*Slots)(void* context, TSlotWalk& walk, bool loopback);
    void* Context;
    bool operator()(TRingWalk& walk, bool loopback) const {
      return Blocks(Context, walk, loopback);
    }
    bool operator()(TSlotWalk& walk, bool loopback) const { return Slots(Context, walk, loopback); }
  };
  // The adapter's own wait: runs collect over the ring until it has
  // something (true), or until the read timeout ran out or wait is false
  // (false); the errors are Receive's. Builds the ring first if a failed
  // change left none.
  virtual std::expected<bool, int> WaitAndCollect(bool wait, TCollect collect) = 0;
  // What lending needs of the ring in use, whichever kind: its held blocks
  // (slots, for a TPACKET_V2 ring) and how many it has; 0 and 0 without a
  // ring.
  struct THolding {
    uint32_t Held = 0;
    uint32_t Blocks = 0;
    bool InBlock = false;
  };
  virtual THolding Holding() const = 0;
  // Gives the oldest count held blocks back to the kernel.
  virtual void ReleaseHeld(uint32_t count) = 0;
  bool FramesLent() const { return FLoans.AnyOut(); }

 private:
  struct TLender;
  // Appends the records of the frames walk has ready until the buffer is
  // full.
  template <typename TWalk>
  static bool Drain(void* writer, TWalk& walk, bool loopback);
  // Lends the frames of one block, or of what is left of it, at most the
  // walk's LoanBound of them.
  template <typename TWalk>
  static bool LendFrom(void* lender, TWalk& walk, bool loopback);

  TFrameLoans FLoans;
};

}  // namespace gander
