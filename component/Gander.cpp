#include "component/Gander.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "base/FilterError.h"
#include "base/FrameLength.h"
#include "capture/FilterProgram.h"
#include "capture/Pcap.h"
#include "component/CaptureSession.h"
#include "platform/MainThread.h"

namespace gander {

namespace {

// Frames one drain hands the UI thread at most before it gives the event
// loop a turn. A receive holds up to about 8,000 of the smallest records;
// this bounds how long one hand-off keeps the UI thread from its loop.
constexpr size_t MaxDrainedFrames = 4096;

// Hands a session's frames to the component's handlers: on the UI thread
// through a posted hand-off, or on the capture thread. The handlers belong
// to the component, which may go inside one of them (the session then
// stops delivering); they are fixed while capture runs.
class TComponentSink final : public TCaptureSink {
 public:
  TComponentSink(TCaptureSession& session, TCustomGander* sender, const TOnCaptureEvent& onCapture,
                 const TOnCaptureRecordEvent& onCaptureRecord, std::function<void()> endedByItself)
      : FSession(session),
        FSender(sender),
        FOnCapture(onCapture),
        FOnCaptureRecord(onCaptureRecord),
        FHasRecordHandler(static_cast<bool>(onCaptureRecord)),
        FEndedByItself(std::move(endedByItself)) {
    FDrainRequest.Invoke = &TComponentSink::DrainOnUiThread;
    FDrainRequest.Method = this;
    FDrainRequest.Sender = session.HandOffSender();
  }

  void Deliver(const PACKET_FRAME& lent) override {
    const uint8_t* frame = lent.Data;
    if (FOnCapture) {
      auto* ethernet = reinterpret_cast<PETHERNET_HDR>(const_cast<uint8_t*>(frame));
      FOnCapture(FSender, ethernet, reinterpret_cast<const char*>(frame) + sizeof(ETHERNET_HDR));
      // The handler may have closed or destroyed the component, and the
      // handlers with it.
      if (!FHasRecordHandler || !FSession.Capturing()) {
        return;
      }
    }
    if (FHasRecordHandler) {
      const TCaptureRecordHeader recordHeader{lent.Seconds, lent.Nanoseconds / 1000, lent.Captured,
                                              OriginalLength(lent.WireLength, lent.Captured),
                                              lent.Nanoseconds};
      FOnCaptureRecord(FSender, recordHeader, frame);
    }
  }

  void DrainWanted() noexcept override { PostToMainThread(FDrainRequest); }

  void EndedByItself() override { FEndedByItself(); }

 private:
  static void DrainOnUiThread(void* sink) {
    // A handler that raised has ended capture; the session reports that end.
    static_cast<TComponentSink*>(sink)->FSession.Drain(MaxDrainedFrames);
  }

