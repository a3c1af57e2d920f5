#include "component/CaptureSession.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "base/Ethernet.h"
#include "capture/DriverCounts.h"
#include "platform/MainThread.h"

#ifdef __linux__
#include <linux/if_packet.h>
static_assert(gander::OutgoingPacketType == PACKET_OUTGOING);
#endif

namespace gander {

namespace {

constexpr int SnapshotLength = 68;
constexpr int ReadTimeoutMs = 100;
// A failed read is retried after a pause that starts here and doubles up to
// the read timeout: a failure now and then costs next to nothing, and a
// driver that fails every read at once (one that lost its ring) costs about
// ten reads a second instead of a core.
constexpr std::chrono::milliseconds FirstRetryPause{1};
constexpr std::chrono::milliseconds LongestRetryPause{ReadTimeoutMs};
// The most frames one receive can bring: records of the smallest frame
// that is handed out.
constexpr size_t MaxFramesPerReceive =
    PcapBufferSize / WordAlign(BPF_HDR_LEN + EthernetHeaderLength);

constexpr int MaxEmptyReceivesWhenFinishing = 3;
// EndReason's text once Finish has delivered everything.
constexpr const char* FinishedReason = "Capture finished";

// Why making a session failed, as a failure of its kind: the system's
// error where there is one, the driver refusing otherwise (it gave no
// descriptor for a receive buffer).
TCaptureFailure StartFailure(const std::exception& error) {
  const char* text = "Cannot start the capture thread";
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return {TFailureKind::System, system->code().value(), text, system->what()};
  }
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
    return DriverFailure(text, ENOMEM);
  }
  return {TFailureKind::DriverRefused, 0, text, error.what()};
}

// Frames lent in place wait for delivery in the driver's ring instead of
// in receive buffers: a ring asked for grows by what the buffers would
// take, so as many frames can wait either way (the driver's least ring,
// which the pcap object asks for, has that room already). A ring the driver
// refuses that large (the capture helper's bound) is the size asked for.
bool SetRingSize(PPcap pcap, int bytes) {
  if (bytes == PcapDriverBufferSize) {
    return true;
  }
  constexpr int64_t growth = int64_t{TCaptureSession::ReceiveBufferCount} * PcapBufferSize;
  if (PcapLends(pcap)) {
    const int64_t grown = std::min<int64_t>(int64_t{bytes} + growth, INT_MAX);
    if (PcapSetDriverBuffer(pcap, static_cast<int>(grown))) {
      return true;
    }
  }
  return PcapSetDriverBuffer(pcap, bytes);
}

}  // namespace

std::unique_ptr<TCaptureSession> TCaptureSession::Open(const std::string& device,
                                                       const TOptions& options,
                                                       TCaptureFailure& failure) {
  PPcap pcap = PcapOpen(device, SnapshotLength, options.Promiscuous, ReadTimeoutMs, failure);
  if (pcap == nullptr) {
    return nullptr;
  }
  return Configure(pcap, device, options, failure);
}

std::vector<std::unique_ptr<TCaptureSession>> TCaptureSession::OpenRings(const std::string& device,
                                                                         const TOptions& options,
                                                                         uint32_t rings,
                                                                         uint32_t spread,
                                                                         TCaptureFailure& failure) {
  std::vector<PPcap> pcaps;
  if (!PcapOpenRings(device, rings, spread, SnapshotLength, options.Promiscuous, pcaps, failure)) {
    return {};
  }
  std::vector<std::unique_ptr<TCaptureSession>> sessions;
  for (size_t i = 0; i < pcaps.size(); ++i) {
    auto session = Configure(pcaps[i], device, options, failure);
    if (!session) {
      // The pcap objects not yet a session's are still ours to close.
      for (size_t rest = i + 1; rest < pcaps.size(); ++rest) {
        PcapClose(pcaps[rest]);
      }
      return {};
    }
    sessions.push_back(std::move(session));
  }
  return sessions;
}

