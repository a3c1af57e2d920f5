#include "driver/SocketAdapter.h"

#include <sys/socket.h>

#include <linux/if_packet.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/Retry.h"
#include "driver/Interface.h"
#include "driver/ReadableWait.h"
#include "helper/RingGroup.h"

namespace gander {

std::expected<std::unique_ptr<ADAPTER>, int> TSocketAdapter::Open(TCaptureSocket socket) {
  const bool inRingGroup = socket.InRingGroup;
  auto adapter = std::make_unique<TSocketAdapter>(TOpenKey{}, std::move(socket));
  if (int error = adapter->FRing.Ensure()) {
    return std::unexpected(error);
  }
  if (inRingGroup) {
    if (int error = OpenRingIntake(adapter->FSocket.Get())) {
      return std::unexpected(error);
    }
  }
  return adapter;
}

std::expected<std::vector<std::unique_ptr<ADAPTER>>, int> TSocketAdapter::OpenRings(
    const char* name, uint32_t count, uint32_t spread) {
  std::vector<TCaptureSocket> sockets;
  TRingGroup group{spread};
  // Every ring joins before any takes a frame, so none sees a frame that
  // the group gives another.
  for (uint32_t i = 0; i < count; ++i) {
    auto opened = OpenCaptureSocket(name);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    if (int error = JoinRing(opened->Socket.Get(), opened->Index, &group)) {
      return std::unexpected(error);
    }
    opened->InRingGroup = true;
    sockets.push_back(std::move(*opened));
  }
  std::vector<std::unique_ptr<ADAPTER>> rings;
  for (TCaptureSocket& socket : sockets) {
    auto adapter = Open(std::move(socket));
    if (!adapter) {
      return std::unexpected(adapter.error());
    }
    rings.push_back(std::move(*adapter));
  }
  return rings;
}

TSocketAdapter::TSocketAdapter(TOpenKey, TCaptureSocket socket)
    : FSocket(std::move(socket.Socket)),
      FRing(FSocket.Get(), socket.Index, socket.InRingGroup),
      FIndex(socket.Index),
      FLoopback(socket.Loopback),
      FFilterTarget(FSocket.Get(), socket.Index),
      FFilter(FFilterTarget),
      FCounts(FSocket.Get()) {}

template <typename TChange>
int TSocketAdapter::SwapRing(TChange change) {
  // The old ring's memory goes back to the kernel, lent frames and all.
  if (FramesLent()) {
    return EBUSY;
  }
  // Intake stopped, the new ring empty: every frame kept since open was
  // taken or went with a ring. Without a ring, intake waits for the
  // receive that builds one.
  return FFilter.SwapWithIntakeStopped(
      change, [this] { return FCounts.SettleRingLoss(FRing.FramesTaken()); },
      [this] { return FRing.HasRing(); });
}

int TSocketAdapter::EnsureRing() {
  if (FRing.HasRing()) {
    return 0;
  }
  if (int error = FRing.Ensure()) {
    return error;
  }
  return FFilter.ResumeIntake();
}

int TSocketAdapter::SetRingGeometry(const TRingGeometry& geometry) {
  if (!ValidRingGeometry(geometry)) {
    return EINVAL;
  }
  if (!FRing.Rebuilds(geometry)) {
    return 0;
  }
  return SwapRing([&] { return FRing.SetGeometry(geometry); });
}

int TSocketAdapter::SetReadTimeout(int milliseconds) {
  FRing.SetReadTimeout(milliseconds);
  return 0;
}

int TSocketAdapter::Reset() {
  return SwapRing([&] { return FRing.Reset(); });
}

std::expected<bool, int> TSocketAdapter::WaitAndCollect(bool wait, TCollect collect) {
  if (int error = EnsureRing()) {
    return std::unexpected(error);
  }
  const int readTimeoutMs = FRing.ReadTimeout();
  std::optional<TClock::time_point> deadline;
  if (readTimeoutMs > 0) {
    deadline = TClock::now() + std::chrono::milliseconds(readTimeoutMs);
  }
  const auto collected = [&] {
    if (TRing* blocks = FRing.Blocks()) {
      return collect(blocks->Walk(), FLoopback);
    }
    return collect(FRing.Slots()->Walk(), FLoopback);
  };
  bool mayWait = wait && readTimeoutMs >= 0;
  for (;;) {
    if (collected()) {
      return true;
    }
    if (!mayWait) {
      return NothingReceived();
    }
    auto waited = WaitReadable(FSocket.Get(), deadline);
    if (!waited) {
      if (!InterfaceGone()) {
        return std::unexpected(waited.error());
      }
      // The block being filled still retires at its timeout: waiting out
      // the deadline hands its frames out first.
      if (!deadline) {
        return std::unexpected(ENODEV);
      }
      continue;
    }
    if (*waited == TWaitResult::TimedOut) {
      // A block may have retired just as the wait ended.
      return collected() ? true : NothingReceived();
    }
  }
}

std::expected<bool, int> TSocketAdapter::NothingReceived() const {
  // An interface deleted while it was down sets no socket error: the ring
  // just stays empty. Only the binding tells; the frames the ring still
  // held were handed out first.
  if (InterfaceGone()) {
    return std::unexpected(ENODEV);
  }
  return false;
}

ADAPTER::THolding TSocketAdapter::Holding() const {
  auto& ring = const_cast<TAdapterRing&>(FRing);
  if (const TRing* blocks = ring.Blocks()) {
    return {blocks->Walk().HeldBlocks(), blocks->Walk().BlockCount(), blocks->Walk().InBlock()};
  }
  if (const TSlotRing* slots = ring.Slots()) {
    return {slots->Walk().HeldBlocks(), slots->Walk().BlockCount(), false};
  }
  return {};
}

void TSocketAdapter::ReleaseHeld(uint32_t count) {
  if (TRing* blocks = FRing.Blocks()) {
    blocks->Walk().ReleaseHeld(count);
  } else if (TSlotRing* slots = FRing.Slots()) {
    slots->Walk().ReleaseHeld(count);
  }
}

int TSocketAdapter::SetImmediate(bool immediate) {
  if (immediate == FRing.Immediate() && FRing.HasRing()) {
    return 0;
  }
  return SwapRing([&] { return FRing.SetImmediate(immediate); });
}

bool TSocketAdapter::InterfaceGone() const {
  const auto bound = BoundInterfaceIndex(FSocket.Get());
  return bound && *bound != FIndex;
}

int TSocketAdapter::Send(std::span<const uint8_t> frame) {
  if (frame.empty()) {
    return EINVAL;
  }
  const ssize_t sent =
      RetryOnEintr([&] { return send(FSocket.Get(), frame.data(), frame.size(), 0); });
  if (sent == static_cast<ssize_t>(frame.size())) {
    return 0;
  }
  return sent >= 0 ? EMSGSIZE : errno;
}

int TSocketAdapter::SetHwFilter(uint32_t filter) {
  return FFilter.SetHwFilter(filter);
}

int TSocketAdapter::SetProgram(std::span<const bpf_insn> program) {
  return FFilter.SetProgram(program);
}

std::expected<bpf_stat, int> TSocketAdapter::Statistics() {
  return FCounts.Query();
}

NetType TSocketAdapter::NetworkType() const {
  // Loopback frames carry an Ethernet header, so both are medium 0.
  NetType type{0, 0};
  if (auto name = InterfaceName(FSocket.Get(), FIndex)) {
    type.LinkSpeed = LinkSpeed(FSocket.Get(), *name);
  }
  return type;
}

}  // namespace gander
