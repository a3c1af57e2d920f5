// An adapter for which the capture helper captures (driver/Adapter.h): the
// helper holds the socket, bound to the one interface it was started for,
// and copies each block of frames the kernel hands it into memory it
// shares with us, in the kernel's own ring layout (helper/HelperProtocol.h).
// So receiving walks that memory as the socket adapter walks the kernel's
// ring, and every setting is a request to the helper. Sending is refused
// with EPERM: the right to capture does not include it.
//
// Thread rules as for every adapter (driver/Adapter.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/Adapter.h"
#include "driver/AdapterFilter.h"
#include "driver/AdapterRing.h"
#include "driver/CaptureHelper.h"
#include "driver/KernelCounts.h"
#include "driver/Mapping.h"

#include <vector>

namespace gander {

// The kernel's shortest block timeout.
inline constexpr uint32_t HelperImmediateBlockTimeoutMs = 1;

class THelperAdapter final : public ADAPTER, private TFilterTarget {
 private:
  struct TOpenKey {};

 public:
  // Starts the helper for name and builds the ring; the error is an errno
  // (TCaptureHelper::Start).
  static std::expected<std::unique_ptr<ADAPTER>, int> Open(const char* name,
                                                           const std::string& helperPath);
  // The same on count rings of one group the helper makes for this caller
  // alone (TCaptureHelper::StartRings).
  static std::expected<std::vector<std::unique_ptr<ADAPTER>>, int> OpenRings(
      const char* name, uint32_t count, uint32_t spread, const std::string& helperPath);

  THelperAdapter(TOpenKey, std::unique_ptr<TCaptureHelper> helper);

  // Always EPERM.
  int Send(std::span<const uint8_t> frame) override;
  int Reset() override;
  int SetHwFilter(uint32_t filter) override;
  int SetRingGeometry(const TRingGeometry& geometry) override;
  int SetReadTimeout(int milliseconds) override;
  // The helper copies whole blocks: immediate mode makes them retire after
  // HelperImmediateBlockTimeoutMs, not each frame come at once.
  int SetImmediate(bool immediate) override;
  int SetProgram(std::span<const bpf_insn> program) override;
  std::expected<bpf_stat, int> Statistics() override;
  NetType NetworkType() const override;

  const TRingGeometry& RingGeometry() const override { return FGeometry; }
  int ReadTimeout() const override { return FReadTimeoutMs; }

 private:
  // The memory the helper passes frames in, and its two eventfds.
  struct TSharedRing {
    TMapping Memory;
    TFileDescriptor Data;   // the helper handed a block over
    TFileDescriptor Space;  // we gave blocks back while it waited
    TRingWalk Walk;
    THelperRingHeader* Header() const {
      return reinterpret_cast<THelperRingHeader*>(Memory.Data());
    }
  };

  int AttachProgram(std::span<const sock_filter> program) override;
  int SetPromiscuous(bool promiscuous) override;

  // Asks the helper for a new ring of geometry, with immediate mode's block
  // timeout or the usual one; our shared ring is replaced on success and
  // gone on failure.
  int BuildRing(const TRingGeometry& geometry, bool immediate);
  // Whether this geometry differs from the ring's, so that setting it
  // builds a new one.
  bool Rebuilds(const TRingGeometry& geometry) const;
  // As TAdapterRing: the new ring, or back to the old one.
  int ChangeRing(const TRingGeometry& geometry, bool immediate);
  // As the socket adapter's: change swaps the ring with intake stopped, and
  // the frames that went with the old one count as dropped.
  template <typename TChange>
  int SwapRing(TChange change);
  int EnsureRing();
  void DropRing();
  uint64_t FramesTaken() const;
  // Whether the interface was deleted or moved to another network
  // namespace; costs a request to the helper unless it said so already.
  std::expected<bool, int> InterfaceGone();
  std::expected<bool, int> WaitAndCollect(bool wait, TCollect collect) override;
  THolding Holding() const override;
  void ReleaseHeld(uint32_t count) override;
  // Nothing collected (false), or ENODEV when the interface went away.
  std::expected<bool, int> NothingReceived();
  // ENETDOWN or the like, once: what the interface reported.
  int TakePendingError();

  std::unique_ptr<TCaptureHelper> FHelper;
  std::optional<TSharedRing> FRing;
  TRingGeometry FGeometry = RingGeometryFor(DefaultRingBytes);
  int FReadTimeoutMs = DefaultReadTimeout;
  bool FImmediate = false;
  uint64_t FTakenEarlier = 0;  // from the shared rings dropped before this one
  TRingLoss FLoss;
  TAdapterFilter FFilter;
};

}  // namespace gander
