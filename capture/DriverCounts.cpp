#include "capture/DriverCounts.h"

#include <algorithm>
#include <mutex>

#include "capture/RecordExtent.h"

namespace gander {

struct TDriverCounts {
  // Held across a receive and the count of what it took, and across a
  // reset: no frame is both in a receive and in the counts thrown away.
  std::mutex FReceiveLock;
  // Guards the fields below; never held while the driver waits for frames.
  std::mutex FCountLock;
  uint64_t FTakenSinceReset = 0;  // records receives took since the last reset
  uint64_t FReceivedBefore = 0;   // bs_recv of the resets before
  uint64_t FDroppedBefore = 0;    // bs_drop and the frames thrown away
  bool FFrozen = false;
  uint64_t FFrozenReceived = 0;
  uint64_t FFrozenDropped = 0;
  uint64_t FFramesToTake = 0;  // once frozen: frames still to hand out
};

TDriverCounts* MakeDriverCounts() {
  return new TDriverCounts;
}

void FreeDriverCounts(TDriverCounts* counts) {
  delete counts;
}

namespace {

struct TDriverStats {
  uint64_t Received = 0;
  uint64_t Dropped = 0;
  uint64_t Kept() const { return Received - std::min(Received, Dropped); }
};

TDriverStats AskDriver(ADAPTER* adapter, bool& answered) {
  bpf_stat stats{};
  answered = Packet32.PacketGetStats(adapter, &stats);
  return answered ? TDriverStats{stats.bs_recv, stats.bs_drop} : TDriverStats{};
}

// The frames the driver held (kept, less what receives took) are gone.
uint64_t FramesHeld(const TDriverCounts& counts, const TDriverStats& now) {
  return now.Kept() - std::min(now.Kept(), counts.FTakenSinceReset);
}

// Runs reset (a driver call that empties the buffer and zeroes the counts)
// with the counts carried over; what reset returns.
template <typename TReset>
bool CarriedOver(PPcap p, TReset reset) {
  TDriverCounts* counts = p->counts;
  if (counts == nullptr) {
    return reset();
  }
  std::lock_guard receiving(counts->FReceiveLock);
  std::lock_guard counting(counts->FCountLock);
  bool answered = false;
  const TDriverStats before = AskDriver(p->adapter, answered);
  if (!reset()) {
    return false;
  }
  const uint64_t thrownAway = FramesHeld(*counts, before);
  counts->FReceivedBefore += before.Received;
  counts->FDroppedBefore += before.Dropped + thrownAway;
  counts->FTakenSinceReset = 0;
  if (counts->FFrozen) {
    // What was still to come went with the buffer.
    counts->FFrozenDropped += counts->FFramesToTake;
    counts->FFramesToTake = 0;
  }
  return true;
}

// The number of whole records in the first bytes of buffer, at most limit;
// *end is set to where the last of them ends.
uint64_t CountRecords(const uint8_t* buffer, size_t bytes, uint64_t limit, size_t* end) {
  uint64_t records = 0;
  size_t pos = 0;
  while (pos < bytes && records < limit) {
    const TRecordExtent extent = ExtentOf(buffer, pos, bytes);
    if (extent.FrameEnd == 0) {
      break;
    }
    ++records;
    pos = std::min(NextRecord(pos, extent), bytes);
  }
  *end = pos;
  return records;
}

}  // namespace

bool PcapDriverSetBpf(PPcap p, bpf_program* program) {
  return CarriedOver(p, [&] { return Packet32.PacketSetBpf(p->adapter, program); });
}

bool PcapSetDriverBuffer(PPcap p, int bytes) {
  return CarriedOver(p, [&] { return Packet32.PacketSetBuff(p->adapter, bytes); });
}

bool PcapDriverReceive(PPcap p, PACKET* packet) {
  TDriverCounts* counts = p->counts;
  if (counts == nullptr) {
    return Packet32.PacketReceivePacket(p->adapter, packet, 1);
  }
  std::lock_guard receiving(counts->FReceiveLock);
  if (!Packet32.PacketReceivePacket(p->adapter, packet, 1)) {
    return false;
  }
  const size_t bytes = std::min<size_t>(packet->ulBytesReceived, packet->Length);
  std::lock_guard counting(counts->FCountLock);
  const uint64_t limit = counts->FFrozen ? counts->FFramesToTake : UINT64_MAX;
  size_t end = 0;
  const uint64_t taken =
      CountRecords(static_cast<const uint8_t*>(packet->Buffer), bytes, limit, &end);
  counts->FTakenSinceReset += taken;
  if (counts->FFrozen) {
    // Frames that came after intake ended are left unread and uncounted,
    // as a driver running a program that rejects them would leave them.
    counts->FFramesToTake -= taken;
    packet->ulBytesReceived = static_cast<decltype(packet->ulBytesReceived)>(end);
  }
  return true;
}

bool PcapGetStats(PPcap p, bpf_stat& stats) {
  stats = bpf_stat{};
  TDriverCounts* counts = p->counts;
  if (counts == nullptr) {
    return Packet32.PacketGetStats(p->adapter, &stats);
  }
  std::lock_guard counting(counts->FCountLock);
  uint64_t received = counts->FFrozenReceived;
  uint64_t dropped = counts->FFrozenDropped;
  if (!counts->FFrozen) {
    bool answered = false;
    const TDriverStats now = AskDriver(p->adapter, answered);
    if (!answered) {
      return false;
    }
    received = counts->FReceivedBefore + now.Received;
    dropped = counts->FDroppedBefore + now.Dropped;
  }
  // The record's counters are 32 bits wide, as the driver's are.
  stats.bs_recv = static_cast<uint32_t>(received);
  stats.bs_drop = static_cast<uint32_t>(dropped);
  return true;
}

bool PcapFreezeIntake(PPcap p) {
  TDriverCounts* counts = p->counts;
  if (counts == nullptr) {
    return false;
  }
  std::lock_guard counting(counts->FCountLock);
  if (counts->FFrozen) {
    return true;
  }
  bool answered = false;
  const TDriverStats now = AskDriver(p->adapter, answered);
  counts->FFrozen = true;
  counts->FFrozenReceived = counts->FReceivedBefore + now.Received;
  counts->FFrozenDropped = counts->FDroppedBefore + now.Dropped;
  counts->FFramesToTake = FramesHeld(*counts, now);
  return true;
}

}  // namespace gander
