#include "component/Gander.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <vector>

#include "capture/FilterProgram.h"
#include "capture/Pcap.h"
#include "component/CaptureSession.h"

bool IsPermissionFailure(int lastErrorCode) {
  return lastErrorCode == EPERM || lastErrorCode == EACCES;
}

namespace {

// The group that may run the helper: the installed helper's own, so the
// hint is right whatever GROUP it was installed with; before it is
// installed, the group this build was configured for (make install GROUP=).
std::string HelperGroup() {
  struct stat status {};
  if (stat(GANDER_HELPER_PATH, &status) == 0) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (getgrgid_r(status.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
      return found->gr_name;
    }
  }
  return GANDER_GROUP;
}

}  // namespace

std::string CapturePermissionHint() {
  const std::string group = HelperGroup();
  return "Capturing without root needs the capture helper " GANDER_HELPER_PATH
         " (installed by: sudo make install) and membership in its group: "
         "sudo usermod -aG " +
         group + " $USER, then log in again";
}

TCustomGander::TCustomGander(TComponent* owner)
    : TComponent(owner), FAdapters(std::make_unique<TStringList>()) {
  LoadAdapterList(*FAdapters);
}

TCustomGander::~TCustomGander() {
  if (FSession && FSession->InHandler()) {
    TCaptureSession::Abandon(std::move(FSession));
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
    FSession->SetFilter(value);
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
    FSession->SetDeliverOnUiThread(value);
  }
}

std::string FilterCompileError(const std::string& expression) {
  TFilterProgram program;
  std::string error;
  CompileFilter(expression, program, error);
  return error;
}

std::string FilterProgramListing(const std::string& expression) {
  TFilterProgram program;
  std::string error;
  if (!CompileFilter(expression, program, error)) {
    throw EGanderError("Bad filter \"" + expression + "\": " + error);
  }
  return FilterListing(program);
}

bool TCustomGander::Active() const {
  return FSession && FSession->Capturing();
}

void TCustomGander::Open() {
  ReleaseEndedSession();
  // Capturing, or closed inside a handler that has not returned yet.
  if (FSession) {
    return;
  }
  FStatistics = {};
  TCaptureSession::TOpenFailure failure;
  FSession =
      TCaptureSession::Open(FAdapterName.substr(0, FAdapterName.find('\0')), FFilter, failure);
  if (!FSession) {
    FLastError = failure.Text;
    FLastErrorCode = failure.Code;
    return;
  }
  // Everything is written before the thread runs: a handler on the capture
  // thread may destroy the component before Start returns.
  FLastError.clear();
  FLastErrorCode = 0;
  try {
    FSession->Start(this, {&FOnCapture, &FOnCaptureRecord}, FThreadSafe,
                    [this] { CaptureEndedByItself(); });
  } catch (const std::exception& error) {
    FSession.reset();
    FLastError = std::string("Cannot start the capture thread: ") + error.what();
  }
}

void TCustomGander::Close() {
  ReleaseEndedSession();
  if (!Active()) {
    return;
  }
  if (FSession->Stop()) {
    FStatistics = FSession->Statistics();
    FSession.reset();
  }
}

TCaptureStatistics TCustomGander::Statistics() const {
  return FSession ? FSession->Statistics() : FStatistics;
}

void TCustomGander::CaptureEndedByItself() {
  // An empty reason (a handler raised) leaves LastError as Open left it.
  const TCaptureSession::TOpenFailure& reason = FSession->EndReason();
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
    FStatistics = FSession->Statistics();
    FSession.reset();
  }
}
