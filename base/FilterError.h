// The message for a filter expression that does not compile, as every layer
// gives it (`Bad filter "tcp prot 80": syntax error`), and the test that
// tells it from other failures where only a message travels up.
//
// Standard headers only, so any layer may include it. Any thread.
#pragma once

#include <string>
#include <string_view>

inline constexpr std::string_view BadFilterPrefix = "Bad filter \"";

// reason: why it does not compile, as libpcap says it.
inline std::string BadFilterText(std::string_view expression, std::string_view reason) {
  std::string text(BadFilterPrefix);
  text += expression;
  text += "\": ";
  text += reason;
  return text;
}

inline bool IsBadFilterText(std::string_view text) {
  return text.starts_with(BadFilterPrefix);
}
