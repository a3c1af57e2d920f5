// The capture component: lists the adapters the packet driver offers,
// captures on the chosen one on a worker thread and raises OnCapture once
// per Ethernet frame, on the UI thread (ThreadSafe, the default) or on the
// capture thread. OnCaptureRecord, for callers that need the whole frame,
// is raised beside it: same thread, same frames, same order, right after
// OnCapture when both are set.
//
// Thread rules: construction, the setters, Open, Close and destruction run
// on the UI thread: the thread that serves the component's hand-offs, by
// default the one that started the program (main's), or the one that
// called SetMainThread (platform/MainThread.h). Open on another thread fails
// with LastError saying so; destruction there of a capturing component is
// reported and ends the program, since it could only wait forever.
// OnCapture runs on the UI thread while ThreadSafe is true; the UI thread
// must then keep serving hand-offs: a Qt program's event loop does (see
// app/Application.h), a console program calls CheckSynchronize(timeoutMs)
// in its loop, or sets ThreadSafe false. With ThreadSafe false OnCapture
// runs on the capture thread and must not touch UI objects; OnCaptureEnd
// still comes through a hand-off. The pointers handed to OnCapture and OnCaptureRecord are valid
// only during the call. Either handler may itself Close or destroy the
// component, in either mode; capture then ends once the handler returns,
// and a frame whose OnCapture did so is not raised as OnCaptureRecord.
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

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../platform/Component.h"
#include "../platform/StringList.h"
#include "FrameText.h"

namespace gander {

class TCustomGander;

// (sender, the frame's Ethernet header, the byte after that header).
using TOnCaptureEvent =
    std::function<void(TCustomGander* sender, PETHERNET_HDR header, const char* data)>;
// (sender): capture ended without Close, on the UI thread.
using TOnCaptureEndEvent = std::function<void(TCustomGander* sender)>;

// When a frame arrived and how long it is, as its capture record says.
struct TCaptureRecordHeader {
  uint32_t Seconds;         // arrival time: seconds since the epoch
  uint32_t Microseconds;    // and microseconds within that second
  uint32_t CapturedLength;  // bytes of the frame handed out
  uint32_t OriginalLength;  // the frame's length on the wire, at least CapturedLength
  // The same time's nanoseconds within that second (Microseconds is these
  // divided by 1000): the kernel's, over Gander's Linux driver; whole
  // microseconds over a driver that copies records (Windows).
  uint32_t Nanoseconds;
};

// The frames of which way a capture takes, as pcap_setdirection chooses
// them: In the frames the adapter received (for this host, broadcast,
// multicast, for other hosts), Out those it sent.
enum class TGanderDirection : uint8_t { Both, In, Out };

// (sender, the frame's record header, the frame from its Ethernet header on,
// header.CapturedLength bytes, at least an Ethernet header's).
using TOnCaptureRecordEvent = std::function<void(
    TCustomGander* sender, const TCaptureRecordHeader& header, const uint8_t* frame)>;

// What the component raises; what() is the message.
class EGanderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether an Open that failed with this LastErrorCode failed for want of
// permission to capture (EPERM or EACCES).
bool IsPermissionFailure(int lastErrorCode);
// What a user who may not capture can do about it, one sentence: a program
// without root captures through the installed capture helper, if the user
// is in its group.
std::string CapturePermissionHint();
// Whether an Open that failed with this LastErrorCode was refused because
// the user already runs as many captures through the capture helper as
// root allows (EDQUOT; never on Windows).
bool IsCaptureLimitFailure(int lastErrorCode);
// What such a user can do, one sentence: it names the bound and the file
// root sets it in.
std::string CaptureLimitHint();

// Capture filters are expressions in tcpdump's filter language ("arp",
// "tcp port 80", "vlan 10 and ip"), compiled by libpcap for Ethernet frames
// and judged on each frame as OnCapture sees it, VLAN tag in place. The
// empty expression lets every frame through. A capture compiles its filter
// with the IPv4 mask its adapter had when it opened (0 when it had no IPv4
// address), as tcpdump does: `ip broadcast` passes the IPv4 frames whose
// destination's host part under that mask is all ones or all zeros.
//
// Why expression does not compile, as libpcap says it; empty when it does.
// The mask changes what an expression means, never whether it compiles, so
// this needs no adapter. Any thread.
std::string FilterCompileError(const std::string& expression);
// The program expression compiles into, one instruction a line as tcpdump
// -d prints it: with adapterName's IPv4 mask as a capture on it would
// compile it, or with mask 0 for no adapter (as tcpdump -d without -i).
// Throws EGanderError with the reason when it does not compile. Any thread.
std::string FilterProgramListing(const std::string& expression,
                                 const std::string& adapterName = {});

// The counts of one capture. Once it has stopped, every frame received and
// not dropped was either delivered or discarded: Delivered + Discarded ==
// Received - Dropped.
struct TCaptureStatistics {
  uint64_t Received;   // frames the driver received that the filter passed
  uint64_t Dropped;    // of those, frames it dropped because its ring was full
  uint64_t Delivered;  // frames handed to OnCapture or OnCaptureRecord
  // Frames received and not dropped that no handler got: those waiting for
  // the UI thread or still in the driver at Close, those of a capture whose
  // handler raised, those received with no handler set, runts.
  uint64_t Discarded;
};

class TCaptureSession;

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
  // Opens ganders (at least one, all of them selecting one adapter) as the
  // rings of one capture of that adapter, with the settings of the first:
  // the driver spreads the adapter's frames over them, by flow (both ways
  // of a connection on one ring) or, with byCpu, by the CPU that received
  // each frame, and each captures its share on a capture thread of its own
  // and hands it out as Open does. For rates one capture thread cannot
  // take. UI thread. Raises nothing: when any cannot open, none does, and
  // each has LastError set; several rings need the adapter up, and a driver
  // that has them (not Windows': EOPNOTSUPP).
  static void OpenRings(const std::vector<TCustomGander*>& ganders, bool byCpu = false);
  // Stops capture and waits for the capture thread, serving hand-offs
  // meanwhile; off the UI thread it throws EGanderError instead, as that
  // wait would never end. Inside an OnCapture handler it cannot wait for the thread
  // that runs the handler, so capture ends once the handler returns.
  void Close();

