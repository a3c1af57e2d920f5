#include "component/Gander.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>

#include "platform/MainThread.h"

namespace {

constexpr int SnapshotLength = 68;
constexpr int ReadTimeoutMs = 100;
// A failed read is retried after a pause that starts here and doubles up to
// the read timeout: a failure now and then costs next to nothing, and a
// driver that fails every read at once (one that lost its ring) costs about
// ten reads a second instead of a core.
constexpr std::chrono::milliseconds FirstRetryPause{1};
constexpr std::chrono::milliseconds LongestRetryPause{ReadTimeoutMs};
constexpr size_t EthernetHeaderLength = sizeof(ETHERNET_HDR);
// Frames one drain hands the UI thread at most before it gives the event
// loop a turn. A receive holds up to about 8,000 of the smallest records;
// this bounds how long one hand-off keeps the UI thread from its loop.
constexpr size_t MaxDrainedFrames = 4096;
// The most frames one receive can bring: records of the smallest frame
// that is handed out.
constexpr size_t MaxFramesPerReceive =
    PcapBufferSize / WordAlign(BPF_HDR_LEN + sizeof(ETHERNET_HDR));

// The text, followed by the system's reason when the driver left one in errno.
std::string WithReason(std::string text, int reason) {
  if (reason != 0) {
    text += ": " + std::generic_category().message(reason);
  }
  return text;
}

}  // namespace

bool IsPermissionFailure(const std::string& lastError) {
  for (int code : {EPERM, EACCES}) {
    if (lastError.ends_with(std::generic_category().message(code))) {
      return true;
    }
  }
  return false;
}

std::string CapturePermissionHint() {
  return "Capturing without root needs the capture helper " GANDER_HELPER_PATH
         " (installed by: sudo make install) and membership in its group: "
         "sudo usermod -aG gander $USER, then log in again";
}

TCustomGander::TCustomGander(TComponent* owner)
    : TComponent(owner), FAdapters(std::make_unique<TStringList>()) {
  LoadAdapterList(*FAdapters);
}

TCustomGander::~TCustomGander() {
  if (InHandler()) {
    AbandonCaptureToThread();
  } else {
    try {
      Close();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "TGander: stopping capture failed: %s\n", error.what());
    }
  }
  FAdapters.reset();
}

void TCustomGander::LoadAdapterList(TStringList& list) {
  list.SetCapacity(10);
  list.SetCommaText(GetAdapterNameList(','));
  if (list.Count() == 0 && !Designing()) {
    // A driver library that could not be loaded lists nothing; "No
    // Adpaters" would hide why.
    if (!PacketDriverError().empty()) {
      throw EGanderError("Cannot use the packet driver library: " + PacketDriverError());
    }
    throw EGanderError("No Adpaters");
  }
}

void TCustomGander::SetAdapterIndex(int value) {
  if (value == FAdapterIndex) {
    return;
  }
  if (value >= 0 && value < FAdapters->Count()) {
    FAdapterIndex = value;
    FAdapterName = FAdapters->Strings(value);
  } else {
    FAdapterIndex = -1;
    FAdapterName.clear();
  }
}

void TCustomGander::SetAdapterName(const std::string& value) {
  if (value == FAdapterName) {
    return;
  }
  FAdapterIndex = FAdapters->IndexOf(value);
  if (FAdapterIndex >= 0) {
    FAdapterName = FAdapters->Strings(FAdapterIndex);
  } else {
    FAdapterName.clear();
  }
}

void TCustomGander::SetOnCaptureEvent(TOnCaptureEvent handler) {
  // A handler that closed the component may still run on the capture
  // thread after Active() turned false: wait for that thread to end first.
  ReleaseEndedThread();
  if (Active()) {
    throw EGanderError("Cannot change OnCapture while capturing");
  }
  if (FThread) {
    // Only a handler that closed the component, calling in from inside
    // itself, gets here: the change would destroy the running handler.
    throw EGanderError("Cannot change OnCapture inside OnCapture");
  }
  FOnCapture = std::move(handler);
}

void TCustomGander::SetThreadSafe(bool value) {
  FThreadSafe = value;
  if (FThread) {
    FThread->FDeliverOnUiThread.store(value, std::memory_order_relaxed);
  }
}

