#include "driver/SocketAdapter.h"

#include <sys/socket.h>

#include <linux/if_packet.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/Retry.h"
#include "driver/Interface.h"
#include "driver/ReadableWait.h"

std::expected<std::unique_ptr<ADAPTER>, int> TSocketAdapter::Open(TCaptureSocket socket) {
  auto adapter = std::make_unique<TSocketAdapter>(TOpenKey{}, std::move(socket));
  if (int error = adapter->FRing.Ensure()) {
    return std::unexpected(error);
  }
  return adapter;
}

TSocketAdapter::TSocketAdapter(TOpenKey, TCaptureSocket socket)
    : FSocket(std::move(socket.Socket)),
      FRing(FSocket.Get(), socket.Index),
      FIndex(socket.Index),
      FLoopback(socket.Loopback),
      FFilterTarget(FSocket.Get(), socket.Index),
      FFilter(FFilterTarget),
      FCounts(FSocket.Get()) {}

template <typename TChange>
int TSocketAdapter::SwapRing(TChange change) {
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

std::expected<uint32_t, int> TSocketAdapter::Receive(uint8_t* buffer, uint32_t length, bool wait) {
  if (buffer == nullptr || length < BPF_HDR_LEN) {
    return std::unexpected(EINVAL);
  }
  if (int error = EnsureRing()) {
    return std::unexpected(error);
  }
  const int readTimeoutMs = FRing.ReadTimeout();
  std::optional<TClock::time_point> deadline;
  if (readTimeoutMs > 0) {
    deadline = TClock::now() + std::chrono::milliseconds(readTimeoutMs);
  }
  TRecordWriter writer(buffer, length);
  // Never more than length, so it fits the 32 bits the entries report in.
  const auto written = [&writer] { return static_cast<uint32_t>(writer.BytesWritten()); };
  bool mayWait = wait && readTimeoutMs >= 0;
  for (;;) {
    Drain(FRing.Ring().Walk(), writer, FLoopback);
    if (written() > 0) {
      return written();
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
      Drain(FRing.Ring().Walk(), writer, FLoopback);
      return written() > 0 ? written() : NothingReceived();
    }
  }
}

std::expected<uint32_t, int> TSocketAdapter::NothingReceived() const {
  // An interface deleted while it was down sets no socket error: the ring
  // just stays empty. Only the binding tells; the frames the ring still
  // held were handed out first.
  if (InterfaceGone()) {
    return std::unexpected(ENODEV);
  }
  return 0;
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
