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

// Hands the session's frames to the callback on the capture thread, or to
// the handler of the Dispatch in progress on the owner's thread; wakes the
// owner through its wake-up event.
class TCapture::TSink final : public TCaptureSink {
 public:
  TSink(TFrameHandler onFrame, std::function<void()> onEnd, TCaptureDirection direction)
      : FOnFrame(std::move(onFrame)), FOnEnd(std::move(onEnd)), FDirection(direction) {}

  void Deliver(const PACKET_FRAME& frame) override {
    const TFrame delivered = FrameOf(frame, FDirection);
    if (FDispatching != nullptr) {
      (*FDispatching)(delivered);
    } else if (FOnFrame) {
      FOnFrame(delivered);
    }
  }

  void DrainWanted() noexcept override { Signal(); }

  void EndedByItself() override {
    FEnded.store(true, std::memory_order_release);
    Signal();
    if (FOnEnd) {
      FOnEnd();
    }
  }

  int Descriptor() const { return FEvent.Descriptor(); }
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    return FEvent.WaitUntil(deadline);
  }
  bool Ended() const { return FEnded.load(std::memory_order_acquire); }

  // Owner's thread, before a drain: the descriptor stays readable only for
  // what the drain leaves (the session signals again) and for the end.
  void Clear() noexcept {
    FEvent.Clear();
    if (Ended()) {
      Signal();
    }
  }

  // Set by Dispatch for its duration; read by Deliver on the same thread.
  const TFrameHandler* FDispatching = nullptr;

 private:
  void Signal() noexcept { FEvent.Signal(); }

  TFrameHandler FOnFrame;
  std::function<void()> FOnEnd;
  TCaptureDirection FDirection;  // the frames the capture takes
  TWakeEvent FEvent;
  std::atomic<bool> FEnded{false};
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