std::unique_ptr<TCaptureSession> TCaptureSession::Configure(PPcap pcap, const std::string& device,
                                                            const TOptions& options,
                                                            TCaptureFailure& failure) {
  // Each failure below takes the errno the driver left before closing,
  // which may change it.
  auto fail = [&pcap, &failure](TCaptureFailure failed) -> std::unique_ptr<TCaptureSession> {
    failure = std::move(failed);
    PcapClose(pcap);
    return nullptr;
  };
  // Before the thread starts, so no frame the filter rejects is handed out.
  if (!SetRingSize(pcap, options.DriverBufferBytes)) {
    return fail(PcapEntryFailure("Cannot set the driver's buffer size"));
  }
  // No filter, no program: a driver that cannot run one still captures.
  // A direction or a snapshot length is part of the kernel's program.
  const bool selects = options.Selection != TFrameSelection{};
  if (TCaptureFailure refused; selects && !PcapSetSelection(pcap, options.Selection, refused)) {
    return fail(std::move(refused));
  }
  errno = 0;
  if (TCaptureFailure refused;
      (selects || !options.Filter.empty()) && !PcapSetFilter(pcap, options.Filter, refused)) {
    return fail(std::move(refused));
  }
  if (TCaptureFailure refused; options.Immediate && !PcapSetImmediate(pcap, true, refused)) {
    return fail(std::move(refused));
  }
  // Without its read timeout the adapter may have no ring left, and every
  // read would fail: capture could not work, so Open fails.
  errno = 0;
  if (!Packet32.PacketSetReadTimeout(pcap->adapter, ReadTimeoutMs)) {
    return fail(PcapEntryFailure("Cannot set the read timeout"));
  }
  try {
    return std::make_unique<TCaptureSession>(pcap, device);
  } catch (const std::exception& error) {
    return fail(StartFailure(error));
  }
}

TCaptureSession::TCaptureSession(PPcap pcap, std::string device)
    : TThread(true),
      FPcap(pcap),
      FDevice(std::move(device)),
      FLends(PcapLends(pcap)),
      FQueue(ReceiveBufferCount, FLends ? 0 : PcapBufferSize, MaxFramesPerReceive) {
  SetFreeOnTerminate(false);
}

TCaptureSession::~TCaptureSession() {
  // Closes the adapter of a session that never ran; the others closed it
  // when their body ended.
  PcapClose(FPcap);
}

void TCaptureSession::Start(std::unique_ptr<TCaptureSink> sink, const TStart& how) {
  FSink = std::move(sink);
  FWantsFrames = how.WantsFrames;
  FEndOnMainThread = how.EndOnMainThread;
  if (FEndOnMainThread) {
    SetOnTerminate([this](TThread&) { BodyEnded(); });
  }
  FDeliverOnConsumerThread.store(how.DeliverOnConsumerThread, std::memory_order_relaxed);
  try {
    Resume();
  } catch (...) {
    FState.store(TState::Ended, std::memory_order_release);
    throw;
  }
}

void TCaptureSession::SetDeliverOnConsumerThread(bool value) {
  FDeliverOnConsumerThread.store(value, std::memory_order_relaxed);
}

void TCaptureSession::SetFilter(const std::string& filter) {
  // FPcap is closed only on this thread, so the adapter outlives the call.
  if (FPcap == nullptr) {
    throw EFailure(EndedFailure("Cannot set the filter: capture has ended"));
  }
  TCaptureFailure failure;
  if (!PcapSetFilter(FPcap, filter, failure)) {
    throw EFailure(std::move(failure));
  }
}

TSessionCounts TCaptureSession::Statistics() const {
  // FPcap is closed only on this thread, so the adapter outlives the call.
  if (FPcap == nullptr) {
    return FClosedCounts;
  }
  bpf_stat driver{};
  return Counts(PcapGetStats(FPcap, driver) ? &driver : nullptr);
}

TSessionCounts TCaptureSession::Counts(const bpf_stat* driver) const {
  TSessionCounts counts;
  counts.Delivered = FDelivered.load(std::memory_order_relaxed);
  counts.Discarded = FDiscarded.load(std::memory_order_relaxed);
  if (driver != nullptr) {
    counts.Received =
        driver->bs_recv - std::min<uint64_t>(driver->bs_recv, PcapFilteredFrames(FPcap));
    counts.Dropped = driver->bs_drop;
  }
  return counts;
}

