// Frames that carry a sequence number, and a feeder that keeps the fake
// driver handing them out, for tests that must see every frame exactly once
// and in order while faults are injected around the capture.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "component/Gander.h"
#include "tests/support/FakeDriver.h"

namespace gander {

using TBytes = std::vector<uint8_t>;

inline constexpr uint16_t SequencedEtherType = 0x88B5;  // local experimental

// A frame of length bytes (at least 14) whose source address carries the
// sequence number in its last four bytes.
TBytes SequencedFrame(uint32_t sequence, size_t length = 60);
uint32_t SequenceOf(PETHERNET_HDR header);
// The records of one receive holding count frames from first on.
TBytes SequencedRecords(uint32_t first, uint32_t count);

// Keeps a few receives scripted while it runs, so a capture never waits for
// the read timeout: traffic that never stops. Every failEvery-th receive
// fails (0: none does). Bounded in count and time; stops when it goes.
class TTrafficFeeder {
 public:
  TTrafficFeeder(TFakeDriver& driver, uint32_t framesPerReceive, int failEvery);
  ~TTrafficFeeder();
  TTrafficFeeder(const TTrafficFeeder&) = delete;
  TTrafficFeeder& operator=(const TTrafficFeeder&) = delete;

  // Sequence numbers handed to the driver so far.
  uint32_t FramesScripted() const { return FNextSequence.load(); }
  // Whether it gave up on its count or time bound before it was stopped.
  bool RanOut() const { return FRanOut.load(); }

 private:
  static constexpr size_t MaxBacklog = 4;
  static constexpr int MaxReceives = 2'000'000;
  static constexpr std::chrono::seconds MaxRunTime{240};

  void Run();

  TFakeDriver& FDriver;
  const uint32_t FFramesPerReceive;
  const int FFailEvery;
  std::atomic<uint32_t> FNextSequence{0};
  std::atomic<bool> FStop{false};
  std::atomic<bool> FRanOut{false};
  std::thread FThread;
};

}  // namespace gander
