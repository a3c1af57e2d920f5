// The receive buffers of one capture and, in order, the frames in them that
// wait for delivery: the capture thread takes a free buffer, receives into
// it (or has the driver lend it frames in place) and hands it back with the
// frames it queued; whoever delivers takes the oldest filled buffer, walks
// its frames and frees it. A buffer that held lent frames leaves their
// ticket behind when it is freed, in the order the loans were made, for the
// capture thread to give back (TakeDoneTickets). One thread at a
// time holds the claim to deliver, and whether a consumer's thread was
// asked to drain is kept here too, so that each wait sees all of it under
// one lock.
//
// Thread rules: the capture thread takes, fills and hands back buffers and
// ends the queue; the claim holder (the capture thread or the consumer's
// thread) reads and pops the oldest buffer. Every member locks for itself;
// the waits take a stop test (the session's termination request) and
// return once it holds, after Wake.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/Packet32.h"

namespace gander {

class TFrameQueue {
 public:
  // A frame waiting for delivery: in a receive buffer, walked and checked
  // to lie in it, or lent in place by the driver.
  using TFrame = PACKET_FRAME;

  struct TPacketRelease {
    void operator()(PACKET* packet) const;
  };
  // For memory calloc() gave.
  struct TFreeBytes {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };

  // One receive's records (or one loan's frames) and those of its frames
  // that wait for delivery.
  struct TBuffer {
    std::unique_ptr<PACKET, TPacketRelease> FPacket;
    std::unique_ptr<uint8_t[], TFreeBytes> FBytes;  // zeroed, bound to FPacket
    std::unique_ptr<TFrame[]> FFrames;              // FCapacity, for a whole receive
    size_t FCapacity = 0;
    size_t FFrameCount = 0;  // frames queued
    size_t FNextFrame = 0;   // the first not yet delivered
    uint64_t FTicket = 0;    // the loan of the frames, 0 for a receive

    size_t Waiting() const { return FFrameCount - FNextFrame; }
    // Capture thread, filling: false when the buffer is full.
    bool Add(const TFrame& frame) {
      if (FFrameCount == FCapacity) {
        return false;
      }
      FFrames[FFrameCount++] = frame;
      return true;
    }
  };

  // count buffers of bufferBytes each (0: none, the frames are lent), with
  // room for framesPerBuffer queued frames; throws what allocating throws,
  // or std::runtime_error when the driver gives no descriptor.
  TFrameQueue(size_t count, size_t bufferBytes, size_t framesPerBuffer);

  // What a wait of the capture thread woke for.
  enum class TWake {
    Ready,        // what it waited for
    Stopped,      // the stop test holds
    Undelivered,  // frames wait that nobody delivers nor was asked to
  };

  // A stop test: fn(context).
  struct TStopTest {
    bool (*Fn)(const void* context);
    const void* Context;
    bool operator()() const { return Fn(Context); }
  };

  // Capture thread: a free buffer to receive into (buffer set, Ready).
  TWake TakeFree(TBuffer*& buffer, TStopTest stopped);
  // Capture thread: Ready once nothing waits and nobody delivers.
  TWake WaitUntilEmpty(TStopTest stopped);
  // Capture thread: hands back the buffer just received into: its frames
  // wait behind the others, or it is free again when it has none (and no
  // loan whose ticket would come back before older ones).
  void Finish(TBuffer& buffer);
  // Capture thread: appends the tickets of the loans whose frames are done
  // with, oldest first, and forgets them.
  void TakeDoneTickets(std::vector<uint64_t>& tickets);

  // Takes the claim to deliver, waiting while another thread holds it;
  // false once stopped meanwhile.
  bool TakeClaim(TStopTest stopped);
  void ReleaseClaim();

  // A consumer's drain begins: it takes the claim unless someone holds it
  // (then false: that one looks at the queue again when done). Either way
  // the ask that brought it is answered.
  bool BeginDrain();
  // It ends: releases the claim. True when frames still wait and the
  // consumer is to be asked again (mayAskAgain: it delivered normally).
  bool EndDrain(bool mayAskAgain);

  // Who should deliver what waits, if anyone: the capture thread (Here),
  // a consumer asked to drain (Ask, recorded as asked), or nobody now.
  enum class TDeliverer { None, Here, Ask };
  TDeliverer ChooseDeliverer(bool consumerDelivers);

  // The claim holder: the oldest filled buffer, or nullptr.
  TBuffer* Oldest();
  // The claim holder: the frames that wait now, in every filled buffer.
  size_t WaitingFrames();
  // The claim holder: frees the oldest buffer once all its frames went.
  void PopOldest();
  // Discards every waiting frame; returns how many.
  uint64_t DropAll();
  // Capture thread, last: no frame is delivered from now on. Waits until no
  // one delivers and, when askedMustRun, until an asked drain ran (it holds
  // the session); frees the buffers. Returns the frames it discarded.
  uint64_t End(bool askedMustRun) noexcept;
  bool Ended() const { return FEnded.load(); }

  // Buffers waiting. Only the capture thread adds to them, so there a zero
  // stays zero; cheap, without the lock.
  size_t ReadyCount() const { return FReadyCount.load(std::memory_order_acquire); }

  // Wakes the waits, so they see the stop test again.
  void Wake();
  // Wakes them after a change the claim holder made outside the queue.
  void Notify() { FChanged.notify_all(); }

 private:
  // FMutex held.
  bool NobodyDelivers() const { return FReadyCount.load() != 0 && !FDelivering && !FAsked; }
  uint64_t DropAllLocked();
  void PopOldestLocked();
  void Release(TBuffer& buffer);

  std::vector<TBuffer> FBuffers;  // fixed once made
  std::mutex FMutex;              // guards what follows
  std::condition_variable FChanged;
  std::vector<TBuffer*> FFree;
  std::vector<uint64_t> FDoneTickets;  // of freed buffers, oldest loan first
  std::vector<TBuffer*> FReady;        // a ring of filled buffers, oldest at FReadyHead
  size_t FReadyHead = 0;
  // Written under the mutex; read without it by ReadyCount.
  std::atomic<size_t> FReadyCount{0};
  bool FDelivering = false;         // one thread holds the claim
  bool FAsked = false;              // a consumer was asked to drain and no drain began since
  std::atomic<bool> FEnded{false};  // nothing is delivered any more
};

}  // namespace gander