uint64_t TCaptureSession::FramesLeftInDriver(const bpf_stat& counts) const {
  // The driver counts every frame that passed the kernel's half of the
  // filter; what it did not drop went into its ring, and was either walked,
  // rejected by the read's half of the filter, or is still there.
  const uint64_t kept = counts.bs_recv - std::min(counts.bs_recv, counts.bs_drop);
  const uint64_t taken = FWalked.load() + PcapFilteredFrames(FPcap);
  return kept > taken ? kept - taken : 0;
}

void TCaptureSession::Finish() {
  if (FPcap == nullptr) {
    throw EFailure(EndedFailure("Cannot finish: capture has ended"));
  }
  if (TCaptureFailure failure; !PcapStopIntake(FPcap, failure)) {
    throw EFailure(std::move(failure));
  }
  FFinishing.store(true, std::memory_order_release);
}

bool TCaptureSession::DriverHoldsNothing() const {
  bpf_stat driver{};
  return PcapGetStats(FPcap, driver) && FramesLeftInDriver(driver) == 0;
}

void TCaptureSession::Send(const uint8_t* frame, uint32_t length) {
  if (FPcap == nullptr) {
    throw EFailure(EndedFailure("Cannot send: capture has ended"));
  }
  if (TCaptureFailure failure; !PcapSendFrame(FPcap, frame, length, failure)) {
    throw EFailure(std::move(failure));
  }
}

bool TCaptureSession::Stop() {
  FState.store(TState::Stopping, std::memory_order_release);
  Terminate();
  if (InHandler()) {
    // Waiting here would wait for the very thread that runs this handler.
    // It sees the request once the handler returns; BodyEnded then closes
    // the adapter and the next Open, Close or destruction frees the session.
    return false;
  }
  WaitFor();
  ClosePcap();
  return true;
}

void TCaptureSession::RequestStop() {
  TState running = TState::Running;
  FState.compare_exchange_strong(running, TState::Stopping, std::memory_order_acq_rel);
  Terminate();
}

bool TCaptureSession::Release() {
  if (Capturing() || InHandler()) {
    return false;
  }
  WaitFor();
  // An end on the capture thread left the adapter to the owner.
  ClosePcap();
  return true;
}

bool TCaptureSession::InHandler() const {
  const std::thread::id self = std::this_thread::get_id();
  return IsServingHandOffOf(static_cast<const TThread*>(this)) ||
         FThreadId.load(std::memory_order_acquire) == self ||
         FDrainThreadId.load(std::memory_order_acquire) == self;
}

void TCaptureSession::Abandon(std::unique_ptr<TCaptureSession> session) {
  // The component is going away while its own handler runs on the capture
  // thread's behalf. The session outlives it: it drops the remaining
  // frames, ends once the handler returns, closes the adapter and frees
  // itself.
  TCaptureSession* self = session.release();
  self->FState.store(TState::Abandoned, std::memory_order_release);
  self->SetFreeOnTerminate(true);
  self->Terminate();
}

void TCaptureSession::BodyEnded() {
  // An abandoned session stays so: nobody asks it anything any more.
  TState state = TState::Running;
  const bool byItself = FState.compare_exchange_strong(state, TState::Ended);
  if (!byItself && state != TState::Abandoned) {
    FState.store(TState::Ended, std::memory_order_release);
  }
  // The thread body has returned, so nothing reads the adapter any more;
  // closing it now also ends promiscuous mode after a handler error. On the
  // capture thread the owner may be asking for counts: it closes it.
  if (FEndOnMainThread) {
    ClosePcap();
  }
  // Last: the component, and this session with it, may go inside.
  if (byItself && FSink) {
    FSink->EndedByItself();
  }
}

void TCaptureSession::ClosePcap() {
  if (FPcap == nullptr) {
    return;
  }
  // The last moment the adapter's counts can be read. The body has ended,
  // so what the walks took is final: the rest is what the driver held.
  bpf_stat driver{};
  const bool counted = PcapGetStats(FPcap, driver);
  if (counted) {
    Discard(FramesLeftInDriver(driver));
  }
  FClosedCounts = Counts(counted ? &driver : nullptr);
  PcapClose(FPcap);
}

