// An adapter whose own AF_PACKET socket captures (driver/Adapter.h): the
// socket bound to one interface, its TPACKET_V3 receive ring, and its
// parts: the ring and its settings (AdapterRing), waiting for a block
// (ReadableWait), the frame filter (AdapterFilter) and the counts
// (KernelCounts). Thread rules as for every adapter (driver/Adapter.h).
#pragma once

#include "driver/Adapter.h"
#include "driver/AdapterFilter.h"
#include "driver/AdapterRing.h"
#include "driver/CaptureSocket.h"
#include "driver/KernelCounts.h"

#include <vector>

namespace gander {

class TSocketAdapter final : public ADAPTER {
 private:
  struct TOpenKey {};

 public:
  // Builds the ring and hooks capture on; the error is an errno.
  static std::expected<std::unique_ptr<ADAPTER>, int> Open(TCaptureSocket socket);
  // count sockets of the interface name, one ring each, joined in a group
  // of their own that spreads the frames as spread says
  // (helper/RingGroup.h). The errors are OpenCaptureSocket's, ENETDOWN
  // while the interface is down, and EOPNOTSUPP where the kernel cannot
  // make a group of one's own.
  static std::expected<std::vector<std::unique_ptr<ADAPTER>>, int> OpenRings(const char* name,
                                                                             uint32_t count,
                                                                             uint32_t spread);

  TSocketAdapter(TOpenKey, TCaptureSocket socket);

  int Send(std::span<const uint8_t> frame) override;
  int Reset() override;
  int SetHwFilter(uint32_t filter) override;
  int SetRingGeometry(const TRingGeometry& geometry) override;
  int SetReadTimeout(int milliseconds) override;
  int SetImmediate(bool immediate) override;
  int SetProgram(std::span<const bpf_insn> program) override;
  // The kernel's own counters restart at every query, so they are added up
  // here.
  std::expected<bpf_stat, int> Statistics() override;
  NetType NetworkType() const override;

  const TRingGeometry& RingGeometry() const override { return FRing.Geometry(); }
  int ReadTimeout() const override { return FRing.ReadTimeout(); }

 private:
  // Runs change, which swaps the ring, with intake stopped; then counts the
  // frames that went with the old ring as dropped. EBUSY while frames are
  // lent.
  template <typename TChange>
  int SwapRing(TChange change);
  // The ring, built again if a failed swap left none.
  int EnsureRing();
  std::expected<bool, int> WaitAndCollect(bool wait, TCollect collect) override;
  THolding Holding() const override;
  void ReleaseHeld(uint32_t count) override;
  // Nothing collected (false), or ENODEV when the interface went away.
  std::expected<bool, int> NothingReceived() const;
  // Whether the interface the socket is bound to was deleted or moved to
  // another network namespace; the kernel then stops feeding the ring.
  bool InterfaceGone() const;

  TFileDescriptor FSocket;
  TAdapterRing FRing;  // after FSocket: unmapped before it closes
  int FIndex;
  bool FLoopback;
  TSocketFilterTarget FFilterTarget;
  TAdapterFilter FFilter;
  TKernelCounts FCounts;
};

}  // namespace gander
