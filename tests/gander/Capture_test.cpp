// gander::TCapture against the scripted driver: both delivery forms, the
// descriptor, the accounting at Stop and Finish, ends and errors. Each
// capture here lives on a thread of its own unless the case is about the
// program's first thread: the library has no UI thread.
#include "gander/Capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/FakeDriver.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/Serving.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using TBytes = std::vector<uint8_t>;

TBytes Frame(uint8_t sequence, size_t length = 60) {
  TBytes frame(length, sequence);
  if (length >= 14) {
    frame[12] = 0x88;
    frame[13] = 0xB5;
  }
  return frame;
}

// One receive of frames whose records carry arrival time seconds.micros
// (the record header's first two words) and a wire length 4 bytes longer
// than captured.
TBytes TimedRecords(const std::vector<TBytes>& frames, uint32_t seconds, uint32_t micros) {
  TBytes records = RecordsOf(frames);
  size_t at = 0;
  for (const TBytes& frame : frames) {
    std::memcpy(records.data() + at, &seconds, 4);
    std::memcpy(records.data() + at + 4, &micros, 4);
    const uint32_t wire = static_cast<uint32_t>(frame.size()) + 4;
    std::memcpy(records.data() + at + 12, &wire, 4);
    at += (18 + frame.size() + 3) / 4 * 4;
  }
  return records;
}

struct TSeenFrame {
  TBytes Bytes;
  uint32_t OriginalLength;
  gander::TClock::time_point Time;
  std::thread::id Thread;
};

class TCaptureTest : public ::testing::Test {
 protected:
  TCaptureTest() { FDriver.AdapterNames = u"eth0\0lo\0\0"s; }

  void TearDown() override {
    const TFakeCalls calls = FDriver.Calls();
    EXPECT_EQ(calls.LiveAdapters, 0);
    EXPECT_EQ(calls.LivePackets, 0);
    EXPECT_EQ(calls.ForeignHandles, 0);
  }

  gander::TCapture::TFrameHandler Recorder() {
    return [this](const gander::TFrame& frame) {
      std::lock_guard lock(FMutex);
      FSeen.push_back(
          {TBytes(reinterpret_cast<const uint8_t*>(frame.Bytes.data()),
                  reinterpret_cast<const uint8_t*>(frame.Bytes.data()) + frame.Bytes.size()),
           frame.OriginalLength, frame.Time, std::this_thread::get_id()});
    };
  }

  size_t SeenCount() {
    std::lock_guard lock(FMutex);
    return FSeen.size();
  }

  // Dispatches until count frames were seen (bounded).
  bool DispatchUntil(gander::TCapture& capture, size_t count) {
    const auto handler = Recorder();
    return RepeatUntil([&] { return SeenCount() >= count; },
                       [&] {
                         if (capture.Wait(100ms)) {
                           capture.Dispatch(handler);
                         }
                       });
  }

  TFakeDriver FDriver;
  std::mutex FMutex;
  std::vector<TSeenFrame> FSeen;
};

bool Readable(int descriptor) {
  pollfd watched{descriptor, POLLIN, 0};
  return poll(&watched, 1, 0) == 1;
}