void TCaptureSession::Execute() {
  FThreadId.store(std::this_thread::get_id(), std::memory_order_release);
  std::exception_ptr error;
  try {
    ReadUntilTerminated();
  } catch (...) {
    error = std::current_exception();
  }
  EndDelivery();
  // A handler that raised in a Drain ends capture as one raised here.
  FHandlerError = error ? error : FDeliveryError;
  if (!FEndOnMainThread) {
    BodyEnded();
  }
  if (FHandlerError) {
    std::rethrow_exception(FHandlerError);
  }
}

void TCaptureSession::TerminateRequested() {
  FQueue.Wake();
}

void TCaptureSession::FrameWalked(void* user, const bpf_hdr* header, const uint8_t* data) {
  TFrame frame{};
  frame.Data = data;
  frame.Captured = header->bh_caplen;
  frame.WireLength = header->bh_datalen;
  frame.Seconds = header->bh_tstamp.tv_sec;
  frame.Nanoseconds = header->bh_tstamp.tv_usec * 1000;
  frame.PacketType = UnknownPacketType;
  static_cast<TCaptureSession*>(user)->FrameArrived(frame);
}

void TCaptureSession::FrameArrived(TFrame frame) {
  CountOne(FWalked);
  // A runt frame has no complete Ethernet header to hand out.
  if (!FWantsFrames || Terminated() || frame.Captured < EthernetHeaderLength) {
    Discard(1);
    return;
  }
  TakeFrame(frame);
}

TCaptureSession::TReceived TCaptureSession::ReceiveInto(TReceiveBuffer& buffer) {
  struct TEndWalk {
    TCaptureSession& FSession;
    ~TEndWalk() { FSession.ReleaseClaim(); }
  } endWalk{*this};
  errno = 0;
  return FLends ? LendInto(buffer) : CopyInto(buffer);
}

TCaptureSession::TReceived TCaptureSession::CopyInto(TReceiveBuffer& buffer) {
  const TPcapReceiveBuffer into{buffer.FPacket.get(), buffer.FBytes.get(), PcapBufferSize};
  if (PcapReadInto(FPcap, into, &TCaptureSession::FrameWalked, this) < 0) {
    return {true, errno, false};
  }
  return {false, 0, buffer.FPacket->ulBytesReceived == 0};
}

TCaptureSession::TReceived TCaptureSession::LendInto(TReceiveBuffer& buffer) {
  if (!GiveBackDoneLoans()) {
    return {true, errno, false, true};
  }
  uint64_t ticket = 0;
  const int count = PcapLend(FPcap, buffer.FFrames.get(), buffer.FCapacity, ticket);
  if (count < 0) {
    return {true, errno, false};
  }
  buffer.FTicket = ticket;
  // The frames are already where the queue keeps them; each goes on as a
  // copied one would, to be queued in place or delivered here.
  for (int i = 0; i < count; ++i) {
    FrameArrived(buffer.FFrames[i]);
  }
  return {false, 0, ticket == 0};
}

bool TCaptureSession::GiveBackDoneLoans() {
  FQueue.TakeDoneTickets(FDoneTickets);
  size_t given = 0;
  for (; given < FDoneTickets.size(); ++given) {
    if (!PcapReturn(FPcap, FDoneTickets[given])) {
      break;
    }
  }
  FDoneTickets.erase(FDoneTickets.begin(), FDoneTickets.begin() + static_cast<ptrdiff_t>(given));
  return FDoneTickets.empty();
}