void TCustomGander::Open() {
  ReleaseEndedThread();
  if (Active() || FPcap != nullptr) {
    return;
  }
  FStatistics = {};
  std::string device = FAdapterName.substr(0, FAdapterName.find('\0'));
  std::string errorText;
  errno = 0;
  FPcap = PcapOpen(device, SnapshotLength, true, ReadTimeoutMs, errorText);
  if (FPcap == nullptr) {
    // The driver keeps errno, e.g. EPERM without CAP_NET_RAW or the capture
    // helper: say why.
    FLastError = WithReason(errorText, errno);
    return;
  }
  // Without its read timeout the adapter may have no ring left, and every
  // read would fail: capture could not work, so Open fails.
  errno = 0;
  if (!Packet32.PacketSetReadTimeout(FPcap->adapter, ReadTimeoutMs)) {
    const int reason = errno;
    PcapClose(FPcap);
    FLastError = WithReason("Cannot set the read timeout", reason);
    return;
  }
  try {
    FThread = std::make_unique<TGanderThread>(this, FPcap);
    FThread->SetOnTerminate([this](TThread&) { ThreadTerminated(); });
    FThread->SetFreeOnTerminate(false);
    // Everything is written before the thread runs: a handler on the
    // capture thread may destroy the component before Resume returns.
    FLastError.clear();
    // Active before the thread runs, so its first frames are not dropped.
    FActive.store(true, std::memory_order_release);
    FThread->Resume();
  } catch (const std::exception& error) {
    FActive.store(false, std::memory_order_release);
    FThread.reset();
    PcapClose(FPcap);
    FLastError = std::string("Cannot start the capture thread: ") + error.what();
  }
}

void TCustomGander::Close() {
  ReleaseEndedThread();
  if (!Active()) {
    return;
  }
  if (!FThread) {
    throw EGanderError("No thread to stop");
  }
  FActive.store(false, std::memory_order_release);
  FThread->Terminate();
  if (InHandler()) {
    // Waiting here would wait for the very thread that runs this handler.
    // It sees the request once the handler returns; ThreadTerminated then
    // closes the pcap object and the next Open, Close or destruction frees
    // the thread.
    return;
  }
  FThread->WaitFor();
  FThread.reset();
  ClosePcap();
}

void TCustomGander::CaptureHandler(void* user, const bpf_hdr* header, const uint8_t* frame) {
  auto* thread = static_cast<TGanderThread*>(user);
  // A runt frame has no complete Ethernet header to hand out.
  if (!thread->FHasHandler || thread->Terminated() || header->bh_caplen < EthernetHeaderLength) {
    return;
  }
  thread->TakeFrame(reinterpret_cast<PETHERNET_HDR>(frame));
}

void TCustomGander::DeliverPending(PETHERNET_HDR header, const char* data) {
  FPendingHeader = header;
  FPendingData = data;
  DoCapture();
}

void TCustomGander::DoCapture() {
  // The handler may destroy this component (see AbandonCaptureToThread), so
  // nothing here touches it after the call.
  if (FOnCapture) {
    FOnCapture(this, FPendingHeader, FPendingData);
  }
}

void TCustomGander::ThreadTerminated() {
  FActive.store(false, std::memory_order_release);
  // The thread body has returned, so nothing reads the pcap object any
  // more; closing it now also ends promiscuous mode after a handler error.
  ClosePcap();
}

bpf_stat TCustomGander::Statistics() const {
  // FPcap is closed only on this thread, so the adapter outlives the call.
  return FPcap != nullptr ? DriverStatistics() : FStatistics;
}

bpf_stat TCustomGander::DriverStatistics() const {
  bpf_stat counts{};
  return Packet32.PacketGetStats(FPcap->adapter, &counts) ? counts : bpf_stat{};
}

void TCustomGander::ClosePcap() {
  if (FPcap == nullptr) {
    return;
  }
  // The last moment the adapter's counts can be read.
  FStatistics = DriverStatistics();
  PcapClose(FPcap);
}

bool TCustomGander::InHandler() const {
  return FThread && (IsServingHandOffOf(static_cast<const TThread*>(FThread.get())) ||
                     FThread->IsCurrentThread());
}

void TCustomGander::ReleaseEndedThread() {
  if (FThread && !Active() && !InHandler()) {
    FThread->WaitFor();
    FThread.reset();
  }
}

