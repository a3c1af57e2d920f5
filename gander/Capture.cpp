#include "gander/Capture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "base/Ethernet.h"
#include "base/FrameLength.h"
#include "capture/CaptureFailure.h"
#include "capture/Pcap.h"
#include "component/CaptureSession.h"
#include "component/CaptureSink.h"
#include "component/Gander.h"
#include "platform/AdapterState.h"
#include "platform/StringList.h"
#include "platform/WakeEvent.h"

namespace gander {

namespace {

// A failure of the capture layer or the session as the library reports it:
// the code its kind has (gander/Error.h) and its message, which says its
// reason already; a permission failure's gets permissionHint after it.
TError ErrorOf(const TCaptureFailure& failure, const std::string& permissionHint = {}) {
  const std::string message = failure.Message();
  switch (failure.Kind) {
    case TFailureKind::BadFilter:
      return TError(Errc::BadFilter, message);
    case TFailureKind::NoSuchAdapter:
      return TError(Errc::NoSuchAdapter, message);
    case TFailureKind::Permission:
      return TError(std::make_error_code(std::errc::operation_not_permitted),
                    message + permissionHint);
    case TFailureKind::DriverRefused:
      return TError(Errc::DriverRefused, message);
    case TFailureKind::CaptureEnded:
      return TError(Errc::CaptureEnded, message);
    case TFailureKind::NotEthernet:
      return TError(Errc::NotEthernet, message);
    case TFailureKind::System:
      break;
  }
  if (failure.Code == 0) {
    return TError(Errc::DriverRefused, message);
  }
  return TError(std::error_code(failure.Code, std::generic_category()), message);
}

void ThrowWithoutDriver() {
  if (const std::string unusable = PacketDriverUnusable(); !unusable.empty()) {
    throw TError(Errc::NoDriver, unusable);
  }
}

// A frame's direction from its packet type; a copied frame, which has
// none, went the one way the capture takes, if it takes only one.
TFrameDirection DirectionOf(uint16_t packetType, TCaptureDirection selected) {
  if (packetType == UnknownPacketType) {
    switch (selected) {
      case TCaptureDirection::In:
        return TFrameDirection::Inbound;
      case TCaptureDirection::Out:
        return TFrameDirection::Outbound;
      case TCaptureDirection::Both:
        break;
    }
    return TFrameDirection::Unknown;
  }
  return packetType == OutgoingPacketType ? TFrameDirection::Outbound : TFrameDirection::Inbound;
}

TFrame FrameOf(const PACKET_FRAME& frame, TCaptureDirection selected) {
  const auto time = TClock::time_point(std::chrono::seconds(frame.Seconds) +
                                       std::chrono::nanoseconds(frame.Nanoseconds));
  return {std::span(reinterpret_cast<const std::byte*>(frame.Data), frame.Captured),
          OriginalLength(frame.WireLength, frame.Captured), time,
          DirectionOf(frame.PacketType, selected)};
}

// The session's selection for options; throws TError (EINVAL) for a
// snapshot length out of range.
TFrameSelection SelectionOf(const TCaptureOptions& options) {
  TFrameSelection selection;
  switch (options.Direction) {
    case TCaptureDirection::Both:
      break;
    case TCaptureDirection::In:
      selection.Direction = TSelectedDirection::In;
      break;
    case TCaptureDirection::Out:
      selection.Direction = TSelectedDirection::Out;
      break;
    default:
      throw TError(std::make_error_code(std::errc::invalid_argument),
                   "No such direction: " + std::to_string(static_cast<int>(options.Direction)));
  }
  if (const std::string problem = CaptureSnapLengthProblem(options.SnapLength); !problem.empty()) {
    throw TError(std::make_error_code(std::errc::invalid_argument), problem);
  }
  if (options.SnapLength != 0) {
    selection.SnapLength = options.SnapLength;
  }
  return selection;
}

std::vector<TAdapterAddress> AddressesOf(const TAdapterState& state) {
  std::vector<TAdapterAddress> addresses;
  addresses.reserve(state.Addresses.size());
  for (const TIpAddress& address : state.Addresses) {
    addresses.push_back(
        {.Family = address.IPv6 ? TAdapterAddress::TFamily::IPv6 : TAdapterAddress::TFamily::IPv4,
         .Bytes = address.Bytes,
         .PrefixLength = address.PrefixLength});
  }
  return addresses;
}

}  // namespace

std::vector<TAdapter> Adapters() {
  ThrowWithoutDriver();
  TStringList names;
  names.SetCommaText(GetAdapterNameList(','));
  std::vector<TAdapter> adapters;
  adapters.reserve(static_cast<size_t>(names.Count()));
  for (int i = 0; i < names.Count(); ++i) {
    const TAdapterState state = ReadAdapterState(names.Strings(i));
    adapters.push_back({.Name = names.Strings(i),
                        .Index = state.Index,
                        .Up = state.Up,
                        .Running = state.Running,
                        .Loopback = state.Loopback,
                        .Ethernet = state.Ethernet,
                        .Mac = state.Mac,
                        .Mtu = state.Mtu,
                        .Addresses = AddressesOf(state)});
  }
  return adapters;
}

// What the sinks of a capture's rings share: the owner's wake-up event,
// and the end, which is the capture's once every ring has ended.
struct TCapture::TRingsShared {
  explicit TRingsShared(size_t rings, std::function<void()> onEnd)
      : Rings(rings), OnEnd(std::move(onEnd)) {}

