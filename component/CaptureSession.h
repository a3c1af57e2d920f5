// One capture: the open adapter, the capture thread that reads it, the
// receive buffers whose frames wait for delivery, and who ends and frees
// all of that. It hands frames and its end to a sink (component/CaptureSink.h)
// and knows nothing of who uses it: the component and the library's capture
// both stand on it.
//
// States (FState):
//   Running  --Stop, outside a handler--------------> joined; the owner frees it
//   Running  --Stop, inside a handler---------------> Stopping
//   Running, Stopping --body ended------------------> Ended: counts kept
//   Stopping, Ended --Release, outside a handler----> joined; the owner frees it
//   any --the owner destroyed inside a handler------> Abandoned: frees itself at its end
// Only Running captures. The body ends by itself when a delivery raises, and
// when the adapter went away (EndReason says so); the sink is told then.
//
// Two ways to deliver: on the capture thread (direct), or on a consumer's
// thread, which the sink asks to call Drain (the component posts it to the
// UI thread; the library signals a descriptor). The mode may switch while
// capturing; frames keep their order across a switch.
//
// Thread rules: Start, Stop, Release, Abandon, SetFilter, Statistics and
// destruction run on the owner's thread (the component's UI thread, or the
// library capture's owner); a direct-mode handler may run Stop and Release
// on the capture thread. While the consumer's thread delivers, its handler
// may destroy the owner, so the capture thread touches the sink only while
// it holds the delivery claim.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/CaptureFailure.h"
#include "capture/FilterProgram.h"
#include "capture/Pcap.h"
#include "component/CaptureSink.h"
#include "component/FrameQueue.h"
#include "platform/Thread.h"

namespace gander {

class TCaptureSession final : private TThread {
 public:
  // Receives that may wait for the consumer's thread while the capture thread reads
  // on, each PcapBufferSize bytes: 2 MB in all. Once all of them wait, the
  // capture thread waits too.
  static constexpr size_t ReceiveBufferCount = 8;

  // Why capture ended by itself: the message and the system's error number
  // behind it, 0 when there is none.
  struct TEndReason {
    std::string Text;
    int Code = 0;
  };

  // What the session raises: the failure, its kind included; what() is its
  // message.
  class EFailure : public std::runtime_error {
   public:
    explicit EFailure(TCaptureFailure failure)
        : std::runtime_error(failure.Message()), FFailure(std::move(failure)) {}
    const TCaptureFailure& Failure() const { return FFailure; }

   private:
    TCaptureFailure FFailure;
  };

  struct TOptions {
    std::string Filter;  // tcpdump's language; empty: every frame
    bool Promiscuous = true;
    int DriverBufferBytes = PcapDriverBufferSize;  // the driver's ring, at least
    // Each frame handed over as it arrives (the driver's immediate mode),
    // not in ring blocks, which wait up to a few milliseconds.
    bool Immediate = false;
    // The frames of one direction only, each cut to a snapshot length
    // (PcapSetSelection); kept by SetFilter.
    TFrameSelection Selection = {};
  };

  // Opens device, installs the filter with the selection, sets immediate mode if asked, its
  // read timeout, and makes the receive buffers; the thread has not started.
  // nullptr with failure set (its kind, the errno and the message with the
  // reason once), having released everything, when one of these fails.
  static std::unique_ptr<TCaptureSession> Open(const std::string& device, const TOptions& options,
                                               TCaptureFailure& failure);
  // The same on rings rings of one group (PcapOpenRings, spread as spread
  // says), one session each, each with the options: a capture spread over
  // as many capture threads. Empty with failure set, having released
  // everything, when one fails.
  static std::vector<std::unique_ptr<TCaptureSession>> OpenRings(const std::string& device,
                                                                 const TOptions& options,
                                                                 uint32_t rings, uint32_t spread,
                                                                 TCaptureFailure& failure);
  // Takes pcap, the open adapter named device, once it returns; throws
  // std::runtime_error, leaving pcap to the caller, when the driver gives no
  // descriptor for a receive buffer.
  TCaptureSession(PPcap pcap, std::string device);
  // Closes the adapter if it is still open.
  ~TCaptureSession() override;

  struct TStart {
    // Whether frames go to the sink at all; when not, they are discarded.
    bool WantsFrames = true;
    // Deliver in Drain on the consumer's thread; otherwise on the capture
    // thread.
    bool DeliverOnConsumerThread = true;
    // The body's end runs on the UI thread (platform/MainThread.h), which
    // then closes the adapter and tells the sink; otherwise it runs on the
    // capture thread and the adapter stays open until Stop, Release or
    // destruction.
    bool EndOnMainThread = true;
  };

  // Starts the capture thread, delivering to sink. Throws what starting a
  // thread throws; the session then never ran. Everything the owner must
  // know of the session is to be written before: a direct-mode handler may
  // destroy the owner before this returns.
  void Start(std::unique_ptr<TCaptureSink> sink, const TStart& how);

