// The one error type of Gander's library interface.
//
// Every call of namespace gander that fails throws TError, a
// std::system_error: code() says the kind of failure, as a value a program
// can compare, and what() is the whole message a user can read, with its
// reason said once. The codes, by kind of failure:
//
//   a filter expression that does not compile      Errc::BadFilter
//   the packet driver library could not be loaded  Errc::NoDriver
//   an adapter the driver does not know            Errc::NoSuchAdapter
//   "any", or an adapter that does not deliver     Errc::NotEthernet: Gander captures
//     Ethernet frames (a tunnel, a tun device)     Ethernet adapters, one at a time
//   no right to capture (no capture helper         EPERM (std::errc::operation_not_permitted),
//     installed, not in its group) or to send      also where the system said EACCES; what()
//     (the helper's group grants capture only)     then says how to get the right
//   the driver refused a step without a reason     Errc::DriverRefused
//   the capture had ended before the call          Errc::CaptureEnded
//   a call on a thread that may not make it        Errc::WrongThread
//   a capture file damaged or of another kind      Errc::BadFile
//   any other failure the system reported          its errno (std::generic_category), e.g.
//                                                  EMSGSIZE for a frame over the MTU, ENOSPC
//                                                  for a full disk, EINVAL for an argument the
//                                                  call cannot take
//
// Exceptions, not std::expected, because the failures are rare and a
// program usually wants them to end what it was doing (Open, a file
// write), and because a constructor can report them. Events that are not failures of a call, such
// as the adapter going away during capture, come as events and states, never
// as exceptions on another thread. Destructors never throw.
#pragma once

#include <string>
#include <system_error>
#include <type_traits>

namespace gander {

// Kinds of failure of Gander's own (std::error_category "gander").
enum class Errc {
  BadFilter = 1,  // a filter expression that does not compile
  NoDriver,       // the packet driver library could not be loaded
  NoSuchAdapter,  // a name the driver does not list
  BadFile,        // a capture file that is damaged or of another kind
  WrongThread,    // a call made on a thread that may not make it
  CaptureEnded,   // the capture ended before the call
  DriverRefused,  // the packet driver refused a step and gave no reason
  NotEthernet,    // "any", or an adapter whose frames are not Ethernet frames
};

const std::error_category& Category() noexcept;

inline std::error_code make_error_code(Errc code) noexcept {
  return {static_cast<int>(code), Category()};
}

class TError : public std::system_error {
 public:
  // message as it stands, e.g. `Bad filter "tcp prot 80": syntax error`.
  TError(std::error_code code, std::string message);
  TError(Errc code, std::string message);
  // A failure with errno value code behind it: message, then the system's
  // reason ("Cannot open eth0: Operation not permitted").
  TError(int code, const std::string& message);

  const char* what() const noexcept override;

 private:
  std::string FMessage;
};

}  // namespace gander

template <>
struct std::is_error_code_enum<gander::Errc> : std::true_type {};
