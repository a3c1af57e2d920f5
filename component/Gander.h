// The capture component: lists the adapters the packet driver offers,
// captures on the chosen one on a worker thread and raises OnCapture once
// per Ethernet frame, on the UI thread (ThreadSafe, the default) or on the
// capture thread.
//
// Thread rules: construction, the setters, Open, Close and destruction run
// on the UI thread (see platform/MainThread.h). OnCapture runs on the UI
// thread while ThreadSafe is true; the UI thread must then keep serving
// hand-offs (CheckSynchronize or an event loop that calls it). With
// ThreadSafe false it runs on the capture thread and must not touch UI
// objects. The pointers handed to OnCapture are valid only during the call.
// An OnCapture handler may itself Close or destroy the component, in either
// mode; capture then ends once the handler returns.
//
// In ThreadSafe mode every receive fills one of a few buffers of the
// capture thread's own; the frames of a filled buffer wait for the UI thread,
// which is handed them through a posted hand-off, while the capture thread
// reads on into the next free buffer. It waits only when all of them wait
// for the UI thread, so a UI thread that is busy for a moment costs no
// frames. A buffer is reused once all its frames were delivered; a handler
// that raises, Close and destruction drop the frames still waiting. A change
// of ThreadSafe takes effect at the next frame, frames already waiting
// included.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/Pcap.h"
#include "component/FrameText.h"
#include "platform/Component.h"
#include "platform/StringList.h"
#include "platform/Thread.h"

class TCustomGander;

// (sender, the frame's Ethernet header, the byte after that header).
using TOnCaptureEvent =
    std::function<void(TCustomGander* sender, PETHERNET_HDR header, const char* data)>;

