// How many captures one user may run at once through the capture helper.
//
// Each helper pins a kernel ring of up to HelperMaximumRingBytes that no
// memory cgroup and no RLIMIT_MEMLOCK charges to its user, so a member of
// the capture group could otherwise pin kernel memory without bound by
// starting helpers. Root sets the bound in one file of the install,
// PREFIX/etc/gander/gander-capture.conf beside PREFIX/libexec/gander/,
// which the helper reads at each start: lines of "SETTING VALUE", '#'
// starting a comment line, and one setting so far:
//
//   captures-per-user N     0 to HelperMaximumCapturesPerUser, or "unlimited"
//
// Without the file, HelperDefaultCapturesPerUser holds. Root's own captures
// are never limited.
//
// Header-only and free of the C++ runtime, like helper/HelperProtocol.h:
// the helper links nothing but the C library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace gander {

// Where the settings file lies relative to the install's prefix, and where
// the helper must lie for it to find it.
inline constexpr const char* HelperSettingsPath = "/etc/gander/gander-capture.conf";
inline constexpr const char* HelperInstallDirectory = "/libexec/gander";

inline constexpr const char* CapturesPerUserSetting = "captures-per-user";
// Enough for the window, ganderdump and a program of one's own with one
// capture each, and one to spare: at most 512 MiB of kernel rings a user.
inline constexpr uint32_t HelperDefaultCapturesPerUser = 4;
inline constexpr uint32_t HelperMaximumCapturesPerUser = 1000000;
inline constexpr uint32_t HelperUnlimitedCaptures = UINT32_MAX;
// A settings file longer than this is refused, not read in part.
inline constexpr size_t HelperMaximumSettingsBytes = 4096;

struct TCaptureLimitsParse {
  uint32_t CapturesPerUser = HelperDefaultCapturesPerUser;
  // 0 when the text is good, else the first line that is not, and why.
  unsigned BadLine = 0;
  const char* Problem = "";
};

namespace capture_limits_detail {

inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// [begin, end) without the blanks around it.
inline void Trim(const char*& begin, const char*& end) {
  while (begin < end && IsBlank(*begin)) {
    ++begin;
  }
  while (end > begin && IsBlank(end[-1])) {
    --end;
  }
}

inline bool Equals(const char* begin, const char* end, const char* word) {
  const size_t length = strlen(word);
  return static_cast<size_t>(end - begin) == length && memcmp(begin, word, length) == 0;
}

// A decimal number of at most HelperMaximumCapturesPerUser, or "unlimited".
inline bool ParseCount(const char* begin, const char* end, uint32_t& count) {
  if (Equals(begin, end, "unlimited")) {
    count = HelperUnlimitedCaptures;
    return true;
  }
  if (begin == end || end - begin > 7) {
    return false;
  }
  uint32_t value = 0;
  for (const char* at = begin; at < end; ++at) {
    if (*at < '0' || *at > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint32_t>(*at - '0');
  }
  if (value > HelperMaximumCapturesPerUser) {
    return false;
  }
  count = value;
  return true;
}

// One line without its newline; the problem, or nullptr when it is good.
inline const char* ParseLine(const char* begin, const char* end, TCaptureLimitsParse& parse,
                             bool& seen) {
  Trim(begin, end);
  if (begin == end || *begin == '#') {
    return nullptr;
  }
  const char* name = begin;
  while (begin < end && !IsBlank(*begin)) {
    ++begin;
  }
  if (!Equals(name, begin, CapturesPerUserSetting)) {
    return "unknown setting (the only one is captures-per-user)";
  }
  if (seen) {
    return "captures-per-user is set twice";
  }
  Trim(begin, end);
  if (!ParseCount(begin, end, parse.CapturesPerUser)) {
    return "captures-per-user takes a number from 0 to 1000000, or unlimited";
  }
  seen = true;
  return nullptr;
}

}  // namespace capture_limits_detail

// Reads the settings in text (length bytes, not NUL-terminated). A file
// with a line it does not understand, or with a NUL byte, is refused
// whole: root meant something by it.
inline TCaptureLimitsParse ParseCaptureLimits(const char* text, size_t length) {
  TCaptureLimitsParse parse;
  if (memchr(text, '\0', length) != nullptr) {
    parse.BadLine = 1;
    parse.Problem = "holds a NUL byte";
    return parse;
  }
  bool seen = false;
  unsigned line = 0;
  const char* end = text + length;
  for (const char* begin = text; begin < end;) {
    ++line;
    const char* newline = static_cast<const char*>(memchr(begin, '\n', end - begin));
    const char* lineEnd = newline != nullptr ? newline : end;
    if (const char* problem = capture_limits_detail::ParseLine(begin, lineEnd, parse, seen)) {
      parse.BadLine = line;
      parse.Problem = problem;
      return parse;
    }
    begin = lineEnd + 1;
  }
  return parse;
}

}  // namespace gander
