#include "driver/HelperAdapter.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/Retry.h"
#include "driver/Interface.h"
#include "driver/KernelCounts.h"
#include "driver/ReadableWait.h"

namespace gander {

namespace {

uint32_t LoadAcquire(uint32_t& word) {
  return std::atomic_ref<uint32_t>(word).load(std::memory_order_acquire);
}

THelperRequest RequestOf(THelperRequestKind kind) {
  THelperRequest request{};
  request.Kind = kind;
  return request;
}

// A request's outcome as an errno: the channel's error, or the helper's.
int Outcome(const std::expected<THelperReply, int>& reply) {
  return reply ? reply->Error : reply.error();
}

}  // namespace

std::expected<std::unique_ptr<ADAPTER>, int> THelperAdapter::Open(const char* name,
                                                                  const std::string& helperPath) {
  auto rings = OpenRings(name, 1, RingsByFlow, helperPath);
  if (!rings) {
    return std::unexpected(rings.error());
  }
  return std::move(rings->front());
}

std::expected<std::vector<std::unique_ptr<ADAPTER>>, int> THelperAdapter::OpenRings(
    const char* name, uint32_t count, uint32_t spread, const std::string& helperPath) {
  auto helpers = TCaptureHelper::StartRings(helperPath, name, count, spread);
  if (!helpers) {
    return std::unexpected(helpers.error());
  }
  std::vector<std::unique_ptr<ADAPTER>> rings;
  for (std::unique_ptr<TCaptureHelper>& helper : *helpers) {
    auto adapter = std::make_unique<THelperAdapter>(TOpenKey{}, std::move(helper));
    if (int error = adapter->BuildRing(adapter->FGeometry, adapter->FImmediate)) {
      return std::unexpected(error);
    }
    rings.push_back(std::move(adapter));
  }
  return rings;
}

THelperAdapter::THelperAdapter(TOpenKey, std::unique_ptr<TCaptureHelper> helper)
    : FHelper(std::move(helper)), FFilter(static_cast<TFilterTarget&>(*this)) {}

void THelperAdapter::DropRing() {
  if (FRing) {
    FTakenEarlier += FRing->Walk.FramesTaken();
    FRing.reset();
  }
}

uint64_t THelperAdapter::FramesTaken() const {
  return FTakenEarlier + (FRing ? FRing->Walk.FramesTaken() : 0);
}

int THelperAdapter::BuildRing(const TRingGeometry& geometry, bool immediate) {
  // The old frames go with the old ring, as on a socket of our own.
  DropRing();
  THelperRequest request = RequestOf(HelperSetRing);
  request.BlockSize = geometry.BlockSize;
  request.BlockCount = geometry.BlockCount;
  // The helper copies whole blocks, so immediate mode is the shortest block
  // timeout the kernel has.
  request.ReadTimeoutMs = immediate ? HelperImmediateBlockTimeoutMs : RingBlockTimeoutMs;
  std::array<TFileDescriptor, 3> passed;
  if (int error = Outcome(FHelper->Ask(request, {}, &passed))) {
    return error;
  }
  // A memory of another size would fault on the first walk past its end.
  const uint64_t bytes = HelperRingHeaderBytes + geometry.Bytes();
  struct stat memory {};
  if (fstat(passed[0].Get(), &memory) != 0 || static_cast<uint64_t>(memory.st_size) != bytes) {
    return EPROTO;
  }
  auto mapping = TMapping::Map(passed[0].Get(), bytes);
  if (!mapping) {
    return mapping.error();
  }
  uint8_t* blocks = mapping->Data() + HelperRingHeaderBytes;
  FRing.emplace(TSharedRing{std::move(*mapping), std::move(passed[1]), std::move(passed[2]),
                            TRingWalk(blocks, geometry)});
  return 0;
}

bool THelperAdapter::Rebuilds(const TRingGeometry& geometry) const {
  return !FRing || geometry != FGeometry;
}

int THelperAdapter::ChangeRing(const TRingGeometry& geometry, bool immediate) {
  const int error = BuildRing(geometry, immediate);
  if (error == 0) {
    FGeometry = geometry;
    FImmediate = immediate;
    return 0;
  }
  // Back to the ring we had, so the adapter stays usable.
  if (int fallbackError = BuildRing(FGeometry, FImmediate)) {
    return fallbackError;
  }
  return error;
}

template <typename TChange>
int THelperAdapter::SwapRing(TChange change) {
  // The old shared ring is unmapped, lent frames and all.
  if (FramesLent()) {
    return EBUSY;
  }
  // Intake stopped, the new ring empty: every frame the helper kept since
  // open was taken or went with a ring. Without a ring, intake waits for
  // the receive that builds one.
  const auto settle = [this] {
    auto reply = FHelper->Ask(RequestOf(HelperStatistics));
    if (int error = Outcome(reply)) {
      return error;
    }
    FLoss.Settle(reply->Received, reply->Dropped, FramesTaken());
    return 0;
  };
  return FFilter.SwapWithIntakeStopped(change, settle, [this] { return FRing.has_value(); });
}

int THelperAdapter::EnsureRing() {
  if (FRing) {
    return 0;
  }
  if (int error = BuildRing(FGeometry, FImmediate)) {
    return error;
  }
  return FFilter.ResumeIntake();
}

int THelperAdapter::SetRingGeometry(const TRingGeometry& geometry) {
  if (!ValidRingGeometry(geometry)) {
    return EINVAL;
  }
  // The helper's bound: a group member gets no more kernel memory than this.
  if (!ValidHelperRing(geometry.BlockSize, geometry.BlockCount)) {
    return ENOBUFS;
  }
  if (!Rebuilds(geometry)) {
    return 0;
  }
  return SwapRing([&] { return ChangeRing(geometry, FImmediate); });
}

int THelperAdapter::SetImmediate(bool immediate) {
  if (immediate == FImmediate) {
    return 0;
  }
  return SwapRing([&] { return ChangeRing(FGeometry, immediate); });
}

int THelperAdapter::SetReadTimeout(int milliseconds) {
  FReadTimeoutMs = milliseconds;
  return 0;
}

int THelperAdapter::Reset() {
  // A partly filled block stays the kernel's until it retires; a new ring
  // is the only way to drop its frames too.
  return SwapRing([&] { return BuildRing(FGeometry, FImmediate); });
}

int THelperAdapter::TakePendingError() {
  return std::atomic_ref<int32_t>(FRing->Header()->PendingError).exchange(0);
}

std::expected<bool, int> THelperAdapter::InterfaceGone() {
  // The helper says so in the ring once every frame of the interface is in
  // a block; until then only it can look at the binding.
  if (LoadAcquire(FRing->Header()->InterfaceGone) != 0) {
    return true;
  }
  auto reply = FHelper->Ask(RequestOf(HelperStatistics));
  if (int error = Outcome(reply)) {
    return std::unexpected(error);
  }
  return reply->InterfaceGone != 0;
}

std::expected<bool, int> THelperAdapter::NothingReceived() {
  auto gone = InterfaceGone();
  if (!gone) {
    return std::unexpected(gone.error());
  }
  if (*gone) {
    return std::unexpected(ENODEV);
  }
  return false;
}

std::expected<bool, int> THelperAdapter::WaitAndCollect(bool wait, TCollect collect) {
  if (int error = EnsureRing()) {
    return std::unexpected(error);
  }
  std::optional<TClock::time_point> deadline;
  if (FReadTimeoutMs > 0) {
    deadline = TClock::now() + std::chrono::milliseconds(FReadTimeoutMs);
  }
  const auto collected = [&] {
    const uint64_t released = FRing->Walk.BlocksReleased();
    const bool got = collect(FRing->Walk, FHelper->Loopback());
    // Every time, not only when the helper says it waits: that would need
    // the two sides' stores and loads fenced against each other.
    if (FRing->Walk.BlocksReleased() != released) {
      SignalEvent(FRing->Space.Get());
    }
    return got;
  };
  const bool mayWait = wait && FReadTimeoutMs >= 0;
  for (;;) {
    if (collected()) {
      return true;
    }
    if (!mayWait) {
      return NothingReceived();
    }
    if (LoadAcquire(FRing->Header()->InterfaceGone) != 0) {
      return std::unexpected(ENODEV);
    }
    if (const int pending = TakePendingError()) {
      // The helper reports only a link that went down, not one that went
      // away; should it have gone meanwhile, the wait below hands out the
      // frames of the block being filled, which retires at its timeout.
      auto gone = InterfaceGone();
      if (!gone || !*gone) {
        return std::unexpected(gone ? pending : gone.error());
      }
      if (!deadline) {
        return std::unexpected(ENODEV);
      }
    }
    // The channel asks for no event: only its end, the helper's, wakes us.
    pollfd watched[2] = {{FRing->Data.Get(), POLLIN, 0}, {FHelper->Channel(), 0, 0}};
    const int ready = poll(watched, 2, deadline ? RemainingMs(*deadline) : -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;  // the deadline stands; the next pass waits only what is left
      }
      return std::unexpected(errno);
    }
    if (ready == 0) {
      // The helper passes a block on as soon as it retires, so one may
      // have come just as the wait ended.
      return collected() ? true : NothingReceived();
    }
    if ((watched[1].revents & (POLLHUP | POLLERR)) != 0) {
      if (collected()) {
        return true;
      }
      return std::unexpected(EPIPE);
    }
    ConsumeEvent(FRing->Data.Get());
  }
}