  TCaptureSession& FSession;
  TCustomGander* FSender;
  const TOnCaptureEvent& FOnCapture;
  const TOnCaptureRecordEvent& FOnCaptureRecord;
  bool FHasRecordHandler;
  std::function<void()> FEndedByItself;
  TSyncRequest FDrainRequest;
};

TCaptureStatistics FromSession(const TSessionCounts& counts) {
  return {counts.Received, counts.Dropped, counts.Delivered, counts.Discarded};
}

TSelectedDirection SelectedDirection(TGanderDirection direction) {
  switch (direction) {
    case TGanderDirection::In:
      return TSelectedDirection::In;
    case TGanderDirection::Out:
      return TSelectedDirection::Out;
    case TGanderDirection::Both:
      break;
  }
  return TSelectedDirection::Both;
}

// What a component's properties ask of a capture.
TCaptureSession::TOptions SessionOptionsOf(const TCustomGander& gander) {
  TCaptureSession::TOptions options;
  options.Filter = gander.Filter();
  options.Immediate = gander.Immediate();
  options.Promiscuous = gander.Promiscuous();
  if (gander.DriverBufferBytes() > 0) {
    options.DriverBufferBytes = gander.DriverBufferBytes();
  }
  options.Selection.Direction = SelectedDirection(gander.Direction());
  if (gander.SnapLength() != 0) {
    options.Selection.SnapLength = gander.SnapLength();
  }
  return options;
}

}  // namespace

bool IsPermissionFailure(int lastErrorCode) {
  return lastErrorCode == EPERM || lastErrorCode == EACCES;
}

TCustomGander::TCustomGander(TComponent* owner)
    : TComponent(owner), FAdapters(std::make_unique<TStringList>()) {
  LoadAdapterList(*FAdapters);
}

TCustomGander::~TCustomGander() {
  if (FSession && FSession->InHandler()) {
    TCaptureSession::Abandon(std::move(FSession));
  } else if (FSession && !FSession->ThreadFinished() && !IsMainThread()) {
    // Stopping needs the UI thread to serve the capture's hand-offs, and it
    // is not this one: waiting could only hang.
    std::fputs(
        "TGander: a capturing component destroyed off the UI thread; it must be closed and "
        "destroyed on the thread that opened it\n",
        stderr);
    std::abort();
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
    if (const std::string unusable = PacketDriverUnusable(); !unusable.empty()) {
      throw EGanderError(unusable);
    }
    throw EGanderError("No Adpaters");
  }
}

void TCustomGander::RefreshAdapters() {
  TStringList fresh;
  LoadAdapterList(fresh);
  *FAdapters = std::move(fresh);
  const std::string selected = FAdapterName;
  FAdapterName.clear();
  FAdapterIndex = -1;
  SetAdapterName(selected);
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

void TCustomGander::CheckHandlerChange(const char* event) {
  // A handler that closed the component may still run on the capture
  // thread after Active() turned false: wait for that thread to end first.
  ReleaseEndedSession();
  if (Active()) {
    throw EGanderError(std::string("Cannot change ") + event + " while capturing");
  }
  if (FSession) {
    // Only a handler that closed the component, calling in from inside
    // itself, gets here: the change would destroy the running handler.
    throw EGanderError(std::string("Cannot change ") + event + " inside OnCapture");
  }
}

void TCustomGander::SetOnCaptureEvent(TOnCaptureEvent handler) {
  CheckHandlerChange("OnCapture");
  FOnCapture = std::move(handler);
}

void TCustomGander::SetFilter(const std::string& value) {
  if (Active()) {
    try {
      FSession->SetFilter(value);
    } catch (const TCaptureSession::EFailure& error) {
      throw EGanderError(error.what());
    }
  }
  FFilter = value;
}

void TCustomGander::SetOnCaptureRecordEvent(TOnCaptureRecordEvent handler) {
  CheckHandlerChange("OnCaptureRecord");
  FOnCaptureRecord = std::move(handler);
}

void TCustomGander::SetThreadSafe(bool value) {
  FThreadSafe = value;
  if (FSession) {
    FSession->SetDeliverOnConsumerThread(value);
  }
}

std::string FilterCompileError(const std::string& expression) {
  TFilterProgram program;
  std::string error;
  // Any known mask gives the same answer; none ("unknown") would refuse
  // `ip broadcast`, which every adapter's capture compiles.
  CompileFilter(expression, 0, program, error);
  return error;
}

std::string FilterProgramListing(const std::string& expression, const std::string& adapterName) {
  TFilterProgram program;
  std::string error;
  const uint32_t netmask = adapterName.empty() ? 0 : AdapterNetmask(adapterName);
  if (!CompileFilter(expression, netmask, program, error)) {
    throw EGanderError(BadFilterText(expression, error));
  }
  return FilterListing(program);
}

bool TCustomGander::Active() const {
  return FSession && FSession->Capturing();
}

bool TCustomGander::ReadyToOpen() {
  ReleaseEndedSession();
  // Capturing, or closed inside a handler that has not returned yet.
  if (FSession) {
    return false;
  }
  FStatistics = {};
  if (!IsMainThread()) {
    FLastError =
        "Open must be called on the UI thread, which serves the component's hand-offs "
        "(the thread that started the program, or the one that called SetMainThread)";
    FLastErrorCode = 0;
    return false;
  }
  if (const std::string problem = CaptureSnapLengthProblem(FSnapLength); !problem.empty()) {
    FLastError = problem;
    FLastErrorCode = EINVAL;
    return false;
  }
  return true;
}

std::string TCustomGander::SelectedDevice() const {
  return FAdapterName.substr(0, FAdapterName.find('\0'));
}

void TCustomGander::Open() {
  if (!ReadyToOpen()) {
    return;
  }
  TCaptureFailure failure;
  std::unique_ptr<TCaptureSession> session =
      TCaptureSession::Open(SelectedDevice(), SessionOptionsOf(*this), failure);
  if (!session) {
    FLastError = failure.Message();
    FLastErrorCode = failure.Code;
    return;
  }
  StartSession(std::move(session));
}

void TCustomGander::OpenRings(const std::vector<TCustomGander*>& ganders, bool byCpu) {
  if (ganders.empty()) {
    return;
  }
  for (TCustomGander* gander : ganders) {
    if (!gander->ReadyToOpen()) {
      return;
    }
    if (gander->SelectedDevice() != ganders.front()->SelectedDevice()) {
      gander->FLastError = "The rings of one capture must all be on one adapter";
      gander->FLastErrorCode = EINVAL;
      return;
    }
  }
  TCaptureFailure failure;
  auto sessions = TCaptureSession::OpenRings(
      ganders.front()->SelectedDevice(), SessionOptionsOf(*ganders.front()),
      static_cast<uint32_t>(ganders.size()), byCpu ? PACKET_RINGS_BY_CPU : PACKET_RINGS_BY_FLOW,
      failure);
  for (size_t i = 0; i < ganders.size(); ++i) {
    if (sessions.empty()) {
      ganders[i]->FLastError = failure.Message();
      ganders[i]->FLastErrorCode = failure.Code;
    } else {
      ganders[i]->StartSession(std::move(sessions[i]));
    }
  }
}

void TCustomGander::StartSession(std::unique_ptr<TCaptureSession> session) {
  FSession = std::move(session);
  // Everything is written before the thread runs: a handler on the capture
  // thread may destroy the component before Start returns.
  FLastError.clear();
  FLastErrorCode = 0;
  try {
    TCaptureSession::TStart how;
    how.WantsFrames = FOnCapture || FOnCaptureRecord;
    how.DeliverOnConsumerThread = FThreadSafe;
    FSession->Start(std::make_unique<TComponentSink>(*FSession, this, FOnCapture, FOnCaptureRecord,
                                                     [this] { CaptureEndedByItself(); }),
                    how);
  } catch (const std::exception& error) {
    FSession.reset();
    FLastError = std::string("Cannot start the capture thread: ") + error.what();
  }
}

void TCustomGander::Close() {
  if (FSession && !FSession->ThreadFinished() && !FSession->InHandler() && !IsMainThread()) {
    // The capture thread ends through a hand-off that only the UI thread
    // serves: waiting for it here would never return.
    throw EGanderError(
        "Close must be called on the UI thread, which serves the component's hand-offs");
  }
  ReleaseEndedSession();
  if (!Active()) {
    return;
  }
  if (FSession->Stop()) {
    FStatistics = FromSession(FSession->Statistics());
    FSession.reset();
  }
}

TCaptureStatistics TCustomGander::Statistics() const {
  return FSession ? FromSession(FSession->Statistics()) : FStatistics;
}

void TCustomGander::CaptureEndedByItself() {
  // An empty reason (a handler raised) leaves LastError as Open left it.
  const TCaptureSession::TEndReason& reason = FSession->EndReason();
  if (!reason.Text.empty()) {
    FLastError = reason.Text;
    FLastErrorCode = reason.Code;
  }
  // A copy: the handler may destroy the component, and its own copy with it.
  if (TOnCaptureEndEvent handler = FOnCaptureEnd) {
    handler(this);
  }
}

void TCustomGander::ReleaseEndedSession() {
  if (FSession && FSession->Release()) {
    FStatistics = FromSession(FSession->Statistics());
    FSession.reset();
  }
}

}  // namespace gander
