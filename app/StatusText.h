// What both windows (Qt's and the Win32 one) say about the capture: the
// status line's state, the reason line after a failed Open or an end by
// itself, and the rate the counters show.
//
// Standard C++ only; no state. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace gander {

// What the status line's first field says.
enum class TCaptureState {
  Idle,       // "Not capturing": never opened, closed, or the open failed
  Capturing,  // "Capturing on NAME"
  Ended,      // "Capture ended": it stopped by itself; the reason shows too
};

// The capture state as the status line shows it; adapter names the one
// being captured.
std::string CaptureStateText(TCaptureState state, const std::string& adapter);
// The reason line after a failed Open, from the component's LastError; a
// refusal for want of permission (by LastErrorCode) also says how to get it.
std::string OpenFailureText(const std::string& lastError, int lastErrorCode);
// The reason line when "&Open" finds no adapter selected: the box shows
// the text given, which names none.
std::string NoAdapterText(const std::string& shown);
// The reason line after capture ended by itself, from LastError.
std::string CaptureEndText(const std::string& lastError);

// Frames per second between two readings of a count taken elapsed apart,
// rounded; 0 when the count went down (a failed reading) or no time passed.
uint64_t FramesPerSecond(uint64_t before, uint64_t after, std::chrono::nanoseconds elapsed);

}  // namespace gander