  int AdapterIndex() const { return FAdapterIndex; }
  void SetAdapterIndex(int value);
  const std::string& AdapterName() const { return FAdapterName; }
  void SetAdapterName(const std::string& value);
  bool ThreadSafe() const { return FThreadSafe; }
  void SetThreadSafe(bool value);
  // The capture filter (see FilterCompileError); empty, the default, lets
  // every frame through. Open installs it before capture starts, and an
  // expression that does not compile makes Open fail. While capturing a
  // change is installed at once, capture going on: a frame passing both the
  // old and the new filter is delivered once; an expression that does not
  // compile then throws EGanderError and the running filter stays.
  const std::string& Filter() const { return FFilter; }
  void SetFilter(const std::string& value);
  // Each frame handed over as it arrives, not in the ring's blocks, which
  // wait up to 2 ms (gander::TCaptureOptions::Immediate says what it costs).
  // False by default; a change takes effect at the next Open.
  bool Immediate() const { return FImmediate; }
  void SetImmediate(bool value) { FImmediate = value; }
  // Frames for other hosts too (the default); false: the adapter's own,
  // broadcast and multicast ones. Taken by the next Open.
  bool Promiscuous() const { return FPromiscuous; }
  void SetPromiscuous(bool value) { FPromiscuous = value; }
  // The driver's ring in bytes, at least; 0, the default, keeps the
  // driver's own size. A larger ring rides out longer bursts. Taken by the
  // next Open, which fails with the driver's reason for a size it refuses.
  int DriverBufferBytes() const { return FDriverBufferBytes; }
  void SetDriverBufferBytes(int value) { FDriverBufferBytes = value; }
  // Only the frames of one direction; Both, the default, takes all. The
  // kernel leaves the others out before the driver counts them, as it does
  // the frames the filter rejects; on the loopback adapter every frame shows
  // as received, so Out takes none there. Taken by the next Open, which
  // fails (LastErrorCode EOPNOTSUPP) where the driver cannot tell which way
  // a frame went (Windows); SetFilter keeps it.
  TGanderDirection Direction() const { return FDirection; }
  void SetDirection(TGanderDirection value) { FDirection = value; }
  // Each frame cut to this many bytes, its original length kept
  // (OnCaptureRecord's header gives both), as tcpdump -s cuts them; 0, the
  // default: whole frames. OnCapture sees a cut frame's first bytes only.
  // From 14 (an Ethernet header) to 262144; taken by the next Open, which
  // fails (LastErrorCode EINVAL) for another. The filter still judges the
  // whole frame.
  uint32_t SnapLength() const { return FSnapLength; }
  void SetSnapLength(uint32_t value) { FSnapLength = value; }
  const TStringList& Adapters() const { return *FAdapters; }