// What the component raises; what() is the message.
class EGanderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether Open failed for want of permission to capture (LastError ends in
// the text of EPERM or EACCES).
bool IsPermissionFailure(const std::string& lastError);
// What a user who may not capture can do about it, one sentence: a program
// without root captures through the installed capture helper, if the user
// is in its group.
std::string CapturePermissionHint();

class TGanderThread;

class TCustomGander : public TComponent {
 public:
  // Fills the adapter list. Outside design mode, an empty list throws
  // EGanderError: the loader's reason when the packet driver library could
  // not be used, "No Adpaters" otherwise.
  explicit TCustomGander(TComponent* owner);
  // Stops a running capture first. Inside an OnCapture handler, capture
  // ends once the handler returns and the capture thread releases itself.
  ~TCustomGander() override;

  // Starts capture on the selected adapter; does nothing while capturing.
  // Raises nothing: a failure, including a read timeout the driver cannot
  // set, leaves the component idle with LastError set.
  void Open();
  // Stops capture and waits for the capture thread, serving hand-offs
  // meanwhile. Inside an OnCapture handler it cannot wait for the thread
  // that runs the handler, so capture ends once the handler returns.
  void Close();

  int AdapterIndex() const { return FAdapterIndex; }
  void SetAdapterIndex(int value);
  const std::string& AdapterName() const { return FAdapterName; }
  void SetAdapterName(const std::string& value);
  bool ThreadSafe() const { return FThreadSafe; }
  void SetThreadSafe(bool value);
  const TStringList& Adapters() const { return *FAdapters; }

  bool Active() const { return FActive.load(std::memory_order_acquire); }
  // Why the last Open failed; empty after a successful one.
  const std::string& LastError() const { return FLastError; }
  // The driver's counts of the running or else the last capture: frames it
  // received and, of those, frames it dropped. While the adapter is open
  // each call asks the driver, which answers beside the capture thread's
  // receive; the counts taken right before the adapter is closed are kept
  // until the next Open. Zero before the first capture and when the driver
  // could not give them. UI thread, like the rest.
  bpf_stat Statistics() const;

 protected:
  const TOnCaptureEvent& GetOnCapture() const { return FOnCapture; }
  // The capture thread reads the handler for every frame, so it is fixed
  // while capture runs: throws EGanderError then, and from inside the
  // handler (which the change would destroy). After a direct-mode handler
  // closed the component, it first waits for the capture thread to end,
  // i.e. for that handler to return, serving hand-offs meanwhile.
  void SetOnCaptureEvent(TOnCaptureEvent handler);

 private:
  friend class TGanderThread;

  void LoadAdapterList(TStringList& list);
  static void CaptureHandler(void* user, const bpf_hdr* header, const uint8_t* frame);
  void DoCapture();
  void DeliverPending(PETHERNET_HDR header, const char* data);
  void ThreadTerminated();
  bpf_stat DriverStatistics() const;
  void ClosePcap();
  bool InHandler() const;
  void ReleaseEndedThread();
  void AbandonCaptureToThread();

  std::atomic<bool> FActive{false};
  std::unique_ptr<TGanderThread> FThread;
  PPcap FPcap = nullptr;
  std::unique_ptr<TStringList> FAdapters;
  int FAdapterIndex = -1;
  std::string FAdapterName;
  bool FThreadSafe = true;
  TOnCaptureEvent FOnCapture;
  PETHERNET_HDR FPendingHeader = nullptr;
  const char* FPendingData = nullptr;
  std::string FLastError;
  bpf_stat FStatistics{};
};

class TGander : public TCustomGander {
 public:
  using TCustomGander::TCustomGander;
  const TOnCaptureEvent& OnCapture() const { return GetOnCapture(); }
  void SetOnCapture(TOnCaptureEvent handler) { SetOnCaptureEvent(std::move(handler)); }
};

// The capture thread: reads the component's pcap object until asked to end.
class TGanderThread : public TThread {
 public:
  // Receives that may wait for the UI thread while this thread reads on,
  // each PcapBufferSize bytes: 2 MB in all. Once all of them wait, this
  // thread waits too.
  static constexpr size_t ReceiveBufferCount = 8;

  // Created suspended; Open has set the adapter's read timeout. Takes the
  // component's mode and whether it has a handler, which the capture thread
  // keeps its own copies of. Throws EGanderError when the driver gives no
  // descriptor for a receive buffer.
  TGanderThread(TCustomGander* component, PPcap pcap);
  // Closes the pcap object when the thread was left to release it.
  ~TGanderThread() override;

  bool IsCurrentThread() const;
  using TThread::Synchronize;

 protected:
  void Execute() override;
  void TerminateRequested() override;

 private:
  friend class TCustomGander;

  struct TPacketRelease {
    void operator()(PACKET* packet) const;
  };

  // One receive's records and those of its frames that wait for delivery.
  struct TReceiveBuffer {
    std::unique_ptr<PACKET, TPacketRelease> FPacket;
    std::unique_ptr<uint8_t[]> FBytes;
    std::vector<PETHERNET_HDR> FFrames;  // capacity for a whole receive
    size_t FNextFrame = 0;               // the first not yet delivered
  };

  // Why a delivery stopped.
  enum class TDelivery { Done, Budget, OtherThread, Ended };

  void ReadUntilTerminated();
  // Capture thread: one frame just walked, queued for the UI thread or,
  // in direct mode, handed to the handler.
  void TakeFrame(PETHERNET_HDR header);
  void DeliverHere(PETHERNET_HDR header);
  // Capture thread: takes the delivery claim, waiting while the UI thread
  // holds it; false once capture ends meanwhile.
  bool TakeClaim();
  void ReleaseClaim();
  // Capture thread: a buffer to receive into, waiting while all wait for
  // the UI thread; nullptr once capture ends.
  TReceiveBuffer* TakeFreeBuffer();
  void QueueFrame(PETHERNET_HDR header);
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
  static void DrainOnUiThread(void* thread);
  // The thread holding the delivery claim: delivers queued frames, in
  // order, while the mode still names this side, at most budget of them.
  TDelivery DeliverQueued(bool onUiThread, size_t budget);
  TDelivery DeliverFrames(TReceiveBuffer& buffer, bool onUiThread, size_t& budget);
  // FQueueMutex held.
  void DropQueued();
  void ReleaseBuffer(TReceiveBuffer& buffer);
  void PopReady();

  // While the UI thread delivers, its handler may destroy the component, so
  // the capture thread reads the component only while it holds the
  // delivery claim; what it needs besides it keeps here.
  std::atomic<TCustomGander*> FComponent;
  std::atomic<bool> FDeliverOnUiThread;  // the component's ThreadSafe
  const bool FHasHandler;                // fixed while capture runs
  PPcap FPcap;
  bool FOwnsPcap = false;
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