  bool Ended() const { return EndedRings.load(std::memory_order_acquire) == Rings; }

  const size_t Rings;
  const std::function<void()> OnEnd;
  TWakeEvent Event;
  std::atomic<size_t> EndedRings{0};
};

// Hands one ring's frames to the callback on its capture thread, or to the
// handler of the Dispatch in progress on the owner's thread; wakes the
// owner through the shared wake-up event.
class TCapture::TSink final : public TCaptureSink {
 public:
  TSink(TFrameHandler onFrame, TRingsShared& shared, TCaptureDirection direction)
      : FOnFrame(std::move(onFrame)), FShared(shared), FDirection(direction) {}

  void Deliver(const PACKET_FRAME& frame) override {
    const TFrame delivered = FrameOf(frame, FDirection);
    if (FDispatching != nullptr) {
      (*FDispatching)(delivered);
    } else if (FOnFrame) {
      FOnFrame(delivered);
    }
  }

  void DrainWanted() noexcept override { FShared.Event.Signal(); }

  void EndedByItself() override {
    const size_t ended = FShared.EndedRings.fetch_add(1, std::memory_order_acq_rel) + 1;
    FShared.Event.Signal();
    if (ended == FShared.Rings && FShared.OnEnd) {
      FShared.OnEnd();
    }
  }

  // Set by Dispatch for its duration; read by Deliver on the same thread.
  const TFrameHandler* FDispatching = nullptr;