  bool DeliversOnConsumerThread() const {
    return FDeliverOnConsumerThread.load(std::memory_order_relaxed);
  }
  // Frames handed to the sink so far; cheap, unlike Statistics.
  uint64_t DeliveredFrames() const { return FDelivered.load(std::memory_order_relaxed); }
  // What a delivery raised to end capture, if it did; read once it has ended.
  std::exception_ptr HandlerError() const { return FHandlerError; }
  // Whether the capture thread and its end have run (see TThread::Finished).
  bool ThreadFinished() const { return Finished(); }
  bool Capturing() const { return FState.load(std::memory_order_acquire) == TState::Running; }
  // Takes effect at the next frame, frames already waiting included.
  void SetDeliverOnConsumerThread(bool value);
  // The consumer's thread, after the sink asked (DrainWanted): delivers up
  // to budget of the frames that wait when it begins, in order, and asks
  // again when more wait. A
  // delivery that raised ends capture; that exception is returned (once)
  // and the frames still waiting are discarded. Does nothing inside another
  // Drain, or while the capture thread delivers.
  std::exception_ptr Drain(size_t budget);
  // Who waits on the session's hand-offs to the UI thread, for a request the
  // sink posts there (IsServingHandOffOf).
  const void* HandOffSender() const { return static_cast<const TThread*>(this); }
  // Installs filter while the capture thread reads on; a frame passing both
  // the old and the new filter is delivered once. Throws EFailure
  // (BadFilter, or CaptureEnded once the adapter is closed, or what the
  // driver said), leaving the old filter in place.
  void SetFilter(const std::string& filter);
  // The counts so far while the adapter is open; once it was closed, the
  // final ones, in which every frame received and not dropped was either
  // delivered or discarded (the frames the driver still held then are
  // discarded). Received and Dropped are zero when the driver gave none.
  TSessionCounts Statistics() const;
  // Why capture ended by itself: empty text while it runs, after a stop
  // request and after a handler raised. Read once it has ended.
  const TEndReason& EndReason() const { return FEndReason; }

  // Owner's thread, while capturing: the driver takes no new frame; the
  // capture goes on until every frame the driver held has been delivered,
  // then ends by itself with EndReason "Capture finished" (code 0). Should
  // the driver's count never settle (frames it counted but does not hand
  // out, seen after a ring overflow), it ends after a few empty receives
  // and those frames count as discarded. Throws EFailure when the driver
  // refuses, or (CaptureEnded) once the adapter is closed.
  void Finish();
  // Owner's thread: sends frame (length bytes, Ethernet header first) on the
  // adapter. Throws EFailure with the driver's errno (Permission where
  // capture rights do not include sending), or CaptureEnded once the
  // adapter is closed.
  void Send(const uint8_t* frame, uint32_t length);

  // Running: ends capture. Returns true once the thread has ended and may be
  // freed; inside a handler it cannot wait for that and returns false:
  // capture ends once the handler returns.
  bool Stop();
  // Any thread: asks a running capture to end, and returns at once; Release
  // then waits for it. For a capture spread over several sessions, whose
  // handlers may stop them all from one capture thread.
  void RequestStop();
  // Stopping or Ended, outside a handler: waits for the thread to end and
  // returns true (free it then). False while capturing or inside a handler.
  bool Release();
  // Whether the calling thread is inside one of this session's handlers,
  // on the capture thread, in a Drain, or in a hand-off to the UI thread.
  bool InHandler() const;
  // The owner is going away inside its own handler: the session outlives
  // it, drops the frames still waiting, ends once the handler returns,
  // closes the adapter and frees itself.
  static void Abandon(std::unique_ptr<TCaptureSession> session);

 private:
  enum class TState { Running, Stopping, Ended, Abandoned };

  // Everything Open does once pcap is open: takes pcap, which it closes on
  // failure.
  static std::unique_ptr<TCaptureSession> Configure(PPcap pcap, const std::string& device,
                                                    const TOptions& options,
                                                    TCaptureFailure& failure);

  using TFrame = TFrameQueue::TFrame;
  using TReceiveBuffer = TFrameQueue::TBuffer;
  // What one receive into a buffer came to.
  struct TReceived {
    bool Failed = false;
    int Reason = 0;      // errno, when it failed
    bool Empty = false;  // nothing came within the read timeout
    bool Fatal = false;  // capture cannot go on
  };

  // Why a delivery stopped.
  enum class TDelivery { Done, Budget, OtherThread, Ended };
  // The thread that delivers: the capture thread (direct mode) or the
  // consumer's, in Drain.
  enum class TDeliverer { CaptureThread, ConsumerThread };

