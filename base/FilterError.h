// The message for a capture filter expression that does not compile, as the
// capture layers, the component and ganderdump give it (`Bad filter "tcp
// prot 80": syntax error`); the capture-file reader words its own. Callers tell it from
// other failures by its kind (capture/CaptureFailure.h), never by its text.
//
// Standard headers only, so any layer may include it. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace gander {

// reason: why it does not compile, as libpcap says it.
inline std::string BadFilterText(std::string_view expression, std::string_view reason) {
  std::string text = "Bad filter \"";
  text += expression;
  text += "\": ";
  text += reason;
  return text;
}

}  // namespace gander
