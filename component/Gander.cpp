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
// Frames handed to the UI thread at once at most. A receive holds up to
// about 8,000 of the smallest records; this bounds how long one hand-off
// keeps the UI thread from its event loop.
constexpr size_t MaxQueuedFrames = 4096;

// The text, followed by the system's reason when the driver left one in errno.
std::string WithReason(std::string text, int reason) {
  if (reason != 0) {
    text += ": " + std::generic_category().message(reason);
  }
  return text;
}

}  // namespace

std::string MacAddrToStr(const uint8_t (&address)[6]) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(13);
  for (int i = 0; i < 6; ++i) {
    text += Digits[address[i] >> 4];
    text += Digits[address[i] & 0x0F];
    if (i == 2) {
      text += '-';
    }
  }
  return text;
}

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
  TCustomGander* self = thread->FComponent.load(std::memory_order_acquire);
  if (self == nullptr || !self->Active() || !self->FOnCapture) {
    return;
  }
  // A runt frame has no complete Ethernet header to hand out.
  if (header->bh_caplen < EthernetHeaderLength) {
    return;
  }
  auto ethernetHeader = reinterpret_cast<PETHERNET_HDR>(frame);
  auto data = reinterpret_cast<const char*>(frame + EthernetHeaderLength);
  if (self->ThreadSafe()) {
    thread->QueueFrame(ethernetHeader, data);
    return;
  }
  // Frames queued before ThreadSafe was turned off come first.
  thread->HandOffQueuedFrames();
  if (thread->FComponent.load(std::memory_order_acquire) == self && self->Active()) {
    self->FOnCapture(self, ethernetHeader, data);
  }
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

TGanderThread::TGanderThread(TCustomGander* component, PPcap pcap)
    : TThread(true), FComponent(component), FPcap(pcap) {
  FQueuedFrames.reserve(MaxQueuedFrames);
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
  std::chrono::milliseconds retryPause{0};
  while (!Terminated()) {
    if (FComponent.load(std::memory_order_acquire) == nullptr) {
      return;
    }
    // Read failures do not end capture: the read is retried after a pause,
    // which a stop request cuts short.
    const bool failed = PcapRead(FPcap, 0, &TCustomGander::CaptureHandler, this) < 0;
    HandOffQueuedFrames();
    if (!failed) {
      retryPause = std::chrono::milliseconds{0};
      continue;
    }
    retryPause = std::clamp(retryPause * 2, FirstRetryPause, LongestRetryPause);
    WaitForTermination(retryPause);
  }
}

void TGanderThread::QueueFrame(PETHERNET_HDR header, const char* data) {
  FQueuedFrames.push_back({header, data});
  if (FQueuedFrames.size() == MaxQueuedFrames) {
    HandOffQueuedFrames();
  }
}

void TGanderThread::HandOffQueuedFrames() {
  if (FQueuedFrames.empty()) {
    return;
  }
  // Emptied even when a handler raised: those frames are done with.
  struct TClearOnExit {
    std::vector<TPendingFrame>& FFrames;
    ~TClearOnExit() { FFrames.clear(); }
  } clear{FQueuedFrames};
  Synchronize([this] { DeliverQueuedFrames(); });
}

void TGanderThread::DeliverQueuedFrames() {
  for (const TPendingFrame& frame : FQueuedFrames) {
    // Re-read for every frame: the previous handler may have closed or
    // destroyed the component.
    TCustomGander* component = FComponent.load(std::memory_order_acquire);
    if (component == nullptr || !component->Active() || Terminated()) {
      return;
    }
    component->DeliverPending(frame.FHeader, frame.FData);
  }
}
