// Live capture for C++ programs: list the adapters, open one, and take its
// Ethernet frames either in a callback on the capture thread or from a
// bounded queue that the program drains on a thread of its own, woken by a
// descriptor any event loop can watch.
//
//   #include <gander/Capture.h>
//
//   // Count the frames of eth0 by EtherType for ten seconds.
//   std::map<uint16_t, uint64_t> counts;
//   gander::TCapture capture("eth0");  // the queued form
//   const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
//   while (std::chrono::steady_clock::now() < end && capture.Wait(end)) {
//     capture.Dispatch([&](const gander::TFrame& frame) {
//       ++counts[std::to_integer<uint16_t>(frame.Bytes[12]) << 8 |
//                std::to_integer<uint16_t>(frame.Bytes[13])];
//     });
//   }
//
// Thread rules. A TCapture belongs to the thread that made it (its owner),
// and a move keeps that owner; Wait, Dispatch, SetFilter, Send, Finish,
// Stop and Statistics run there, one call at a time, and throw TError
// (Errc::WrongThread) on any other thread. AdapterName, Descriptor,
// Capturing, Ended, EndReason and EndCode may be called on any thread, and
// it may be moved and destroyed on any thread, one call at a time. The
// callback form calls its handler on the capture thread, one frame at a
// time (with several rings, TCaptureOptions::Rings, on each ring's capture
// thread, so on several threads at once); the handler (and OnEnd, which runs on the capture thread
// too) may call Stop but must not destroy the TCapture (the destructor reports that and ends the
// program, as it would wait for itself). The queued form calls the handler given to Dispatch inside
// that call, on the owner's thread. Several captures may run at once, each with its own threads.
// The constructor reads its TCaptureOptions once, on the thread that makes the capture; Direction
// and SnapLength then hold for the capture's life (SetFilter keeps them), and OnEnd runs as said
// below.
//
// Only the frames received, each cut to its first 96 bytes, with the
// kernel's nanoseconds and its direction on every TFrame:
//
//   gander::TCapture heads("eth0", {.Direction = gander::TCaptureDirection::In,
//                                   .SnapLength = 96});
//
//
// Errors: every call that fails throws gander::TError (gander/Error.h says
// which code each kind of failure has). Opening throws Errc::NoDriver,
// Errc::NoSuchAdapter, Errc::NotEthernet (for "any", and for an adapter
// whose frames are not Ethernet frames: Gander captures Ethernet adapters,
// one at a time), EPERM (what() then says how to get the right to
// capture), Errc::BadFilter, Errc::DriverRefused or the system's errno.
// Capture ending by itself (the adapter went away, a handler raised) is not
// an error of a call: Ended() and EndReason() say so, the descriptor turns
// readable, OnEnd runs.
//
// Privileges: opening needs CAP_NET_RAW, root, or membership of the group
// the capture helper was installed with (see the README); sending needs
// CAP_NET_RAW or root.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "gander/Error.h"
#include "gander/Frame.h"

namespace gander {

class TCaptureSession;

// An IP address an adapter holds, with its network prefix, as
// `ip address` shows it (192.0.2.1/24, 2001:db8::1/64).
struct TAdapterAddress {
  enum class TFamily : uint8_t { IPv4, IPv6 };
  TFamily Family = TFamily::IPv4;
  // Network byte order, as inet_ntop takes it; an IPv4 address fills the
  // first 4 bytes, the rest are 0.
  std::array<uint8_t, 16> Bytes{};
  uint8_t PrefixLength = 0;  // bits of network part: 24 for mask 255.255.255.0