void TCustomGander::AbandonCaptureToThread() {
  FActive.store(false, std::memory_order_release);
  if (!FThread) {
    PcapClose(FPcap);
    return;
  }
  // The component is going away while its own handler runs on the capture
  // thread's behalf. The thread outlives it: it drops the remaining frames,
  // ends once the handler returns, closes the pcap object and frees itself.
  TGanderThread* thread = FThread.release();
  thread->FComponent.store(nullptr, std::memory_order_release);
  thread->FOwnsPcap = FPcap != nullptr;
  FPcap = nullptr;
  thread->SetOnTerminate(nullptr);
  thread->SetFreeOnTerminate(true);
  thread->Terminate();
}

void TGanderThread::TPacketRelease::operator()(PACKET* packet) const {
  Packet32.PacketFreePacket(packet);
}

TGanderThread::TGanderThread(TCustomGander* component, PPcap pcap)
    : TThread(true),
      FComponent(component),
      FDeliverOnUiThread(component->ThreadSafe()),
      FHasHandler(static_cast<bool>(component->FOnCapture)),
      FPcap(pcap) {
  FDrainRequest.FInvoke = &TGanderThread::DrainOnUiThread;
  FDrainRequest.FMethod = this;
  FDrainRequest.FSender = static_cast<const TThread*>(this);
  FBuffers.resize(ReceiveBufferCount);
  for (TReceiveBuffer& buffer : FBuffers) {
    buffer.FPacket.reset(Packet32.PacketAllocatePacket());
    if (!buffer.FPacket) {
      throw EGanderError("Cannot allocate a receive buffer");
    }
    buffer.FBytes = std::make_unique_for_overwrite<uint8_t[]>(PcapBufferSize);
    Packet32.PacketInitPacket(buffer.FPacket.get(), buffer.FBytes.get(), PcapBufferSize);
    buffer.FFrames.reserve(MaxFramesPerReceive);
  }
  // Taken from the back: the buffer freed last, still in the cache, first.
  for (auto buffer = FBuffers.rbegin(); buffer != FBuffers.rend(); ++buffer) {
    FFree.push_back(&*buffer);
  }
  FReady.resize(ReceiveBufferCount);
}

TGanderThread::~TGanderThread() {
  if (FOwnsPcap) {
    PcapClose(FPcap);
  }
}