ADAPTER::THolding THelperAdapter::Holding() const {
  if (!FRing) {
    return {};
  }
  return {FRing->Walk.HeldBlocks(), FRing->Walk.BlockCount(), FRing->Walk.InBlock()};
}

void THelperAdapter::ReleaseHeld(uint32_t count) {
  if (FRing) {
    FRing->Walk.ReleaseHeld(count);
    // The helper may wait for the blocks we gave back.
    SignalEvent(FRing->Space.Get());
  }
}

int THelperAdapter::Send(std::span<const uint8_t> /*frame*/) {
  return EPERM;
}

int THelperAdapter::SetHwFilter(uint32_t filter) {
  return FFilter.SetHwFilter(filter);
}

int THelperAdapter::SetProgram(std::span<const bpf_insn> program) {
  return FFilter.SetProgram(program);
}

int THelperAdapter::AttachProgram(std::span<const sock_filter> program) {
  THelperRequest request = RequestOf(HelperSetProgram);
  request.InstructionCount = static_cast<uint32_t>(program.size());
  return Outcome(FHelper->Ask(request, program));
}

int THelperAdapter::SetPromiscuous(bool promiscuous) {
  THelperRequest request = RequestOf(HelperSetPromiscuous);
  request.Promiscuous = promiscuous ? 1 : 0;
  return Outcome(FHelper->Ask(request));
}

std::expected<bpf_stat, int> THelperAdapter::Statistics() {
  auto reply = FHelper->Ask(RequestOf(HelperStatistics));
  if (int error = Outcome(reply)) {
    return std::unexpected(error);
  }
  return FLoss.Apply(reply->Received, reply->Dropped);
}

NetType THelperAdapter::NetworkType() const {
  // Loopback frames carry an Ethernet header, so both are medium 0. Any
  // socket can ask for the link speed.
  NetType type{0, 0};
  TFileDescriptor probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.Valid()) {
    return type;
  }
  if (auto name = InterfaceName(probe.Get(), FHelper->Index())) {
    type.LinkSpeed = LinkSpeed(probe.Get(), *name);
  }
  return type;
}

}  // namespace gander