void TCaptureSession::ReadUntilTerminated() {
  std::chrono::milliseconds retryPause{0};
  int emptyReceives = 0;
  while (!Terminated()) {
    if (FState.load(std::memory_order_acquire) == TState::Abandoned) {
      return;
    }
    TReceiveBuffer* buffer = TakeFreeBuffer();
    if (buffer == nullptr) {
      return;
    }
    FBufferBeingWalked = buffer;
    // Read failures do not end capture, save the adapter going away (below):
    // the read is retried after a pause, which a stop request cuts short.
    const TReceived received = ReceiveInto(*buffer);
    FBufferBeingWalked = nullptr;
    FQueue.Finish(*buffer);
    EnsureDelivery();
    if (!received.Failed) {
      retryPause = std::chrono::milliseconds{0};
      emptyReceives = received.Empty ? emptyReceives + 1 : 0;
      // Once the intake stopped, the driver's last frames come within a read
      // timeout; a count that never settles (a driver that holds back some
      // frames it counted) ends it after a few empty receives all the same.
      if (received.Empty && FFinishing.load(std::memory_order_acquire) &&
          (DriverHoldsNothing() || emptyReceives >= MaxEmptyReceivesWhenFinishing)) {
        FEndReason = {FinishedReason, 0};
        WaitUntilDelivered();
        return;
      }
      continue;
    }
    const int reason = received.Reason;
    // Lent frames that cannot go back would leave the ring without room.
    if (received.Fatal) {
      FEndReason = {
          DriverFailure("Cannot give frames back to the driver of \"" + FDevice + "\"", reason)
              .Message(),
          reason};
      WaitUntilDelivered();
      return;
    }
    // The driver hands out what the adapter held before it says ENODEV, so
    // nothing more can come: the frames read go out, then capture ends.
    if (reason == ENODEV) {
      FEndReason = {"Adapter \"" + FDevice + "\" went away", reason};
      WaitUntilDelivered();
      return;
    }
    // Nor once the capture helper that captured for us has ended.
    if (reason == EPIPE) {
      FEndReason = {"The capture helper for \"" + FDevice + "\" ended", reason};
      WaitUntilDelivered();
      return;
    }
    retryPause = std::clamp(retryPause * 2, FirstRetryPause, LongestRetryPause);
    WaitForTermination(retryPause);
  }
}

void TCaptureSession::WaitUntilDelivered() {
  for (;;) {
    EnsureDelivery();
    if (FQueue.WaitUntilEmpty(StopTest()) != TFrameQueue::TWake::Undelivered) {
      return;
    }
  }
}

TCaptureSession::TReceiveBuffer* TCaptureSession::TakeFreeBuffer() {
  for (;;) {
    EnsureDelivery();
    TReceiveBuffer* buffer = nullptr;
    switch (FQueue.TakeFree(buffer, StopTest())) {
      case TFrameQueue::TWake::Ready:
        return buffer;
      case TFrameQueue::TWake::Stopped:
        return nullptr;
      case TFrameQueue::TWake::Undelivered:
        break;
    }
  }
}

void TCaptureSession::TakeFrame(TFrame frame) {
  if (FDeliverOnConsumerThread.load(std::memory_order_relaxed)) {
    QueueFrame(frame);
  } else {
    DeliverHere(frame);
  }
}

void TCaptureSession::DeliverHere(TFrame frame) {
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
  if (FQueue.ReadyCount() != 0) {
    queued = DeliverQueued(TDeliverer::CaptureThread, budget);
  }
  if (queued == TDelivery::Done && FBufferBeingWalked->Waiting() != 0) {
    queued = DeliverFrames(*FBufferBeingWalked, TDeliverer::CaptureThread, budget);
  }
  if (queued == TDelivery::Ended) {
    Discard(1);
    return;
  }
  if (queued == TDelivery::OtherThread) {
    QueueFrame(frame);
    return;
  }
  if (Capturing()) {
    Deliver(frame);
  } else {
    Discard(1);
  }
}

bool TCaptureSession::TakeClaim() {
  return FQueue.TakeClaim(StopTest());
}

void TCaptureSession::ReleaseClaim() {
  if (!FHoldsClaim) {
    return;
  }
  FHoldsClaim = false;
  FQueue.ReleaseClaim();
}

TFrameQueue::TStopTest TCaptureSession::StopTest() const {
  return {[](const void* session) {
            return static_cast<const TCaptureSession*>(session)->Terminated();
          },
          this};
}

void TCaptureSession::QueueFrame(TFrame frame) {
  // A buffer holds a whole receive's frames, so this never fails; should it,
  // the frame is counted, not lost without a word.
  if (!FBufferBeingWalked->Add(frame)) {
    Discard(1);
  }
}