  bool operator==(const TAdapterAddress&) const = default;
};

// An adapter the packet driver offers, as the system saw it when
// Adapters() was called.
struct TAdapter {
  std::string Name;       // what TCapture takes, e.g. "eth0"
  unsigned Index = 0;     // the system's interface index; 0 when it went away
  bool Up = false;        // administratively up
  bool Running = false;   // up with a carrier
  bool Loopback = false;  // the loopback interface
  bool Ethernet = false;  // delivers Ethernet frames, so it can be opened
  // The adapter's MAC address; all zeros for loopback (which has none)
  // and where it is unknown.
  std::array<uint8_t, 6> Mac{};
  // The most bytes a frame carries past its 14-byte Ethernet header (and
  // a VLAN tag), as TCapture::Send and TSender::Send take them; 0 where it
  // is unknown.
  uint32_t Mtu = 0;
  // Its IPv4 addresses, then its IPv6 ones (link-local ones included), as
  // the kernel lists them.
  std::vector<TAdapterAddress> Addresses;
};

// The adapters in the order the driver lists them. Throws TError (NoDriver)
// when the packet driver library cannot be loaded. Any thread. On Windows
// the driver's names are not the system's, so only Name is filled in.
std::vector<TAdapter> Adapters();

// The frames of which way a capture takes, as pcap_setdirection chooses
// them: In the frames the adapter received (for this host, broadcast,
// multicast, and for other hosts), Out those it sent.
enum class TCaptureDirection : uint8_t { Both, In, Out };

// How a capture is opened.
// How a capture on several rings spreads the adapter's frames over them:
// ByFlow by a hash of each frame's addresses and ports that is the same
// both ways (frames of other protocols by what they have), ByCpu by the
// CPU that received the frame.
enum class TRingSpread { ByFlow, ByCpu };

struct TCaptureOptions {
  // A filter in tcpdump's language ("arp", "tcp port 80", "vlan 10 and
  // ip"), judged on each frame with its VLAN tag in place; empty: every
  // frame.
  std::string Filter = {};
  // Frames for other hosts too.
  bool Promiscuous = true;
  // The driver's ring in bytes, at least; 0 keeps the driver's default
  // (6 MiB). A larger ring rides out longer bursts.
  size_t BufferBytes = 0;
  // Each frame handed over as soon as it arrives, as libpcap's immediate
  // mode does: for programs that answer traffic. Without it frames come in
  // ring blocks, which the kernel hands over when full or after 2 ms, so no
  // frame waits longer than that (and a little scheduling) at low rates,
  // at no cost at full rate; with it every frame costs a wake-up. Through
  // the capture helper it shortens the wait to 1 ms only (the helper passes
  // whole blocks). A driver without the mode (Windows) fails the open.
  bool Immediate = false;
  // Only the frames of one direction. The kernel leaves the others out
  // before the driver counts them, as it does the frames the filter
  // rejects: they are not in Statistics().Received, and SetFilter keeps the
  // direction. Each frame's TFrame::Direction says which way it went. On
  // the loopback adapter every frame shows as incoming (the kernel shows
  // each twice, capture keeps one), so Out takes none there, as in libpcap.
  // A driver that cannot tell directions (Windows) fails the open
  // (EOPNOTSUPP).
  TCaptureDirection Direction = TCaptureDirection::Both;
  // Each frame cut to this many bytes, its OriginalLength kept, as
  // tcpdump -s cuts them; 0: whole frames. The kernel cuts them as it
  // takes them, so a short length lets the driver's ring hold more frames.
  // From 14 (an Ethernet header) to 262144; others fail the open (EINVAL).
  // SetFilter keeps it; the filter still judges the whole frame.
  uint32_t SnapLength = 0;
  // Rings the capture spreads the adapter's frames over, each drained by a
  // capture thread of its own: for rates one core cannot take. From 1 to
  // 64; others fail the open (EINVAL). With more than one, the callback
  // form calls its handler on several threads at once, one per ring; the
  // frames of one ring come in order, so with Spread ByFlow the frames of
  // one flow do (both ways of a connection reach the same ring), but not
  // the frames of different rings. The queued form hands every ring's
  // frames through its one descriptor and Dispatch, the rings taking turns.
  // Statistics() sums the rings; each ring is one capture against the
  // capture helper's bound on a user's captures. Several rings need the
  // adapter up when the capture opens (ENETDOWN otherwise), and a driver
  // that has them (Windows' has not: EOPNOTSUPP).
  uint32_t Rings = 1;
  // How frames are spread over the rings.
  TRingSpread Spread = TRingSpread::ByFlow;
  // Called once, on the capture thread, when capture ended by itself
  // (EndReason() says why): the adapter went away, a callback raised, or
  // Finish delivered everything. With several rings, once every ring has
  // ended, on the capture thread of the last. Optional.
  std::function<void()> OnEnd = {};
};

// A capture's counts, since Open. Once it has ended or been stopped,
// Delivered + Discarded == Received - Dropped: no frame goes unaccounted.
struct TStatistics {
  uint64_t Received = 0;   // frames the driver received that the filter passed
  uint64_t Dropped = 0;    // of those, frames lost because its ring was full
  uint64_t Delivered = 0;  // frames handed to a handler
  uint64_t Discarded = 0;  // received, not dropped, never handed out (see Stop)
};

class TCapture {
 public:
  using TFrameHandler = std::function<void(const TFrame&)>;