TEST_F(TCaptureTest, QueuedFramesWaitForDispatchAndTheDescriptorSaysSo) {
  std::thread([&] {
    gander::TCapture capture("eth0");
    ASSERT_GE(capture.Descriptor(), 0);
    EXPECT_FALSE(Readable(capture.Descriptor()));
    EXPECT_FALSE(capture.Wait(20ms));

    FDriver.PushRecords(TimedRecords({Frame(1), Frame(2, 100), Frame(3)}, 1'700'000'000, 250));
    ASSERT_TRUE(capture.Wait(std::chrono::steady_clock::now() + 60s));
    EXPECT_TRUE(Readable(capture.Descriptor()));
    EXPECT_EQ(SeenCount(), 0u);  // nothing delivered before Dispatch

    // A budget of two leaves the third waiting, and the descriptor readable.
    EXPECT_EQ(capture.Dispatch(Recorder(), 2), 2u);
    EXPECT_TRUE(Readable(capture.Descriptor()));
    EXPECT_EQ(capture.Dispatch(Recorder()), 1u);
    EXPECT_FALSE(Readable(capture.Descriptor()));
    EXPECT_EQ(capture.Dispatch(Recorder()), 0u);
  }).join();

  ASSERT_EQ(FSeen.size(), 3u);
  const auto time = gander::TClock::time_point(1'700'000'000s + 250us);
  for (size_t i = 0; i < FSeen.size(); ++i) {
    SCOPED_TRACE(i);
    const TBytes expected = Frame(static_cast<uint8_t>(i + 1), i == 1 ? 100 : 60);
    EXPECT_EQ(FSeen[i].Bytes, expected);
    EXPECT_EQ(FSeen[i].OriginalLength, expected.size() + 4);
    EXPECT_EQ(FSeen[i].Time, time);
  }
}

TEST_F(TCaptureTest, TheCallbackFormDeliversOnTheCaptureThread) {
  gander::TCapture capture("eth0", Recorder());
  EXPECT_EQ(capture.Descriptor(), -1);
  FDriver.PushRecords(RecordsOf({Frame(1), Frame(2)}));
  ASSERT_TRUE(WaitUntil([&] { return SeenCount() == 2; }));
  capture.Stop();
  EXPECT_NE(FSeen[0].Thread, std::this_thread::get_id());
  EXPECT_EQ(FSeen[1].Bytes, Frame(2));
  EXPECT_THROW(capture.Dispatch(Recorder()), gander::TError);
}

// Frames that arrive while Dispatch runs wait for the next call: a handler
// slower than the traffic must not keep one call going for ever.
TEST_F(TCaptureTest, DispatchTakesWhatWaitedWhenItBeganThoughFramesKeepArriving) {
  std::thread([&] {
    gander::TCapture capture("eth0");
    FDriver.PushRecords(RecordsOf({Frame(1), Frame(2), Frame(3)}));
    ASSERT_TRUE(capture.Wait(60s));
    size_t handled = 0;
    const auto slowHandler = [&](const gander::TFrame&) {
      if (++handled > 300) {
        throw std::runtime_error("Dispatch kept on while frames kept arriving");
      }
      // A new receive's worth for every frame taken, given time to arrive.
      FDriver.PushRecords(RecordsOf({Frame(4), Frame(5), Frame(6)}));
      std::this_thread::sleep_for(2ms);
    };
    size_t delivered = 0;
    EXPECT_NO_THROW(delivered = capture.Dispatch(slowHandler));
    EXPECT_EQ(delivered, 3u);
    EXPECT_TRUE(capture.Wait(60s)) << "the frames that arrived meanwhile wait";
    EXPECT_GT(capture.Dispatch([](const gander::TFrame&) {}), 0u);
  }).join();
}

// Once stopped or finished: Delivered + Discarded == Received - Dropped.
TEST_F(TCaptureTest, StopDiscardsWhatWaitsAndCountsIt) {
  FDriver.Stats = {6, 1};  // one more than pushed is still in the driver
  std::thread([&] {
    gander::TCapture capture("eth0");
    FDriver.PushRecords(RecordsOf({Frame(1), Frame(2), Frame(3), Frame(4)}));
    ASSERT_TRUE(capture.Wait(60s));
    EXPECT_EQ(capture.Dispatch(Recorder(), 1), 1u);
    capture.Stop();
    EXPECT_FALSE(capture.Capturing());
    const gander::TStatistics counts = capture.Statistics();
    EXPECT_EQ(counts.Received, 6u);
    EXPECT_EQ(counts.Dropped, 1u);
    EXPECT_EQ(counts.Delivered, 1u);
    EXPECT_EQ(counts.Discarded, 4u);  // three waiting, one in the driver
    capture.Stop();                   // again: nothing
  }).join();
}

TEST_F(TCaptureTest, FinishDeliversEverythingThenEnds) {
  FDriver.Stats = {3, 0};
  std::atomic<int> ends{0};
  gander::TCaptureOptions options;
  options.OnEnd = [&] { ends.fetch_add(1); };
  std::thread([&] {
    gander::TCapture capture("eth0", options);
    FDriver.PushRecords(RecordsOf({Frame(1), Frame(2), Frame(3)}));
    capture.Finish();
    // The driver's intake is shut: the last program rejects every frame.
    const TFakeCalls calls = FDriver.Calls();
    ASSERT_EQ(calls.Program.size(), 1u);
    EXPECT_EQ(calls.Program[0].k, 0u);
    ASSERT_TRUE(DispatchUntil(capture, 3));
    ASSERT_TRUE(RepeatUntil([&] { return capture.Ended(); },
                            [&] {
                              if (capture.Wait(100ms)) {
                                capture.Dispatch(Recorder());
                              }
                            }));
    EXPECT_EQ(capture.EndReason(), "Capture finished");
    EXPECT_EQ(capture.EndCode(), 0);
    EXPECT_TRUE(Readable(capture.Descriptor()));  // readable once ended
    capture.Stop();
    const gander::TStatistics counts = capture.Statistics();
    EXPECT_EQ(counts.Delivered, 3u);
    EXPECT_EQ(counts.Discarded, 0u);
  }).join();
  EXPECT_EQ(ends.load(), 1);
}

TEST_F(TCaptureTest, TheAdapterGoingAwayEndsCaptureWithItsReason) {
  std::atomic<bool> ended{false};
  gander::TCaptureOptions options;
  options.OnEnd = [&] { ended.store(true); };
  gander::TCapture capture("eth0", Recorder(), options);
  FDriver.PushRecords(RecordsOf({Frame(1)}));
  FDriver.PushFailure(ENODEV);
  ASSERT_TRUE(WaitUntil([&] { return ended.load(); }));
  EXPECT_TRUE(capture.Ended());
  EXPECT_FALSE(capture.Capturing());
  EXPECT_EQ(capture.EndReason(), "Adapter \"eth0\" went away");
  EXPECT_EQ(capture.EndCode(), ENODEV);
  EXPECT_EQ(SeenCount(), 1u);
}

TEST_F(TCaptureTest, AHandlerThatRaisesEndsCaptureAndDispatchRethrows) {
  std::thread([&] {
    gander::TCapture capture("eth0");
    FDriver.PushRecords(RecordsOf({Frame(1), Frame(2)}));
    ASSERT_TRUE(capture.Wait(60s));
    EXPECT_THROW(capture.Dispatch([](const gander::TFrame&) { throw std::runtime_error("no"); }),
                 std::runtime_error);
    ASSERT_TRUE(WaitUntil([&] { return capture.Ended(); }));
    EXPECT_EQ(capture.EndReason(), "A frame handler raised: no");
    capture.Stop();
    EXPECT_EQ(capture.Statistics().Delivered, 1u);
    EXPECT_EQ(capture.Statistics().Discarded, 1u);
  }).join();
}

TEST_F(TCaptureTest, StopInsideTheCallbackEndsCaptureOnceItReturns) {
  std::atomic<int> calls{0};
  gander::TCapture* self = nullptr;
  gander::TCapture capture("eth0", [&](const gander::TFrame&) {
    calls.fetch_add(1);
    self->Stop();
  });
  self = &capture;
  FDriver.PushRecords(RecordsOf({Frame(1), Frame(2), Frame(3)}));
  ASSERT_TRUE(WaitUntil([&] { return calls.load() > 0 && !capture.Capturing(); }));
  capture.Stop();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(capture.Ended());  // stopped, not ended by itself
}

TEST_F(TCaptureTest, AMovedCaptureKeepsCapturing) {
  std::thread([&] {
    gander::TCapture first("eth0");
    gander::TCapture second = std::move(first);
    EXPECT_FALSE(first.Capturing());
    EXPECT_NO_THROW(first.Stop());
    FDriver.PushRecords(RecordsOf({Frame(1)}));
    ASSERT_TRUE(DispatchUntil(second, 1));
    first = std::move(second);
    EXPECT_TRUE(first.Capturing());
  }).join();
}

struct TOpenFailureCase {
  const char* Name;
  std::function<void(TFakeDriver&)> Arrange;
  std::string Filter;
  std::error_code Code;
  const char* Message;
};

TEST_F(TCaptureTest, OpenFailuresThrowWithTheirCodeAndLeaveNothingOpen) {
  const TOpenFailureCase cases[] = {
      {"refused", [](TFakeDriver& d) { d.FailOpen = true, d.OpenErrno = EPERM; }, "",
       std::make_error_code(std::errc::operation_not_permitted), "Operation not permitted"},
      // The capture helper's bound on a user's captures: the message names it
      // and the file root sets it in.
      {"at the bound", [](TFakeDriver& d) { d.FailOpen = true, d.OpenErrno = EDQUOT; }, "",
       std::error_code(EDQUOT, std::generic_category()),
       "captures-per-user in " GANDER_HELPER_SETTINGS},
      {"bad filter", [](TFakeDriver&) {}, "tcp prot 80", gander::Errc::BadFilter,
       "Bad filter \"tcp prot 80\""},
      {"refused filter", [](TFakeDriver& d) { d.FailSetBpf = true; }, "arp",
       std::make_error_code(std::errc::invalid_argument), "Cannot install filter \"arp\""},
  };
  for (const TOpenFailureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FDriver.FailOpen = false;
    FDriver.FailSetBpf = false;
    c.Arrange(FDriver);
    gander::TCaptureOptions options;
    options.Filter = c.Filter;
    try {
      gander::TCapture capture("eth0", options);
      ADD_FAILURE() << "opened";
    } catch (const gander::TError& error) {
      EXPECT_EQ(error.code(), c.Code);
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.Message));
    }
    EXPECT_EQ(FDriver.Calls().LiveAdapters, 0);
  }
}

TEST_F(TCaptureTest, SetFilterKeepsTheRunningOneWhenTheNewDoesNotCompile) {
  gander::TCapture capture("eth0", Recorder());
  capture.SetFilter("arp");
  const std::vector<bpf_insn> arp = FDriver.Calls().Program;
  try {
    capture.SetFilter("arp or");
    ADD_FAILURE() << "compiled";
  } catch (const gander::TError& error) {
    EXPECT_EQ(error.code(), gander::Errc::BadFilter);
  }
  EXPECT_EQ(FDriver.Calls().Program.size(), arp.size());
}

TEST_F(TCaptureTest, SendHandsTheFrameToTheDriverOrSaysWhyNot) {
  gander::TCapture capture("eth0", Recorder());
  const TBytes frame = Frame(9);
  capture.Send(std::as_bytes(std::span(frame)));
  const TFakeCalls calls = FDriver.Calls();
  ASSERT_EQ(calls.Sent.size(), 1u);
  EXPECT_EQ(calls.Sent[0], frame);

  FDriver.SendErrno = EPERM;
  try {
    capture.Send(std::as_bytes(std::span(frame)));
    ADD_FAILURE() << "sent";
  } catch (const gander::TError& error) {
    EXPECT_EQ(error.code(), std::errc::operation_not_permitted);
    EXPECT_THAT(error.what(), ::testing::HasSubstr("does not include sending"));
  }
  capture.Stop();
  EXPECT_THROW(capture.Send(std::as_bytes(std::span(frame))), gander::TError);
}

TEST_F(TCaptureTest, AdaptersListsWhatTheDriverOffers) {
  const std::vector<gander::TAdapter> adapters = gander::Adapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].Name, "eth0");
  EXPECT_EQ(adapters[1].Name, "lo");
  // This process's own loopback interface answers the kernel's questions.
  EXPECT_TRUE(adapters[1].Loopback);
  EXPECT_TRUE(adapters[1].Ethernet);
  EXPECT_GT(adapters[1].Index, 0u);
}

}  // namespace
