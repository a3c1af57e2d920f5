// One capture of the component: the open adapter, the capture thread that
// reads it, the receive buffers whose frames wait for delivery, and who ends
// and frees all of that. Private to the component: component/Gander.h only
// names it.
//
// States (FState):
//   Running  --Stop, outside a handler--------------> joined; the component frees it
//   Running  --Stop, inside a handler---------------> Stopping
//   Running, Stopping --body ended (UI thread)------> Ended: adapter closed, counts kept
//   Stopping, Ended --Release, outside a handler----> joined; the component frees it
//   any --the component destroyed inside a handler--> Abandoned: frees itself at its end
// Only Running captures. The body ends by itself when a handler raises, and
// when the adapter went away (EndReason says so); the component is told
// then, once the adapter is closed.
//
// Thread rules: as the component's. Start, Stop, Release, Abandon and
// destruction run where the component's Open, Close and destruction do (a
// direct-mode handler runs them on the capture thread). While the UI thread
// delivers, its handler may destroy the component, so the capture thread
// touches the component (the sender and its handler) only while it holds the
// delivery claim; the mode and whether a handler is set it keeps copies of.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/Pcap.h"
#include "component/Gander.h"
#include "platform/Thread.h"

class TCaptureSession final : private TThread {
 public:
  // Receives that may wait for the UI thread while the capture thread reads
  // on, each PcapBufferSize bytes: 2 MB in all. Once all of them wait, the
  // capture thread waits too.
  static constexpr size_t ReceiveBufferCount = 8;

  // Why Open gave no session, or why capture ended by itself: the message
  // and the system's error number behind it, 0 when there is none.
  struct TOpenFailure {
    std::string Text;
    int Code = 0;
  };

  // Opens device, installs filter (tcpdump's language; empty: every frame),
  // sets its read timeout and makes the receive buffers; the thread has not
  // started. nullptr with failure set, having released everything, when one
  // of these fails.
  static std::unique_ptr<TCaptureSession> Open(const std::string& device, const std::string& filter,
                                               TOpenFailure& failure);
  // Takes pcap, the open adapter named device, once it returns; throws
  // EGanderError, leaving pcap to the caller, when the driver gives no
  // descriptor for a receive buffer.
  TCaptureSession(PPcap pcap, std::string device);
  // Closes the adapter if it is still open.
  ~TCaptureSession() override;

  // The component's handlers, which outlive the session's capture.
  struct THandlers {
    const TOnCaptureEvent* OnCapture;
    const TOnCaptureRecordEvent* OnCaptureRecord;
  };

  // Starts the capture thread: each frame goes to *handlers.OnCapture and
  // then *handlers.OnCaptureRecord (those set), on the UI thread when
  // deliverOnUiThread. The handlers are fixed while the session runs.
  // endedByItself runs on the UI thread, as the last thing the session does,
  // when the body ended without a stop request (see EndReason); it may
  // destroy the component. Throws what starting a thread throws; the session
  // then never ran. Everything the component must know of the session is to
  // be written before: a direct-mode handler may destroy the component
  // before this returns.
  void Start(TCustomGander* sender, THandlers handlers, bool deliverOnUiThread,
             std::function<void()> endedByItself);

  bool Capturing() const { return FState.load(std::memory_order_acquire) == TState::Running; }
  // Takes effect at the next frame, frames already waiting included.
  void SetDeliverOnUiThread(bool value);
  // Installs filter while the capture thread reads on; a frame passing both
  // the old and the new filter is delivered once. Throws EGanderError with
  // the reason, leaving the old filter in place, when it does not compile
  // or the adapter is closed already.
  void SetFilter(const std::string& filter);
  // The driver's counts while the adapter is open; the ones taken right
  // before it was closed afterwards (zero when the driver gave none).
  TCaptureStatistics Statistics() const;
  // Why capture ended by itself: empty text while it runs, after a stop
  // request and after a handler raised. Read once it has ended.
  const TOpenFailure& EndReason() const { return FEndReason; }

  // Running: ends capture. Returns true once the thread has ended and may be
  // freed; inside a handler it cannot wait for that and returns false:
  // capture ends once the handler returns.
  bool Stop();
  // Stopping or Ended, outside a handler: waits for the thread to end and
  // returns true (free it then). False while capturing or inside a handler.
  bool Release();
  // Whether the calling thread is inside one of this session's handlers,
  // on the capture thread or in a hand-off on the UI thread.
  bool InHandler() const;
  // The component is going away inside its own handler: the session outlives
  // it, drops the frames still waiting, ends once the handler returns,
  // closes the adapter and frees itself.
  static void Abandon(std::unique_ptr<TCaptureSession> session);