bool TGanderThread::IsCurrentThread() const {
  return FThreadId.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void TGanderThread::Execute() {
  FThreadId.store(std::this_thread::get_id(), std::memory_order_release);
  try {
    ReadUntilTerminated();
  } catch (...) {
    EndDelivery();
    throw;
  }
  EndDelivery();
  // A handler that raised on the UI thread ends capture as one raised here.
  if (FDeliveryError) {
    std::rethrow_exception(FDeliveryError);
  }
}

void TGanderThread::TerminateRequested() {
  // Under the mutex, so a wait between its check and its sleep cannot miss it.
  { std::lock_guard lock(FQueueMutex); }
  FQueueChanged.notify_all();
}

void TGanderThread::ReadUntilTerminated() {
  std::chrono::milliseconds retryPause{0};
  while (!Terminated()) {
    if (FComponent.load(std::memory_order_acquire) == nullptr) {
      return;
    }
    TReceiveBuffer* buffer = TakeFreeBuffer();
    if (buffer == nullptr) {
      return;
    }
    FReading = buffer;
    // Read failures do not end capture: the read is retried after a pause,
    // which a stop request cuts short.
    const TPcapReceiveBuffer into{buffer->FPacket.get(), buffer->FBytes.get(), PcapBufferSize};
    bool failed;
    {
      struct TEndWalk {
        TGanderThread& FThread;
        ~TEndWalk() { FThread.ReleaseClaim(); }
      } endWalk{*this};
      failed = PcapReadInto(FPcap, into, &TCustomGander::CaptureHandler, this) < 0;
    }
    FReading = nullptr;
    FinishReceive(*buffer);
    EnsureDelivery();
    if (!failed) {
      retryPause = std::chrono::milliseconds{0};
      continue;
    }
    retryPause = std::clamp(retryPause * 2, FirstRetryPause, LongestRetryPause);
    WaitForTermination(retryPause);
  }
}

TGanderThread::TReceiveBuffer* TGanderThread::TakeFreeBuffer() {
  for (;;) {
    EnsureDelivery();
    std::unique_lock lock(FQueueMutex);
    // Wakes for a freed buffer, for the end, and for queued frames that
    // nobody delivers (the UI thread stopped at a switch to direct mode).
    FQueueChanged.wait(lock, [this] {
      return Terminated() || !FFree.empty() ||
             (FReadyCount.load() != 0 && !FDelivering && !FDrainPosted);
    });
    if (Terminated()) {
      return nullptr;
    }
    if (!FFree.empty()) {
      TReceiveBuffer* buffer = FFree.back();
      FFree.pop_back();
      return buffer;
    }
  }
}

void TGanderThread::TakeFrame(PETHERNET_HDR header) {
  if (FDeliverOnUiThread.load(std::memory_order_relaxed)) {
    QueueFrame(header);
  } else {
    DeliverHere(header);
  }
}

void TGanderThread::DeliverHere(PETHERNET_HDR header) {
  // Holding the claim for the rest of the walk costs one lock a receive,
  // not one a frame.
  if (!FHoldsClaim) {
    if (!TakeClaim()) {
      return;
    }
    FHoldsClaim = true;
  }
  // Frames queued before a switch to direct mode come first. Only this
  // thread adds to the queue, so a count of zero read here stays zero.
  size_t budget = SIZE_MAX;
  TDelivery queued = TDelivery::Done;
  if (FReadyCount.load(std::memory_order_acquire) != 0) {
    queued = DeliverQueued(false, budget);
  }
  if (queued == TDelivery::Done && FReading->FNextFrame < FReading->FFrames.size()) {
    queued = DeliverFrames(*FReading, false, budget);
  }
  if (queued == TDelivery::Ended) {
    return;
  }
  if (queued == TDelivery::OtherThread) {
    QueueFrame(header);
    return;
  }
  TCustomGander* component = FComponent.load(std::memory_order_acquire);
  if (component != nullptr && component->Active()) {
    component->FOnCapture(component, header,
                          reinterpret_cast<const char*>(header) + EthernetHeaderLength);
  }
}

bool TGanderThread::TakeClaim() {
  std::unique_lock lock(FQueueMutex);
  // The UI thread may be inside the very handler that switched the mode.
  FQueueChanged.wait(lock, [this] { return !FDelivering || Terminated(); });
  if (FDelivering) {
    return false;
  }
  FDelivering = true;
  return true;
}

void TGanderThread::ReleaseClaim() {
  if (!FHoldsClaim) {
    return;
  }
  FHoldsClaim = false;
  {
    std::lock_guard lock(FQueueMutex);
    FDelivering = false;
  }
  FQueueChanged.notify_all();
}

void TGanderThread::QueueFrame(PETHERNET_HDR header) {
  FReading->FFrames.push_back(header);
}

void TGanderThread::FinishReceive(TReceiveBuffer& buffer) {
  std::lock_guard lock(FQueueMutex);
  if (buffer.FNextFrame == buffer.FFrames.size()) {
    ReleaseBuffer(buffer);
    return;
  }
  FReady[(FReadyHead + FReadyCount.load()) % FReady.size()] = &buffer;
  FReadyCount.store(FReadyCount.load() + 1, std::memory_order_release);
}

void TGanderThread::EnsureDelivery() {
  bool post = false;
  {
    std::lock_guard lock(FQueueMutex);
    if (FReadyCount.load() == 0 || FDelivering || FDrainPosted || FEnded.load()) {
      return;
    }
    if (FComponent.load(std::memory_order_acquire) == nullptr) {
      return;
    }
    post = FDeliverOnUiThread.load(std::memory_order_relaxed);
    FDrainPosted = post;
  }
  if (post) {
    PostToMainThread(FDrainRequest);
  } else {
    DeliverQueuedHere();
  }
}

void TGanderThread::DeliverQueuedHere() {
  if (!TakeClaim()) {
    return;
  }
  FHoldsClaim = true;
  struct TReleaseClaim {
    TGanderThread& FThread;
    ~TReleaseClaim() { FThread.ReleaseClaim(); }
  } release{*this};
  size_t budget = SIZE_MAX;
  DeliverQueued(false, budget);
}

void TGanderThread::EndDelivery() noexcept {
  std::unique_lock lock(FQueueMutex);
  FEnded.store(true);
  // A drain still queued for the UI thread holds this object: wait until it
  // ran (it drops what it finds) and none runs.
  FQueueChanged.wait(lock, [this] { return !FDelivering && !FDrainPosted; });
  // The buffers go now, not with the thread object, which may wait for the
  // next Open: the driver's descriptors are released once capture ends.
  FReadyCount.store(0);
  FFree.clear();
  FReading = nullptr;
  FBuffers.clear();
}

void TGanderThread::DrainOnUiThread(void* thread) {
  auto* self = static_cast<TGanderThread*>(thread);
  {
    std::lock_guard lock(self->FQueueMutex);
    self->FDrainPosted = false;
    if (self->FDelivering) {
      // A drain further out (this one runs inside its handler) or the
      // capture thread delivers; it looks at the queue again when done.
      self->FQueueChanged.notify_all();
      return;
    }
    self->FDelivering = true;
  }
  TDelivery result;
  try {
    result = self->DeliverQueued(true, MaxDrainedFrames);
  } catch (...) {
    {
      std::lock_guard lock(self->FQueueMutex);
      self->FDeliveryError = std::current_exception();
      self->DropQueued();
    }
    result = TDelivery::Ended;
    self->Terminate();
  }
  bool post = false;
  {
    std::lock_guard lock(self->FQueueMutex);
    self->FDelivering = false;
    if ((result == TDelivery::Done || result == TDelivery::Budget) &&
        self->FReadyCount.load() != 0 && !self->FDrainPosted && !self->FEnded.load()) {
      self->FDrainPosted = post = true;
    }
  }
  self->FQueueChanged.notify_all();
  // Out of the queue while it runs, so it may be posted again.
  if (post) {
    PostToMainThread(self->FDrainRequest);
  }
}

TGanderThread::TDelivery TGanderThread::DeliverQueued(bool onUiThread, size_t budget) {
  for (;;) {
    TReceiveBuffer* buffer;
    {
      std::lock_guard lock(FQueueMutex);
      if (FReadyCount.load() == 0) {
        return TDelivery::Done;
      }
      buffer = FReady[FReadyHead];
    }
    const TDelivery result = DeliverFrames(*buffer, onUiThread, budget);
    if (result == TDelivery::Ended) {
      std::lock_guard lock(FQueueMutex);
      DropQueued();
      return result;
    }
    if (result != TDelivery::Done) {
      return result;
    }
    {
      std::lock_guard lock(FQueueMutex);
      PopReady();
    }
    FQueueChanged.notify_all();
  }
}

TGanderThread::TDelivery TGanderThread::DeliverFrames(TReceiveBuffer& buffer, bool onUiThread,
                                                      size_t& budget) {
  while (buffer.FNextFrame < buffer.FFrames.size()) {
    // Re-read for every frame: the previous handler may have closed or
    // destroyed the component, or switched the mode.
    TCustomGander* component = FComponent.load(std::memory_order_acquire);
    if (component == nullptr || !component->Active() || Terminated() || FEnded.load()) {
      return TDelivery::Ended;
    }
    if (FDeliverOnUiThread.load(std::memory_order_relaxed) != onUiThread) {
      return TDelivery::OtherThread;
    }
    if (budget == 0) {
      return TDelivery::Budget;
    }
    --budget;
    // Counted before the call: a handler that raises is done with its frame.
    PETHERNET_HDR header = buffer.FFrames[buffer.FNextFrame++];
    component->DeliverPending(header, reinterpret_cast<const char*>(header) + EthernetHeaderLength);
  }
  return TDelivery::Done;
}

void TGanderThread::DropQueued() {
  while (FReadyCount.load() != 0) {
    PopReady();
  }
}

void TGanderThread::PopReady() {
  ReleaseBuffer(*FReady[FReadyHead]);
  FReadyHead = (FReadyHead + 1) % FReady.size();
  FReadyCount.store(FReadyCount.load() - 1, std::memory_order_release);
}

void TGanderThread::ReleaseBuffer(TReceiveBuffer& buffer) {
  buffer.FFrames.clear();
  buffer.FNextFrame = 0;
  FFree.push_back(&buffer);
}
