// The one error type of Gander's library interface.
//
// Every call of namespace gander that fails throws TError, a
// std::system_error: code() is the system's error number behind the
// failure (std::generic_category, e.g. EPERM for a missing capture right)
// or gander::Errc for a failure of Gander's own; what() is the whole message
// a user can read, with the system's reason where there is one. Exceptions, not
// std::expected, because the failures are rare and a program usually wants
// them to end what it was doing (Open, a file write), and because a
// constructor can report them. Events that are not failures of a call, such
// as the adapter going away during capture, come as events and states, never
// as exceptions on another thread. Destructors never throw.
#pragma once

#include <string>
#include <system_error>
#include <type_traits>

namespace gander {

// Failures that have no system error number behind them.
enum class Errc {
  BadFilter = 1,  // a filter expression that does not compile
  NoDriver,       // the packet driver library could not be loaded
  NoSuchAdapter,  // a name the driver does not list
  BadFile,        // a capture file that is damaged or of another kind
  WrongThread,    // a call made on a thread that may not make it
  CaptureEnded,   // the capture ended before the call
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
