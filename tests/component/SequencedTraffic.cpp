#include "tests/component/SequencedTraffic.h"

#include "tests/support/RecordBuilder.h"

namespace gander {

TBytes SequencedFrame(uint32_t sequence, size_t length) {
  TBytes frame(length, 0xEE);
  const uint8_t destination[6] = {0x02, 0x47, 0x4E, 0x44, 0x00, 0x01};
  const uint8_t source[6] = {0x02,
                             0x00,
                             uint8_t(sequence >> 24),
                             uint8_t(sequence >> 16),
                             uint8_t(sequence >> 8),
                             uint8_t(sequence)};
  std::copy(std::begin(destination), std::end(destination), frame.begin());
  std::copy(std::begin(source), std::end(source), frame.begin() + 6);
  frame[12] = SequencedEtherType >> 8;
  frame[13] = SequencedEtherType & 0xFF;
  return frame;
}

uint32_t SequenceOf(PETHERNET_HDR header) {
  const uint8_t* s = header->SrcAddr;
  return uint32_t(s[2]) << 24 | uint32_t(s[3]) << 16 | uint32_t(s[4]) << 8 | s[5];
}

TBytes SequencedRecords(uint32_t first, uint32_t count) {
  TRecordBuilder records;
  for (uint32_t i = 0; i < count; ++i) {
    records.AddFrame(SequencedFrame(first + i));
  }
  return records.Bytes();
}

TTrafficFeeder::TTrafficFeeder(TFakeDriver& driver, uint32_t framesPerReceive, int failEvery)
    : FDriver(driver),
      FFramesPerReceive(framesPerReceive),
      FFailEvery(failEvery),
      FThread([this] { Run(); }) {}

TTrafficFeeder::~TTrafficFeeder() {
  FStop.store(true);
  FThread.join();
}

void TTrafficFeeder::Run() {
  const auto deadline = std::chrono::steady_clock::now() + MaxRunTime;
  for (int receive = 1; !FStop.load(); ++receive) {
    // A short backlog: frames keep coming, yet a closed capture does not
    // leave a mountain of them for the next one.
    while (FDriver.Backlog() >= MaxBacklog && !FStop.load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (receive > MaxReceives || std::chrono::steady_clock::now() > deadline) {
      FRanOut.store(true);
      return;
    }
    if (FFailEvery > 0 && receive % FFailEvery == 0) {
      FDriver.PushFailure();
      continue;
    }
    const uint32_t first = FNextSequence.load();
    FDriver.PushRecords(SequencedRecords(first, FFramesPerReceive));
    FNextSequence.store(first + FFramesPerReceive);
  }
}

}  // namespace gander
