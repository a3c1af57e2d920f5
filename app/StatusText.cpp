/*
 * Builds the status and reason texts the windows show, and works out the frame rate beside them.
 * Each function uses only its arguments, so the window passes in the component's state, error and
 * counts and places the result itself. A missing error text gives a fixed wording, so no message
 * ends in a bare colon.
 */
#include "app/StatusText.h"

#include <cmath>
#include <limits>

#include "component/Gander.h"

namespace gander {

std::string CaptureStateText(TCaptureState state, const std::string& adapter) {
  switch (state) {
    case TCaptureState::Capturing:
      return "Capturing on " + adapter;
    case TCaptureState::Ended:
      return "Capture ended";
    case TCaptureState::Idle:
      break;
  }
  return "Not capturing";
}

std::string OpenFailureText(const std::string& lastError, int lastErrorCode) {
  std::string text =
      "Capture did not start: " + (lastError.empty() ? "no adapter selected" : lastError);
  if (IsPermissionFailure(lastErrorCode)) {
    text += ". " + CapturePermissionHint();
  } else if (IsCaptureLimitFailure(lastErrorCode)) {
    text += ". " + CaptureLimitHint();
  }
  return text;
}

std::string NoAdapterText(const std::string& shown) {
  if (shown.empty()) {
    return "Capture did not start: no adapter selected";
  }
  return "Capture did not start: no adapter \"" + shown + "\"";
}

std::string CaptureEndText(const std::string& lastError) {
  if (lastError.empty()) {
    return "Capture ended";
  }
  return "Capture ended: " + lastError;
}

uint64_t FramesPerSecond(uint64_t before, uint64_t after, std::chrono::nanoseconds elapsed) {
  if (after < before || elapsed.count() <= 0) {
    return 0;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // 5 frames in 2 seconds are 2.5 a second and show as 3.
  const double rate = std::round(static_cast<double>(after - before) / seconds);
  constexpr double Beyond = 0x1p64;  // the first value uint64_t cannot hold
  // Converting a double of 2^64 or more to uint64_t is undefined, so such a rate is capped.
  return rate >= Beyond ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(rate);
}

}  // namespace gander
