// Frames onto the wire without a capture: a send handle on one adapter, for
// a program that generates or answers traffic and needs none of the
// adapter's frames (TCapture::Send sends on a capture's own adapter).
//
//   #include <gander/Sender.h>
//
//   gander::TSender sender("eth0");
//   sender.Send(frame);  // Ethernet header first, as it goes on the wire
//
// The handle takes no frame at all: the kernel hands it none, so it costs
// no ring and no copy however busy the adapter is.
//
// Privileges: sending needs CAP_NET_RAW or root. Membership of the capture
// helper's group grants capture only, never sending, so without the right
// the constructor throws TError (EPERM) saying so.
//
// Thread rules: a TSender belongs to the thread that made it (its owner),
// and a move keeps that owner; Send runs there, one call at a time, and
// throws TError (Errc::WrongThread) on any other thread. AdapterName may be
// called on any thread; a TSender may be moved and destroyed on any
// thread, one call at a time.
//
// Errors: every call that fails throws gander::TError (gander/Error.h).
// The constructor throws Errc::NoSuchAdapter for a name the system does not
// know, Errc::NotEthernet for "any" and for an adapter whose frames are not
// Ethernet frames, EPERM without the right to send (above), and the
// system's errno for any other failure; on Windows EOPNOTSUPP: the Windows
// build sends only through TCapture::Send.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <thread>

#include "gander/Error.h"

namespace gander {

class TSender {
 public:
  // Opens a send handle on adapter, e.g. "eth0". Throws TError as above.
  explicit TSender(const std::string& adapter);
  ~TSender();
  TSender(TSender&& other) noexcept;
  TSender& operator=(TSender&& other) noexcept;
  TSender(const TSender&) = delete;
  TSender& operator=(const TSender&) = delete;

  const std::string& AdapterName() const { return FAdapter; }

  // Sends one frame, Ethernet header first, exactly as given: the kernel
  // adds no padding and no check sequence. Throws TError: EINVAL for a
  // frame shorter than its 14-byte Ethernet header, EMSGSIZE for one whose
  // payload exceeds the adapter's MTU (TAdapter::Mtu), ENETDOWN while the
  // adapter is down, ENXIO or ENODEV once it went away, Errc::WrongThread
  // off the owner's thread, EBADF on a TSender that was moved away, and the
  // system's errno for any other failure.
  void Send(std::span<const std::byte> frame);

 private:
  void Close() noexcept;

  std::string FAdapter;
  int FSocket = -1;
  std::thread::id FOwner = std::this_thread::get_id();
};

}  // namespace gander