void TCapture::Start(TFrameHandler onFrame, const TCaptureOptions& options, bool queued) {
  ThrowWithoutDriver();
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
  TCaptureFailure failure;
  FSession = TCaptureSession::Open(FAdapter, sessionOptions, failure);
  if (!FSession) {
    // The same hints ganderdump and the window give: the bound on a user's
    // captures and where root sets it, or the helper's group.
    if (IsCaptureLimitFailure(failure.Code)) {
      throw TError(std::error_code(failure.Code, std::generic_category()),
                   failure.Message() + ". " + CaptureLimitHint());
    }
    throw ErrorOf(failure, ". " + CapturePermissionHint());
  }
  std::unique_ptr<TSink> sink;
  try {
    sink = std::make_unique<TSink>(std::move(onFrame), options.OnEnd, options.Direction);
  } catch (const std::system_error& error) {
    throw TError(error.code(), error.what());  // no wake-up event to be had
  }
  FSink = sink.get();
  TCaptureSession::TStart how;
  how.DeliverOnConsumerThread = queued;
  how.EndOnMainThread = false;
  try {
    FSession->Start(std::move(sink), how);
  } catch (const std::exception& error) {
    FSession.reset();
    FSink = nullptr;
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

void TCapture::Release() noexcept {
  if (!FSession) {
    return;
  }
  if (FSession->InHandler()) {
    std::fputs(
        "gander::TCapture destroyed inside its own frame handler; it would wait for itself\n",
        stderr);
    std::abort();
  }
  StopSession();
  FSession.reset();
  FSink = nullptr;
}

TCapture::TCapture(TCapture&& other) noexcept
    : FAdapter(std::move(other.FAdapter)),
      FSession(std::move(other.FSession)),
      FSink(std::exchange(other.FSink, nullptr)),
      FOwner(other.FOwner) {}

TCapture& TCapture::operator=(TCapture&& other) noexcept {
  if (this != &other) {
    Release();
    FAdapter = std::move(other.FAdapter);
    FSession = std::move(other.FSession);
    FSink = std::exchange(other.FSink, nullptr);
    FOwner = other.FOwner;
  }
  return *this;
}

bool TCapture::Queued() const {
  return FSink != nullptr && FSession->DeliversOnConsumerThread();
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
  if (!FSession) {
    throw TError(Errc::CaptureEnded, std::string(member) + ": no capture (it was moved away)");
  }
  if (!Queued()) {
    throw TError(std::make_error_code(std::errc::invalid_argument),
                 std::string(member) +
                     " is for the queued form; the callback form hands frames to its handler");
  }
}

int TCapture::Descriptor() const {
  return Queued() ? FSink->Descriptor() : -1;
}

bool TCapture::Wait(std::chrono::steady_clock::time_point deadline) {
  CheckQueuedForm("Wait");
  return FSink->WaitUntil(deadline);
}

bool TCapture::Wait(std::chrono::milliseconds timeout) {
  return Wait(std::chrono::steady_clock::now() + timeout);
}

size_t TCapture::Dispatch(const TFrameHandler& onFrame, size_t maxFrames) {
  CheckQueuedForm("Dispatch");
  if (FSink->FDispatching != nullptr) {
    throw TError(Errc::WrongThread, "Dispatch called inside its own frame handler");
  }
  FSink->Clear();
  const uint64_t before = FSession->DeliveredFrames();
  FSink->FDispatching = &onFrame;
  const std::exception_ptr error = FSession->Drain(maxFrames);
  FSink->FDispatching = nullptr;
  if (error) {
    std::rethrow_exception(error);
  }
  return static_cast<size_t>(FSession->DeliveredFrames() - before);
}

void TCapture::SetFilter(const std::string& filter) {
  CheckOwnerThread("SetFilter");
  if (!FSession) {
    throw TError(Errc::CaptureEnded, "Cannot set the filter: no capture");
  }
  try {
    FSession->SetFilter(filter);
  } catch (const TCaptureSession::EFailure& error) {
    throw ErrorOf(error.Failure());
  }
}

void TCapture::Send(std::span<const std::byte> frame) {
  CheckOwnerThread("Send");
  if (!FSession) {
    throw TError(Errc::CaptureEnded, "Cannot send: no capture");
  }
  if (frame.size() > std::numeric_limits<uint32_t>::max()) {
    throw TError(EMSGSIZE, "Cannot send the frame");
  }
  try {
    FSession->Send(reinterpret_cast<const uint8_t*>(frame.data()),
                   static_cast<uint32_t>(frame.size()));
  } catch (const TCaptureSession::EFailure& error) {
    throw ErrorOf(error.Failure(), " (sending needs CAP_NET_RAW or root)");
  }
}

bool TCapture::Capturing() const {
  return FSession && FSession->Capturing();
}

bool TCapture::Ended() const {
  return FSink != nullptr && FSink->Ended();
}

std::string TCapture::EndReason() const {
  if (!Ended()) {
    return {};
  }
  if (const std::exception_ptr error = FSession->HandlerError()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& raised) {
      return std::string("A frame handler raised: ") + raised.what();
    } catch (...) {
      return "A frame handler raised";
    }
  }
  return FSession->EndReason().Text;
}

int TCapture::EndCode() const {
  return Ended() ? FSession->EndReason().Code : 0;
}

void TCapture::Finish() {
  CheckOwnerThread("Finish");
  if (!Capturing()) {
    return;
  }
  try {
    FSession->Finish();
  } catch (const TCaptureSession::EFailure& error) {
    throw ErrorOf(error.Failure());
  }
}

void TCapture::Stop() {
  if (!FSession) {
    return;
  }
  // A handler, and OnEnd, may stop the capture from the capture thread.
  if (!FSession->InHandler()) {
    CheckOwnerThread("Stop");
  }
  StopSession();
}

void TCapture::StopSession() {
  if (FSession->Capturing()) {
    FSession->Stop();
  } else {
    FSession->Release();
  }
}

TStatistics TCapture::Statistics() const {
  CheckOwnerThread("Statistics");
  if (!FSession) {
    return {};
  }
  const TSessionCounts counts = FSession->Statistics();
  return {counts.Received, counts.Dropped, counts.Delivered, counts.Discarded};
}

}  // namespace gander