  void Execute() override;
  void TerminateRequested() override;
  // Once the body has returned: on the UI thread (EndOnMainThread), else at
  // the end of the body.
  void BodyEnded();
  // The owner's thread, once the body has returned.
  void ClosePcap();
  // The frames received and not dropped that were neither walked nor
  // rejected by the filter: those the driver still holds.
  uint64_t FramesLeftInDriver(const bpf_stat& counts) const;
  // Capture thread, finishing: whether the driver holds no frame not yet read.
  bool DriverHoldsNothing() const;
  // The counts now, with the driver's (nullptr: it gave none).
  TSessionCounts Counts(const bpf_stat* driver) const;
  void Discard(uint64_t frames) { FDiscarded.fetch_add(frames, std::memory_order_relaxed); }
  // Counts one for a counter that one thread writes at a time (the capture
  // thread's walk; the delivery claim's holder, handed on under the queue's
  // lock): a plain store, no locked add, for every frame.
  static void CountOne(std::atomic<uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  static void FrameWalked(void* user, const bpf_hdr* header, const uint8_t* frame);
  // Capture thread: a frame the receive brought, to deliver or to discard.
  void FrameArrived(TFrame frame);
  void ReadUntilTerminated();
  // Capture thread: one receive into buffer, copied from the driver's ring
  // or lent in place (FLends).
  TReceived ReceiveInto(TReceiveBuffer& buffer);
  TReceived CopyInto(TReceiveBuffer& buffer);
  TReceived LendInto(TReceiveBuffer& buffer);
  // Capture thread: gives the loans whose frames are done with back to the
  // driver, oldest first; false (errno) when the driver refuses one.
  bool GiveBackDoneLoans();
  // Capture thread, before the body ends by itself: waits until the frames
  // already read have been delivered, or until a stop request.
  void WaitUntilDelivered();
  // Capture thread: one frame just walked, queued for the consumer's thread or,
  // in direct mode, handed to the handler.
  void TakeFrame(TFrame frame);
  void DeliverHere(TFrame frame);
  // Capture thread: takes the delivery claim, waiting while the consumer's thread
  // holds it; false once capture ends meanwhile.
  bool TakeClaim();
  void ReleaseClaim();
  // The stop test the queue's waits take: the termination request.
  TFrameQueue::TStopTest StopTest() const;
  // Capture thread: a buffer to receive into, waiting while all wait for
  // the consumer's thread; nullptr once capture ends.
  TReceiveBuffer* TakeFreeBuffer();
  void QueueFrame(TFrame frame);
  // Capture thread: sees that queued frames have a deliverer: the consumer's
  // thread, which the sink asks to drain, or this thread itself in direct mode.
  void EnsureDelivery();
  // Capture thread, direct mode: delivers the frames queued before the
  // switch, the current receive's last, once the consumer's thread has let go.
  void DeliverQueuedHere();
  // Capture thread, last: drops what still waits once no drain can touch it.
  void EndDelivery() noexcept;
  // The thread holding the delivery claim: delivers queued frames, in
  // order, while the mode still names this side, at most budget of them.
  TDelivery DeliverQueued(TDeliverer deliverer, size_t budget);
  TDelivery DeliverFrames(TReceiveBuffer& buffer, TDeliverer deliverer, size_t& budget);
  // Holding the delivery claim, while capturing.
  void Deliver(const TFrame& frame);

  std::atomic<TState> FState{TState::Running};
  PPcap FPcap;                          // closed only on the owner's thread
  std::string FDevice;                  // the adapter's name, for EndReason
  TEndReason FEndReason;                // written by the body, read once it ended
  std::exception_ptr FHandlerError;     // likewise
  TSessionCounts FClosedCounts{};       // final, taken when FPcap was closed
  std::atomic<bool> FFinishing{false};  // Finish stopped the driver's intake
  std::atomic<uint64_t> FWalked{0};     // frames the walks handed to the session (CountOne)
  std::atomic<uint64_t> FDelivered{0};  // of those, handed to the sink (CountOne)
  std::atomic<uint64_t> FDiscarded{0};  // frames never delivered

  // Read by the capture thread only while it holds the delivery claim.
  std::unique_ptr<TCaptureSink> FSink;
  std::atomic<bool> FDeliverOnConsumerThread{true};
  bool FWantsFrames = true;  // fixed while capture runs
  bool FEndOnMainThread = true;
  std::atomic<std::thread::id> FThreadId{};
  std::atomic<std::thread::id> FDrainThreadId{};  // the thread inside Drain, if any
  // The driver lends frames in place, so the buffers hold no copies. Fixed
  // at construction.
  bool FLends;
  TFrameQueue FQueue;
  std::vector<uint64_t> FDoneTickets;            // capture thread: loans to give back
  TReceiveBuffer* FBufferBeingWalked = nullptr;  // capture thread: its receive being walked
  bool FHoldsClaim = false;                      // capture thread: for the rest of the walk
  // What a delivery in Drain raised; written before the queue's lock is
  // released, read by the body after it ended the queue.
  std::exception_ptr FDeliveryError;
};

}  // namespace gander