  bool Active() const;
  // Why the last Open failed, or why capture ended by itself (e.g.
  // Adapter "eth1" went away); empty after a successful Open.
  const std::string& LastError() const { return FLastError; }
  // The system's error number behind LastError (errno, e.g. EPERM); 0 after
  // a successful Open and for a failure without one.
  int LastErrorCode() const { return FLastErrorCode; }
  // Reads the driver's adapter list again. The selected adapter stays
  // selected by name while it is still listed (its index follows it);
  // otherwise nothing is selected. A running capture goes on undisturbed.
  // Throws as the constructor does when the driver lists none, keeping the
  // list and the selection as they were.
  void RefreshAdapters();
  // The counts of the running or else the last capture (see
  // TCaptureStatistics). While the adapter is open each call asks the
  // driver, which answers beside the capture thread's receive; the final
  // counts, taken as the adapter is closed, are kept until the next Open.
  // Zero before the first capture; Received and Dropped are zero when the
  // driver could not give them. UI thread, like the rest.
  TCaptureStatistics Statistics() const;

 protected:
  const TOnCaptureEvent& GetOnCapture() const { return FOnCapture; }
  // The capture thread reads the handler for every frame, so it is fixed
  // while capture runs: throws EGanderError then, and from inside the
  // handler (which the change would destroy). After a direct-mode handler
  // closed the component, it first waits for the capture thread to end,
  // i.e. for that handler to return, serving hand-offs meanwhile.
  void SetOnCaptureEvent(TOnCaptureEvent handler);
  const TOnCaptureRecordEvent& GetOnCaptureRecord() const { return FOnCaptureRecord; }
  // As SetOnCaptureEvent, for OnCaptureRecord.
  void SetOnCaptureRecordEvent(TOnCaptureRecordEvent handler);
  const TOnCaptureEndEvent& GetOnCaptureEnd() const { return FOnCaptureEnd; }
  // Runs on the UI thread once capture has ended without Close: the adapter
  // went away (LastError says which) or an OnCapture handler raised. The
  // component is idle by then and may be destroyed inside; an Open inside
  // does nothing. It comes through a hand-off in either mode, so the UI
  // thread must serve hand-offs to learn of the end. May be changed at any
  // time on the UI thread.
  void SetOnCaptureEndEvent(TOnCaptureEndEvent handler) { FOnCaptureEnd = std::move(handler); }

 private:
  void LoadAdapterList(TStringList& list);
  // Open's checks, and the first steps of every open; false, LastError set
  // where it is a failure, when no capture may start now.
  bool ReadyToOpen();
  std::string SelectedDevice() const;
  // Starts the capture thread of a session opened for this component.
  void StartSession(std::unique_ptr<TCaptureSession> session);
  // UI thread, from the session: capture ended by itself.
  void CaptureEndedByItself();
  // Frees a session that has ended or is ending, once its thread has, unless
  // called from inside its handler.
  void ReleaseEndedSession();
  // Throws EGanderError when a handler may not change now; event names it.
  void CheckHandlerChange(const char* event);

  // From Open until capture ended and the session was released; see
  // component/CaptureSession.h for its states.
  std::unique_ptr<TCaptureSession> FSession;
  std::unique_ptr<TStringList> FAdapters;
  int FAdapterIndex = -1;
  std::string FAdapterName;
  bool FThreadSafe = true;
  std::string FFilter;
  bool FImmediate = false;
  bool FPromiscuous = true;
  int FDriverBufferBytes = 0;
  TGanderDirection FDirection = TGanderDirection::Both;
  uint32_t FSnapLength = 0;
  TOnCaptureEvent FOnCapture;
  TOnCaptureRecordEvent FOnCaptureRecord;
  TOnCaptureEndEvent FOnCaptureEnd;
  std::string FLastError;
  int FLastErrorCode = 0;
  TCaptureStatistics FStatistics{};  // of the last session, once it is released
};

class TGander : public TCustomGander {
 public:
  using TCustomGander::TCustomGander;
  const TOnCaptureEvent& OnCapture() const { return GetOnCapture(); }
  void SetOnCapture(TOnCaptureEvent handler) { SetOnCaptureEvent(std::move(handler)); }
  const TOnCaptureRecordEvent& OnCaptureRecord() const { return GetOnCaptureRecord(); }
  void SetOnCaptureRecord(TOnCaptureRecordEvent handler) {
    SetOnCaptureRecordEvent(std::move(handler));
  }
  const TOnCaptureEndEvent& OnCaptureEnd() const { return GetOnCaptureEnd(); }
  void SetOnCaptureEnd(TOnCaptureEndEvent handler) { SetOnCaptureEndEvent(std::move(handler)); }
};

}  // namespace gander