 private:
  TFrameHandler FOnFrame;
  TRingsShared& FShared;
  TCaptureDirection FDirection;  // the frames the capture takes
};

TCapture::TCapture(const std::string& adapter, const TCaptureOptions& options) : FAdapter(adapter) {
  Start(nullptr, options, true);
}

TCapture::TCapture(const std::string& adapter, TFrameHandler onFrame,
                   const TCaptureOptions& options)
    : FAdapter(adapter) {
  if (!onFrame) {
    throw TError(std::error_code(EINVAL, std::generic_category()),
                 "No frame handler for the callback form");
  }
  Start(std::move(onFrame), options, false);
}

namespace {

TCaptureSession::TOptions SessionOptionsOf(const TCaptureOptions& options) {
  if (options.BufferBytes > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw TError(std::error_code(EINVAL, std::generic_category()),
                 "Buffer size too large: " + std::to_string(options.BufferBytes));
  }
  TCaptureSession::TOptions sessionOptions;
  sessionOptions.Filter = options.Filter;
  sessionOptions.Promiscuous = options.Promiscuous;
  sessionOptions.Immediate = options.Immediate;
  sessionOptions.Selection = SelectionOf(options);
  if (options.BufferBytes != 0) {
    sessionOptions.DriverBufferBytes = static_cast<int>(options.BufferBytes);
  }
  return sessionOptions;
}

uint32_t RingSpreadOf(TRingSpread spread) {
  switch (spread) {
    case TRingSpread::ByFlow:
      return PACKET_RINGS_BY_FLOW;
    case TRingSpread::ByCpu:
      return PACKET_RINGS_BY_CPU;
  }
  throw TError(std::make_error_code(std::errc::invalid_argument),
               "No such ring spread: " + std::to_string(static_cast<int>(spread)));
}

}  // namespace

void TCapture::Start(TFrameHandler onFrame, const TCaptureOptions& options, bool queued) {
  ThrowWithoutDriver();
  const TCaptureSession::TOptions sessionOptions = SessionOptionsOf(options);
  if (options.Rings < 1 || options.Rings > PACKET_RINGS_MAX) {
    throw TError(std::make_error_code(std::errc::invalid_argument),
                 "Rings " + std::to_string(options.Rings) + " is not from 1 to " +
                     std::to_string(PACKET_RINGS_MAX));
  }
  const uint32_t spread = RingSpreadOf(options.Spread);
  TCaptureFailure failure;
  FSessions = TCaptureSession::OpenRings(FAdapter, sessionOptions, options.Rings, spread, failure);
  if (FSessions.empty()) {
    // The same hints ganderdump and the window give: the bound on a user's
    // captures and where root sets it, or the helper's group.
    if (IsCaptureLimitFailure(failure.Code)) {
      throw TError(std::error_code(failure.Code, std::generic_category()),
                   failure.Message() + ". " + CaptureLimitHint());
    }
    throw ErrorOf(failure, ". " + CapturePermissionHint());
  }
  try {
    FShared = std::make_unique<TRingsShared>(FSessions.size(), options.OnEnd);
  } catch (const std::system_error& error) {
    FSessions.clear();
    throw TError(error.code(), error.what());  // no wake-up event to be had
  }
  TCaptureSession::TStart how;
  how.DeliverOnConsumerThread = queued;
  how.EndOnMainThread = false;
  size_t started = 0;
  try {
    for (; started < FSessions.size(); ++started) {
      auto sink = std::make_unique<TSink>(onFrame, *FShared, options.Direction);
      FSinks.push_back(sink.get());
      FSessions[started]->Start(std::move(sink), how);
    }
  } catch (const std::exception& error) {
    // The rings that run end; the others never ran and are just freed.
    for (size_t ring = 0; ring < started; ++ring) {
      FSessions[ring]->RequestStop();
      FSessions[ring]->Release();
    }
    FSessions.clear();
    FSinks.clear();
    FShared.reset();
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    throw TError(system != nullptr
                     ? system->code()
                     : std::make_error_code(std::errc::resource_unavailable_try_again),
                 std::string("Cannot start the capture thread: ") + error.what());
  }
}

TCapture::~TCapture() {
  Release();
}

bool TCapture::InHandler() const {
  return std::ranges::any_of(FSessions, [](const auto& session) { return session->InHandler(); });
}

void TCapture::Release() noexcept {
  if (FSessions.empty()) {
    return;
  }
  if (InHandler()) {
    std::fputs(
        "gander::TCapture destroyed inside its own frame handler; it would wait for itself\n",
        stderr);
    std::abort();
  }
  StopSessions();
  FSessions.clear();
  FSinks.clear();
  FShared.reset();
}

TCapture::TCapture(TCapture&& other) noexcept
    : FAdapter(std::move(other.FAdapter)),
      FShared(std::move(other.FShared)),
      FSessions(std::move(other.FSessions)),
      FSinks(std::move(other.FSinks)),
      FNextRing(other.FNextRing),
      FOwner(other.FOwner) {
  other.FSessions.clear();
  other.FSinks.clear();
}

TCapture& TCapture::operator=(TCapture&& other) noexcept {
  if (this != &other) {
    Release();
    FAdapter = std::move(other.FAdapter);
    FShared = std::move(other.FShared);
    FSessions = std::move(other.FSessions);
    FSinks = std::move(other.FSinks);
    FNextRing = other.FNextRing;
    FOwner = other.FOwner;
    other.FSessions.clear();
    other.FSinks.clear();
  }
  return *this;
}

bool TCapture::Queued() const {
  return !FSinks.empty() && FSessions.front()->DeliversOnConsumerThread();
}

void TCapture::CheckOwnerThread(const char* member) const {
  if (std::this_thread::get_id() != FOwner) {
    throw TError(Errc::WrongThread,
                 std::string(member) +
                     " called on another thread than the one that made the capture, its owner");
  }
}

void TCapture::CheckQueuedForm(const char* member) const {
  CheckOwnerThread(member);
  if (FSessions.empty()) {
    throw TError(Errc::CaptureEnded, std::string(member) + ": no capture (it was moved away)");
  }
  if (!Queued()) {
    throw TError(std::make_error_code(std::errc::invalid_argument),
                 std::string(member) +
                     " is for the queued form; the callback form hands frames to its handler");
  }
}

int TCapture::Descriptor() const {
  return Queued() ? FShared->Event.Descriptor() : -1;
}

bool TCapture::Wait(std::chrono::steady_clock::time_point deadline) {
  CheckQueuedForm("Wait");
  return FShared->Event.WaitUntil(deadline);
}

bool TCapture::Wait(std::chrono::milliseconds timeout) {
  return Wait(std::chrono::steady_clock::now() + timeout);
}

size_t TCapture::Dispatch(const TFrameHandler& onFrame, size_t maxFrames) {
  CheckQueuedForm("Dispatch");
  if (FSinks.front()->FDispatching != nullptr) {
    throw TError(Errc::WrongThread, "Dispatch called inside its own frame handler");
  }
  // The descriptor stays readable only for what the drains leave (each
  // session signals again) and for the end.
  FShared->Event.Clear();
  if (FShared->Ended()) {
    FShared->Event.Signal();
  }
  for (TSink* sink : FSinks) {
    sink->FDispatching = &onFrame;
  }
  // The rings take turns at being first, so a busy one cannot keep the
  // others' frames waiting call after call.
  size_t delivered = 0;
  std::exception_ptr error;
  for (size_t turn = 0; turn < FSessions.size() && delivered < maxFrames && !error; ++turn) {
    TCaptureSession& session = *FSessions[(FNextRing + turn) % FSessions.size()];
    const uint64_t before = session.DeliveredFrames();
    error = session.Drain(maxFrames - delivered);
    delivered += static_cast<size_t>(session.DeliveredFrames() - before);
  }
  FNextRing = (FNextRing + 1) % FSessions.size();
  for (TSink* sink : FSinks) {
    sink->FDispatching = nullptr;
  }
  if (error) {
    std::rethrow_exception(error);
  }
  return delivered;
}

void TCapture::SetFilter(const std::string& filter) {
  CheckOwnerThread("SetFilter");
  if (FSessions.empty()) {
    throw TError(Errc::CaptureEnded, "Cannot set the filter: no capture");
  }
  try {
    for (auto& session : FSessions) {
      session->SetFilter(filter);
    }
  } catch (const TCaptureSession::EFailure& error) {
    throw ErrorOf(error.Failure());
  }
}

void TCapture::Send(std::span<const std::byte> frame) {
  CheckOwnerThread("Send");
  if (FSessions.empty()) {
    throw TError(Errc::CaptureEnded, "Cannot send: no capture");
  }
  if (frame.size() > std::numeric_limits<uint32_t>::max()) {
    throw TError(EMSGSIZE, "Cannot send the frame");
  }
  try {
    FSessions.front()->Send(reinterpret_cast<const uint8_t*>(frame.data()),
                            static_cast<uint32_t>(frame.size()));
  } catch (const TCaptureSession::EFailure& error) {
    throw ErrorOf(error.Failure(), " (sending needs CAP_NET_RAW or root)");
  }
}

bool TCapture::Capturing() const {
  return std::ranges::any_of(FSessions, [](const auto& session) { return session->Capturing(); });
}

bool TCapture::Ended() const {
  return FShared != nullptr && FShared->Ended();
}

const TCaptureSession* TCapture::FirstEnded() const {
  // A handler's error says more than the ends it caused.
  for (const auto& session : FSessions) {
    if (session->HandlerError()) {
      return session.get();
    }
  }
  for (const auto& session : FSessions) {
    if (!session->EndReason().Text.empty()) {
      return session.get();
    }
  }
  return FSessions.front().get();
}

std::string TCapture::EndReason() const {
  if (!Ended()) {
    return {};
  }
  const TCaptureSession& ended = *FirstEnded();
  if (const std::exception_ptr error = ended.HandlerError()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& raised) {
      return std::string("A frame handler raised: ") + raised.what();
    } catch (...) {
      return "A frame handler raised";
    }
  }
  return ended.EndReason().Text;
}

