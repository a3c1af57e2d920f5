#include "driver/Adapter.h"

#include <linux/if_packet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "driver/CaptureSocket.h"
#include "driver/FrameInPlace.h"
#include "driver/HelperAdapter.h"
#include "driver/Ring.h"
#include "driver/SocketAdapter.h"
#include "helper/RingGroup.h"

namespace gander {

std::expected<std::unique_ptr<ADAPTER>, int> ADAPTER::Open(const char* name,
                                                           const char* helperPath) {
  if (name == nullptr) {
    return std::unexpected(EINVAL);
  }
  auto opened = OpenCaptureSocket(name);
  if (opened) {
    return TSocketAdapter::Open(std::move(*opened));
  }
  // Without CAP_NET_RAW the capture helper captures for us.
  if (opened.error() != EPERM || helperPath == nullptr) {
    return std::unexpected(opened.error());
  }
  return THelperAdapter::Open(name, helperPath);
}

std::expected<std::vector<std::unique_ptr<ADAPTER>>, int> ADAPTER::OpenRings(
    const char* name, uint32_t count, uint32_t spread, const char* helperPath) {
  if (name == nullptr || !ValidRingCount(count) || !ValidRingSpread(spread)) {
    return std::unexpected(EINVAL);
  }
  if (count == 1) {
    auto adapter = Open(name, helperPath);
    if (!adapter) {
      return std::unexpected(adapter.error());
    }
    std::vector<std::unique_ptr<ADAPTER>> one;
    one.push_back(std::move(*adapter));
    return one;
  }
  auto rings = TSocketAdapter::OpenRings(name, count, spread);
  if (rings || rings.error() != EPERM || helperPath == nullptr) {
    return rings;
  }
  return THelperAdapter::OpenRings(name, count, spread, helperPath);
}

int ADAPTER::SetBuffer(int bytes) {
  if (bytes <= 0) {
    return EINVAL;
  }
  return SetRingGeometry(RingGeometryFor(static_cast<uint64_t>(bytes)));
}

namespace {

template <typename THeader>
bool SkippedOnLoopback(const THeader* frame, bool loopback) {
  return loopback && FramePacketType(frame) == PACKET_OUTGOING;
}

}  // namespace

std::expected<uint32_t, int> ADAPTER::Receive(uint8_t* buffer, uint32_t length, bool wait) {
  if (buffer == nullptr || length < BPF_HDR_LEN) {
    return std::unexpected(EINVAL);
  }
  // A receive hands every block it ends back to the kernel, out of turn
  // with the blocks the loans hold.
  if (FLoans.AnyOut()) {
    return std::unexpected(EBUSY);
  }
  TRecordWriter writer(buffer, length);
  auto collected =
      WaitAndCollect(wait, {&ADAPTER::Drain<TRingWalk>, &ADAPTER::Drain<TSlotWalk>, &writer});
  if (!collected) {
    return std::unexpected(collected.error());
  }
  // Never more than length, so it fits the 32 bits the entries report in.
  return static_cast<uint32_t>(writer.BytesWritten());
}

template <typename TWalk>
bool ADAPTER::Drain(void* context, TWalk& walk, bool loopback) {
  auto& writer = *static_cast<TRecordWriter*>(context);
  while (const auto* frame = walk.PeekFrame()) {
    if (!SkippedOnLoopback(frame, loopback) && !writer.Append(CapturedFrameOf(frame))) {
      break;  // stays first in line for the next receive
    }
    walk.TakeFrame();
  }
  return writer.BytesWritten() > 0;
}

struct ADAPTER::TLender {
  PACKET_FRAME* Frames;
  uint32_t Capacity;
  TFrameLoans& Loans;
  uint32_t Count = 0;
  uint32_t Ended = 0;  // blocks this loan ended and holds
};

template <typename TWalk>
bool ADAPTER::LendFrom(void* context, TWalk& walk, bool loopback) {
  auto& lender = *static_cast<TLender*>(context);
  const uint32_t capacity = std::min(lender.Capacity, walk.LoanBound());
  walk.HoldEndedBlocks(true);
  while (lender.Count < capacity) {
    const uint32_t held = walk.HeldBlocks();
    auto* frame = walk.PeekFrame();
    if (frame == nullptr) {
      break;
    }
    const std::optional<PACKET_FRAME> lent =
        SkippedOnLoopback(frame, loopback) ? std::nullopt : FrameInPlace(frame);
    if (lent) {
      lender.Frames[lender.Count++] = *lent;
    }
    walk.TakeFrame();
    // One block a loan, so a loan holds at most one block of the ring.
    if (TWalk::LoanEndsWithItsBlock && walk.HeldBlocks() != held && lender.Count > 0) {
      break;
    }
    // Blocks that lent nothing (every frame skipped) go back at once when
    // no loan waits before them.
    if (lender.Count == 0 && !lender.Loans.AnyOut()) {
      walk.ReleaseHeld(walk.HeldBlocks());
    }
  }
  lender.Ended = walk.HeldBlocks() - lender.Loans.HeldBlocks();
  walk.HoldEndedBlocks(false);
  return lender.Count > 0;
}

std::expected<ADAPTER::TLoan, int> ADAPTER::Lend(PACKET_FRAME* frames, uint32_t capacity,
                                                 bool wait) {
  if (frames == nullptr || capacity == 0) {
    return std::unexpected(EINVAL);
  }
  if (const THolding holding = Holding();
      holding.Blocks != 0 && !holding.InBlock && holding.Held >= holding.Blocks) {
    return std::unexpected(ENOBUFS);
  }
  TLender lender{frames, capacity, FLoans};
  auto collected =
      WaitAndCollect(wait, {&ADAPTER::LendFrom<TRingWalk>, &ADAPTER::LendFrom<TSlotWalk>, &lender});
  const TFrameLoans::TLent lent = FLoans.Lent(lender.Count, lender.Ended);
  if (lent.ReleaseNow > 0) {
    ReleaseHeld(lent.ReleaseNow);
  }
  if (!collected && lender.Count == 0) {
    return std::unexpected(collected.error());
  }
  return TLoan{lender.Count, lent.Ticket};
}

int ADAPTER::Return(uint64_t ticket) {
  auto blocks = FLoans.Return(ticket);
  if (!blocks) {
    return blocks.error();
  }
  if (*blocks > 0) {
    ReleaseHeld(*blocks);
  }
  return 0;
}

}  // namespace gander
