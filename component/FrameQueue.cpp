#include "component/FrameQueue.h"

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace gander {

void TFrameQueue::TPacketRelease::operator()(PACKET* packet) const {
  Packet32.PacketFreePacket(packet);
}

TFrameQueue::TFrameQueue(size_t count, size_t bufferBytes, size_t framesPerBuffer)
    : FBuffers(count), FReady(count) {
  for (TBuffer& buffer : FBuffers) {
    // Uninitialised: only the frames queued are ever read.
    buffer.FFrames.reset(new TFrame[framesPerBuffer]);
    buffer.FCapacity = framesPerBuffer;
    if (bufferBytes == 0) {
      continue;  // the driver lends the frames
    }
    buffer.FPacket.reset(Packet32.PacketAllocatePacket());
    if (!buffer.FPacket) {
      throw std::runtime_error("Cannot allocate a receive buffer");
    }
    // Zeroed: a walk that a driver's byte count sends past the records it
    // wrote then meets an empty header, never records of an earlier capture
    // left in reused memory. By calloc(), which takes fresh pages zeroed
    // from the system as they are first touched, so an idle capture costs
    // no clearing.
    buffer.FBytes.reset(static_cast<uint8_t*>(std::calloc(bufferBytes, 1)));
    if (!buffer.FBytes) {
      throw std::bad_alloc();
    }
    Packet32.PacketInitPacket(buffer.FPacket.get(), buffer.FBytes.get(),
                              static_cast<uint32_t>(bufferBytes));
  }
  // Taken from the back: the buffer freed last, still in the cache, first.
  for (auto buffer = FBuffers.rbegin(); buffer != FBuffers.rend(); ++buffer) {
    FFree.push_back(&*buffer);
  }
}

TFrameQueue::TWake TFrameQueue::TakeFree(TBuffer*& buffer, TStopTest stopped) {
  std::unique_lock lock(FMutex);
  // Wakes for a freed buffer, for the end, and for queued frames that
  // nobody delivers (the consumer stopped at a switch to direct mode).
  FChanged.wait(lock, [&] { return stopped() || !FFree.empty() || NobodyDelivers(); });
  if (stopped()) {
    return TWake::Stopped;
  }
  if (FFree.empty()) {
    return TWake::Undelivered;
  }
  buffer = FFree.back();
  FFree.pop_back();
  return TWake::Ready;
}

TFrameQueue::TWake TFrameQueue::WaitUntilEmpty(TStopTest stopped) {
  std::unique_lock lock(FMutex);
  // As in TakeFree: also wakes for queued frames nobody delivers.
  FChanged.wait(lock, [&] {
    return stopped() || (FReadyCount.load() == 0 && !FDelivering) || NobodyDelivers();
  });
  if (stopped()) {
    return TWake::Stopped;
  }
  return FReadyCount.load() == 0 ? TWake::Ready : TWake::Undelivered;
}

void TFrameQueue::Finish(TBuffer& buffer) {
  std::lock_guard lock(FMutex);
  // A loan goes back after the older ones: behind them, even when empty.
  if (buffer.Waiting() == 0 && (buffer.FTicket == 0 || FReadyCount.load() == 0)) {
    Release(buffer);
    return;
  }
  FReady[(FReadyHead + FReadyCount.load()) % FReady.size()] = &buffer;
  FReadyCount.store(FReadyCount.load() + 1, std::memory_order_release);
}

bool TFrameQueue::TakeClaim(TStopTest stopped) {
  std::unique_lock lock(FMutex);
  // The consumer may be inside the very handler that switched the mode.
  FChanged.wait(lock, [&] { return !FDelivering || stopped(); });
  if (FDelivering) {
    return false;
  }
  FDelivering = true;
  return true;
}

void TFrameQueue::ReleaseClaim() {
  {
    std::lock_guard lock(FMutex);
    FDelivering = false;
  }
  FChanged.notify_all();
}

bool TFrameQueue::BeginDrain() {
  std::lock_guard lock(FMutex);
  FAsked = false;
  if (FDelivering) {
    FChanged.notify_all();
    return false;
  }
  FDelivering = true;
  return true;
}

bool TFrameQueue::EndDrain(bool mayAskAgain) {
  bool askAgain = false;
  {
    std::lock_guard lock(FMutex);
    FDelivering = false;
    if (mayAskAgain && FReadyCount.load() != 0 && !FAsked && !FEnded.load()) {
      FAsked = askAgain = true;
    }
  }
  FChanged.notify_all();
  return askAgain;
}

TFrameQueue::TDeliverer TFrameQueue::ChooseDeliverer(bool consumerDelivers) {
  std::lock_guard lock(FMutex);
  if (FReadyCount.load() == 0 || FDelivering || FAsked || FEnded.load()) {
    return TDeliverer::None;
  }
  FAsked = consumerDelivers;
  return consumerDelivers ? TDeliverer::Ask : TDeliverer::Here;
}

TFrameQueue::TBuffer* TFrameQueue::Oldest() {
  std::lock_guard lock(FMutex);
  return FReadyCount.load() == 0 ? nullptr : FReady[FReadyHead];
}

size_t TFrameQueue::WaitingFrames() {
  std::lock_guard lock(FMutex);
  size_t waiting = 0;
  for (size_t i = 0; i < FReadyCount.load(); ++i) {
    waiting += FReady[(FReadyHead + i) % FReady.size()]->Waiting();
  }
  return waiting;
}

void TFrameQueue::PopOldest() {
  {
    std::lock_guard lock(FMutex);
    PopOldestLocked();
  }
  FChanged.notify_all();
}

uint64_t TFrameQueue::DropAll() {
  std::lock_guard lock(FMutex);
  return DropAllLocked();
}

uint64_t TFrameQueue::End(bool askedMustRun) noexcept {
  std::unique_lock lock(FMutex);
  FEnded.store(true);
  FChanged.wait(lock, [&] { return !FDelivering && !(FAsked && askedMustRun); });
  const uint64_t dropped = DropAllLocked();
  // The buffers go now, not with the session, which may wait for the next
  // Open: the driver's descriptors are released once capture ends.
  FFree.clear();
  FBuffers.clear();
  return dropped;
}

void TFrameQueue::Wake() {
  // Under the mutex, so a wait between its test and its sleep cannot miss it.
  { std::lock_guard lock(FMutex); }
  FChanged.notify_all();
}

uint64_t TFrameQueue::DropAllLocked() {
  uint64_t dropped = 0;
  while (FReadyCount.load() != 0) {
    dropped += FReady[FReadyHead]->Waiting();
    PopOldestLocked();
  }
  return dropped;
}

void TFrameQueue::PopOldestLocked() {
  Release(*FReady[FReadyHead]);
  FReadyHead = (FReadyHead + 1) % FReady.size();
  FReadyCount.store(FReadyCount.load() - 1, std::memory_order_release);
}

void TFrameQueue::Release(TBuffer& buffer) {
  if (buffer.FTicket != 0) {
    FDoneTickets.push_back(buffer.FTicket);
    buffer.FTicket = 0;
  }
  buffer.FFrameCount = 0;
  buffer.FNextFrame = 0;
  FFree.push_back(&buffer);
}

void TFrameQueue::TakeDoneTickets(std::vector<uint64_t>& tickets) {
  std::lock_guard lock(FMutex);
  tickets.insert(tickets.end(), FDoneTickets.begin(), FDoneTickets.end());
  FDoneTickets.clear();
}

}  // namespace gander