 private:
  enum class TState { Running, Stopping, Ended, Abandoned };

  struct TPacketRelease {
    void operator()(PACKET* packet) const;
  };

  // A frame's capture record in a receive buffer: its header, then the
  // frame at the header's length, walked and checked to lie in the buffer.
  using TRecord = const uint8_t*;

  // One receive's records and those of its frames that wait for delivery.
  struct TReceiveBuffer {
    std::unique_ptr<PACKET, TPacketRelease> FPacket;
    std::unique_ptr<uint8_t[]> FBytes;
    std::vector<TRecord> FFrames;  // capacity for a whole receive
    size_t FNextFrame = 0;         // the first not yet delivered
  };

  // Why a delivery stopped.
  enum class TDelivery { Done, Budget, OtherThread, Ended };

  void Execute() override;
  void TerminateRequested() override;
  // UI thread, once the body has returned.
  void BodyEnded();
  void ClosePcap();

  static void FrameWalked(void* user, const bpf_hdr* header, const uint8_t* frame);
  void ReadUntilTerminated();
  // Capture thread, before the body ends by itself: waits until the frames
  // already read have been delivered, or until a stop request.
  void WaitUntilDelivered();
  // Capture thread: one frame just walked, queued for the UI thread or,
  // in direct mode, handed to the handler.
  void TakeFrame(TRecord record);
  void DeliverHere(TRecord record);
  // Capture thread: takes the delivery claim, waiting while the UI thread
  // holds it; false once capture ends meanwhile.
  bool TakeClaim();
  void ReleaseClaim();
  // Capture thread: a buffer to receive into, waiting while all wait for
  // the UI thread; nullptr once capture ends.
  TReceiveBuffer* TakeFreeBuffer();
  void QueueFrame(TRecord record);
  // Capture thread: queues the frames of the receive just read, or frees
  // the buffer when it has none.
  void FinishReceive(TReceiveBuffer& buffer);
  // Capture thread: sees that queued frames have a deliverer: the UI thread
  // through a posted drain, or this thread itself in direct mode.
  void EnsureDelivery();
  // Capture thread, direct mode: delivers the frames queued before the
  // switch, the current receive's last, once the UI thread has let go.
  void DeliverQueuedHere();
  // Capture thread, last: drops what still waits once no drain can touch it.
  void EndDelivery() noexcept;
  // UI thread: the posted drain.
  static void DrainOnUiThread(void* session);
  // The thread holding the delivery claim: delivers queued frames, in
  // order, while the mode still names this side, at most budget of them.
  TDelivery DeliverQueued(bool onUiThread, size_t budget);
  TDelivery DeliverFrames(TReceiveBuffer& buffer, bool onUiThread, size_t& budget);
  // Holding the delivery claim, while capturing.
  void Deliver(TRecord record);
  // FQueueMutex held.
  void DropQueued();
  void ReleaseBuffer(TReceiveBuffer& buffer);
  void PopReady();

  std::atomic<TState> FState{TState::Running};
  PPcap FPcap;              // closed only on the component's thread
  std::string FDevice;      // the adapter's name, for EndReason
  TOpenFailure FEndReason;  // written by the body, read once it ended
  std::function<void()> FEndedByItself;
  TCaptureStatistics FClosedCounts{};  // taken right before FPcap was closed

  // Read by the capture thread only while it holds the delivery claim.
  TCustomGander* FSender = nullptr;
  THandlers FHandlers{};
  std::atomic<bool> FDeliverOnUiThread{true};  // the component's ThreadSafe
  bool FHasHandler = false;                    // either set; fixed while capture runs
  bool FHasRecordHandler = false;              // fixed while capture runs
  std::atomic<std::thread::id> FThreadId{};
  std::vector<TReceiveBuffer> FBuffers;  // fixed at construction
  TReceiveBuffer* FReading = nullptr;    // capture thread: the receive being walked
  bool FHoldsClaim = false;              // capture thread: for the rest of the walk

  std::mutex FQueueMutex;  // guards what follows, up to FDrainRequest
  std::condition_variable FQueueChanged;
  std::vector<TReceiveBuffer*> FFree;
  std::vector<TReceiveBuffer*> FReady;  // a ring of filled buffers, oldest at FReadyHead
  size_t FReadyHead = 0;
  // Written under the mutex; the capture thread also reads it without, to
  // skip the lock in direct mode when nothing waits.
  std::atomic<size_t> FReadyCount{0};
  bool FDelivering = false;  // one thread holds the delivery claim
  bool FDrainPosted = false;
  std::atomic<bool> FEnded{false};  // the body is ending: deliver nothing more
  std::exception_ptr FDeliveryError;
  TSyncRequest FDrainRequest;
};
