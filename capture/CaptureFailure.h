// What a failed call of the capture layer or the capture session hands up:
// the kind of failure as a value, the errno behind it and the message.
// Callers decide by Kind and Code, never by reading the text, so rewording
// a message changes no error code.
//
// Standard headers only, so any layer may include it. Any thread.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace gander {

enum class TFailureKind {
  System,         // Code, an errno, says what went wrong
  BadFilter,      // a filter expression that does not compile
  NoSuchAdapter,  // the driver knows no adapter of that name (ENODEV)
  Permission,     // the caller may not capture, or send, here (EPERM, EACCES)
  DriverRefused,  // the driver refused a step and left no errno
  CaptureEnded,   // the adapter was closed already
  NotEthernet,    // no Ethernet adapter: another medium (EMEDIUMTYPE), or "any"
};

struct TCaptureFailure {
  TFailureKind Kind = TFailureKind::System;
  int Code = 0;        // the errno behind it; 0: none
  std::string Text;    // what failed, e.g. `Cannot Open Adapter "eth9"`
  std::string Reason;  // why, said once; empty: Text says it all

  // What a user reads: the text, then the reason.
  std::string Message() const { return Reason.empty() ? Text : Text + ": " + Reason; }
};

// Whether code is the Linux driver's errno for an adapter whose frames are
// not Ethernet frames; Windows has no such errno (its driver reports the
// medium, which the capture layer judges itself).
inline bool IsOtherMedium(int code) {
#ifdef EMEDIUMTYPE
  return code == EMEDIUMTYPE;
#else
  (void)code;
  return false;
#endif
}

// A driver step that failed and left code in errno (0: none): the kind
// follows from the errno, the reason is the system's words for it.
inline TCaptureFailure DriverFailure(std::string text, int code) {
  TFailureKind kind = TFailureKind::System;
  if (code == 0) {
    kind = TFailureKind::DriverRefused;
  } else if (code == ENODEV) {
    kind = TFailureKind::NoSuchAdapter;
  } else if (code == EPERM || code == EACCES) {
    kind = TFailureKind::Permission;
  } else if (IsOtherMedium(code)) {
    kind = TFailureKind::NotEthernet;
  }
  return {kind, code, std::move(text), code == 0 ? "" : std::generic_category().message(code)};
}

// A call that came after the adapter was closed.
inline TCaptureFailure EndedFailure(std::string text) {
  return {TFailureKind::CaptureEnded, 0, std::move(text), ""};
}

}  // namespace gander