  // The queued form: opens adapter and starts capturing; frames wait, up to
  // a bound (a few receives, 2 MB), for Dispatch. While they all wait, the
  // capture thread waits too and the driver's ring takes the frames; when
  // that is full as well, the driver drops them and counts them.
  explicit TCapture(const std::string& adapter, const TCaptureOptions& options = {});
  // The callback form: opens adapter and hands each frame to onFrame on the
  // capture thread. onFrame may run before the constructor returns. A
  // handler that raises ends capture (EndReason says so).
  TCapture(const std::string& adapter, TFrameHandler onFrame, const TCaptureOptions& options = {});
  // Stops as Stop() does.
  ~TCapture();
  TCapture(TCapture&& other) noexcept;
  TCapture& operator=(TCapture&& other) noexcept;
  TCapture(const TCapture&) = delete;
  TCapture& operator=(const TCapture&) = delete;

  const std::string& AdapterName() const { return FAdapter; }

  // The queued form: readable while frames wait for Dispatch and once
  // capture has ended; for poll, epoll, Asio, GLib or QSocketNotifier.
  // Owned by the capture: do not close it or read from it. -1 in the
  // callback form, and always on Windows, where the queued form is waited
  // for with Wait only.
  int Descriptor() const;
  // The queued form: waits until frames wait or capture has ended, or until
  // deadline; whether either happened. Never waits past deadline. Throws
  // TError (EINVAL) in the callback form, as Dispatch does.
  bool Wait(std::chrono::steady_clock::time_point deadline);
  bool Wait(std::chrono::milliseconds timeout);
  // The queued form: hands up to maxFrames of the frames that wait when it
  // is called, oldest first, to onFrame, right here; returns how many.
  // Frames that arrive meanwhile wait for the next call (the descriptor
  // stays readable), so a call ends however fast frames keep coming and
  // the caller's loop gets its turn. A frame's bytes are valid only
  // during its call. A handler that raises ends capture; Dispatch then
  // rethrows its exception, once. onFrame must not call Dispatch (that
  // throws TError, Errc::WrongThread). Throws TError (EINVAL) in the
  // callback form.
  size_t Dispatch(const TFrameHandler& onFrame, size_t maxFrames = SIZE_MAX);

  // Installs a new filter while capturing; a frame that passes both the old
  // and the new one is delivered once. Throws TError (BadFilter) and keeps
  // the old one when it does not compile.
  void SetFilter(const std::string& filter);
  // Sends one frame (Ethernet header first, as it goes on the wire). Throws
  // TError with EPERM where the right to capture does not include sending
  // (the capture helper's group), EMSGSIZE when it exceeds the adapter's MTU,
  // Errc::CaptureEnded once capture was stopped.
  void Send(std::span<const std::byte> frame);

  // Whether frames are still being captured.
  bool Capturing() const;
  // Whether capture ended by itself (see TCaptureOptions::OnEnd); with
  // several rings, once every ring has.
  bool Ended() const;
  // Why capture ended by itself, e.g. `Adapter "eth1" went away`, or
  // "Capture finished"; empty while it runs and after Stop.
  std::string EndReason() const;
  // The system's error number behind EndReason (ENODEV when the adapter
  // went away), 0 when there is none.
  int EndCode() const;

  // Takes no new frame and delivers every frame received so far, to the
  // callback or through Dispatch; capture then ends by itself with
  // EndReason "Capture finished", and Discarded stays 0. Returns at once.
  void Finish();
  // Ends capture now: frames received and not yet delivered are discarded
  // and counted (Statistics().Discarded). Waits for the capture thread; on
  // that thread (inside the callback) it cannot, and capture ends once the
  // callback returns. Later calls do nothing.
  void Stop();

  TStatistics Statistics() const;

 private:
  class TSink;
  struct TRingsShared;

  void Start(TFrameHandler onFrame, const TCaptureOptions& options, bool queued);
  void Release() noexcept;
  // Stop's work, once its thread rule held; FSessions is not empty.
  void StopSessions();
  // Whether the calling thread is inside a handler of any ring.
  bool InHandler() const;
  // The ring whose end the capture's end reports.
  const TCaptureSession* FirstEnded() const;
  bool Queued() const;
  // Throw TError as the thread rules above say; member names the call.
  void CheckOwnerThread(const char* member) const;
  void CheckQueuedForm(const char* member) const;

  std::string FAdapter;
  std::unique_ptr<TRingsShared> FShared;                    // outlives the sessions' sinks
  std::vector<std::unique_ptr<TCaptureSession>> FSessions;  // one per ring
  std::vector<TSink*> FSinks;                               // owned by the sessions, one each
  size_t FNextRing = 0;                                     // the ring Dispatch drains first

  std::thread::id FOwner = std::this_thread::get_id();
};

}  // namespace gander