void TCaptureSession::EnsureDelivery() {
  if (FState.load(std::memory_order_acquire) == TState::Abandoned) {
    return;
  }
  switch (FQueue.ChooseDeliverer(FDeliverOnConsumerThread.load(std::memory_order_relaxed))) {
    case TFrameQueue::TDeliverer::Ask:
      FSink->DrainWanted();
      break;
    case TFrameQueue::TDeliverer::Here:
      DeliverQueuedHere();
      break;
    case TFrameQueue::TDeliverer::None:
      break;
  }
}

void TCaptureSession::DeliverQueuedHere() {
  if (!TakeClaim()) {
    return;
  }
  FHoldsClaim = true;
  struct TReleaseClaim {
    TCaptureSession& FSession;
    ~TReleaseClaim() { FSession.ReleaseClaim(); }
  } release{*this};
  size_t budget = SIZE_MAX;
  DeliverQueued(TDeliverer::CaptureThread, budget);
}

void TCaptureSession::EndDelivery() noexcept {
  if (FBufferBeingWalked != nullptr) {
    // A walk that a direct-mode handler left by raising.
    Discard(FBufferBeingWalked->Waiting());
    FBufferBeingWalked = nullptr;
  }
  // A drain posted to the UI thread holds this object: it must have run
  // (it drops what it finds). A consumer that was only signalled may never
  // drain again; its next Drain finds nothing.
  Discard(FQueue.End(FEndOnMainThread));
}

std::exception_ptr TCaptureSession::Drain(size_t budget) {
  if (!FQueue.BeginDrain()) {
    // A drain further out (this one runs inside its handler) or the capture
    // thread delivers; it looks at the queue again when done.
    return nullptr;
  }
  FDrainThreadId.store(std::this_thread::get_id(), std::memory_order_release);
  // Only what waits now: frames that keep arriving faster than the handler
  // takes them must not keep the consumer's loop from its other work. It
  // is asked again for the rest.
  budget = std::min(budget, FQueue.WaitingFrames());
  TDelivery result;
  std::exception_ptr error;
  try {
    result = DeliverQueued(TDeliverer::ConsumerThread, budget);
  } catch (...) {
    error = std::current_exception();
    FDeliveryError = error;
    Discard(FQueue.DropAll());
    result = TDelivery::Ended;
    Terminate();
  }
  FDrainThreadId.store(std::thread::id{}, std::memory_order_release);
  // The handler may have freed the owner, but not the session: an owner
  // going away inside its handler abandons it.
  if (FQueue.EndDrain(result == TDelivery::Done || result == TDelivery::Budget)) {
    FSink->DrainWanted();
  }
  return error;
}

TCaptureSession::TDelivery TCaptureSession::DeliverQueued(TDeliverer deliverer, size_t budget) {
  while (TReceiveBuffer* buffer = FQueue.Oldest()) {
    const TDelivery result = DeliverFrames(*buffer, deliverer, budget);
    if (result == TDelivery::Ended) {
      Discard(FQueue.DropAll());
      return result;
    }
    if (result != TDelivery::Done) {
      return result;
    }
    FQueue.PopOldest();
  }
  return TDelivery::Done;
}

TCaptureSession::TDelivery TCaptureSession::DeliverFrames(TReceiveBuffer& buffer,
                                                          TDeliverer deliverer, size_t& budget) {
  const bool onConsumerThread = deliverer == TDeliverer::ConsumerThread;
  while (buffer.FNextFrame < buffer.FFrameCount) {
    // Re-read for every frame: the previous handler may have closed or
    // destroyed the component, or switched the mode.
    if (!Capturing() || Terminated() || FQueue.Ended()) {
      return TDelivery::Ended;
    }
    if (FDeliverOnConsumerThread.load(std::memory_order_relaxed) != onConsumerThread) {
      return TDelivery::OtherThread;
    }
    if (budget == 0) {
      return TDelivery::Budget;
    }
    --budget;
    // Advanced before the call: a handler that raises is done with its frame.
    Deliver(buffer.FFrames[buffer.FNextFrame++]);
  }
  return TDelivery::Done;
}

void TCaptureSession::Deliver(const TFrame& frame) {
  // Counted before the call: a handler that raises is done with its frame.
  CountOne(FDelivered);
  FSink->Deliver(frame);
}

}  // namespace gander