int TCapture::EndCode() const {
  return Ended() ? FirstEnded()->EndReason().Code : 0;
}

void TCapture::Finish() {
  CheckOwnerThread("Finish");
  try {
    for (auto& session : FSessions) {
      if (session->Capturing()) {
        session->Finish();
      }
    }
  } catch (const TCaptureSession::EFailure& error) {
    throw ErrorOf(error.Failure());
  }
}

void TCapture::Stop() {
  if (FSessions.empty()) {
    return;
  }
  // A handler, and OnEnd, may stop the capture from a capture thread.
  if (!InHandler()) {
    CheckOwnerThread("Stop");
  }
  StopSessions();
}

void TCapture::StopSessions() {
  // All rings are asked first, so they end together; inside a handler no
  // ring can be waited for (another ring's handler may be waiting for this
  // one), and the owner's next call or the destructor waits.
  for (auto& session : FSessions) {
    session->RequestStop();
  }
  if (InHandler()) {
    return;
  }
  for (auto& session : FSessions) {
    session->Release();
  }
}

TStatistics TCapture::Statistics() const {
  CheckOwnerThread("Statistics");
  TStatistics sum;
  for (const auto& session : FSessions) {
    const TSessionCounts counts = session->Statistics();
    sum.Received += counts.Received;
    sum.Dropped += counts.Dropped;
    sum.Delivered += counts.Delivered;
    sum.Discarded += counts.Discarded;
  }
  return sum;
}

}  // namespace gander
