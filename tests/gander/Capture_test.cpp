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

#include "component/Gander.h"
#include "tests/support/FakeDriver.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/Serving.h"

namespace gander {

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

struct TFailureCase {
  const char* Name;
  std::function<void(TFakeDriver&)> Arrange;
  std::error_code Code;
  std::string Message;  // what(), exactly: each reason said once
};

void ExpectFailure(const TFailureCase& c, const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "did not fail";
  } catch (const gander::TError& error) {
    EXPECT_EQ(error.code(), c.Code) << error.code().message();
    EXPECT_EQ(error.what(), c.Message);
  }
}

// The hint ganderdump and the window give after a refusal for want of
// permission, naming the group the helper was installed with.
std::string WithPermissionHint(const std::string& message) {
  return message + ". " + CapturePermissionHint();
}

TEST_F(TCaptureTest, OpenFailuresThrowTheirKindsCodeAndLeaveNothingOpen) {
  const std::error_code noPermission = std::make_error_code(std::errc::operation_not_permitted);
  const std::string refused = "Cannot Open Adapter \"eth0\"";
  const auto openFails = [](int error) {
    return [error](TFakeDriver& d) { d.FailOpen = true, d.OpenErrno = error; };
  };
  const TFailureCase cases[] = {
      {"no right to capture", openFails(EPERM), noPermission,
       WithPermissionHint(refused + ": Operation not permitted")},
      {"not in the helper's group", openFails(EACCES), noPermission,
       WithPermissionHint(refused + ": Permission denied")},
      {"no such adapter", openFails(ENODEV), gander::Errc::NoSuchAdapter,
       refused + ": No such device"},
      {"another medium", openFails(EMEDIUMTYPE), gander::Errc::NotEthernet,
       refused +
           ": Wrong medium type (the adapter's frames are not Ethernet frames: Gander captures "
           "Ethernet adapters, one at a time)"},
      // The capture helper's bound on a user's captures: the message names it
      // and the file root sets it in.
      {"at the bound", openFails(EDQUOT), std::error_code(EDQUOT, std::generic_category()),
       refused + ": Disk quota exceeded. " + CaptureLimitHint()},
      {"another system error", openFails(ENOBUFS), std::make_error_code(std::errc::no_buffer_space),
       refused + ": No buffer space available"},
      {"the driver refuses and says no reason", [](TFakeDriver& d) { d.FailHwFilter = true; },
       gander::Errc::DriverRefused, "Cannot set Device Filter to Promiscuous mode"},
      {"the driver cannot set the read timeout",
       [](TFakeDriver& d) { d.FailSetReadTimeout = true; },
       std::make_error_code(std::errc::not_enough_memory),
       "Cannot set the read timeout: Cannot allocate memory"},
  };
  for (const TFailureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FDriver.FailOpen = false;
    FDriver.FailHwFilter = false;
    FDriver.FailSetReadTimeout = false;
    c.Arrange(FDriver);
    ExpectFailure(c, [] { gander::TCapture capture("eth0"); });
    EXPECT_EQ(FDriver.Calls().LiveAdapters, 0);
  }
}

TEST_F(TCaptureTest, ANameNoAdapterCanHaveIsNoSuchAdapter) {
  const std::string tooLong(4096, 'e');
  ExpectFailure({"too long", nullptr, gander::Errc::NoSuchAdapter,
                 "Cannot Open Adapter \"" + tooLong + "\": No such device"},
                [&] { gander::TCapture capture(tooLong); });
  EXPECT_EQ(FDriver.Calls().Count("PacketOpenAdapter"), 0);
}

// Linux's tools take "any" for every adapter at once; the driver knows no
// such adapter, and the error says what Gander captures instead.
TEST_F(TCaptureTest, AnyIsRefusedWithWhatGanderCaptures) {
  FDriver.FailOpen = true;
  FDriver.OpenErrno = ENODEV;
  ExpectFailure({"any", nullptr, gander::Errc::NotEthernet,
                 "Cannot Open Adapter \"any\": Gander captures Ethernet adapters, one at a time, "
                 "and \"any\" is not one but all at once: capture each adapter on its own"},
                [] { gander::TCapture capture("any"); });
  EXPECT_EQ(FDriver.Calls().LiveAdapters, 0);
}

TEST_F(TCaptureTest, FilterFailuresThrowTheirKindsCodeAtOpenAndWhileCapturing) {
  struct TFilterCase {
    std::string Filter;
    TFailureCase Failure;
  };
  const TFilterCase cases[] = {
      {"tcp prot 80",
       {"does not compile", [](TFakeDriver&) {}, gander::Errc::BadFilter,
        "Bad filter \"tcp prot 80\": can't parse filter expression: syntax error"}},
      {"arp",
       {"the driver refuses it", [](TFakeDriver& d) { d.FailSetBpf = true; },
        std::make_error_code(std::errc::invalid_argument),
        "Cannot install filter \"arp\": Invalid argument"}},
  };
  for (const auto& [filter, c] : cases) {
    SCOPED_TRACE(c.Name);
    FDriver.FailSetBpf = false;
    c.Arrange(FDriver);
    ExpectFailure(c, [&] { gander::TCapture capture("eth0", {.Filter = filter}); });
    EXPECT_EQ(FDriver.Calls().LiveAdapters, 0);
  }
  // While capturing the running filter stays.
  FDriver.FailSetBpf = false;
  gander::TCapture capture("eth0", Recorder());
  capture.SetFilter("ip");
  const std::vector<bpf_insn> ip = FDriver.Calls().Program;
  for (const auto& [filter, c] : cases) {
    SCOPED_TRACE(c.Name);
    c.Arrange(FDriver);
    ExpectFailure(c, [&] { capture.SetFilter(filter); });
    EXPECT_EQ(FDriver.Calls().Program.size(), ip.size());
  }
  capture.Stop();
  ExpectFailure(
      {"stopped", nullptr, gander::Errc::CaptureEnded, "Cannot set the filter: capture has ended"},
      [&] { capture.SetFilter("arp"); });
}

TEST_F(TCaptureTest, SendHandsTheFrameToTheDriverOrSaysWhyNot) {
  gander::TCapture capture("eth0", Recorder());
  const TBytes frame = Frame(9);
  const auto send = [&] { capture.Send(std::as_bytes(std::span(frame))); };
  send();
  const TFakeCalls calls = FDriver.Calls();
  ASSERT_EQ(calls.Sent.size(), 1u);
  EXPECT_EQ(calls.Sent[0], frame);

  const auto sendFails = [](int error) { return [error](TFakeDriver& d) { d.SendErrno = error; }; };
  const TFailureCase cases[] = {
      {"a right to capture only", sendFails(EPERM),
       std::make_error_code(std::errc::operation_not_permitted),
       "Cannot send the frame: capture rights do not include sending (sending needs CAP_NET_RAW "
       "or root)"},
      {"longer than the MTU", sendFails(EMSGSIZE), std::make_error_code(std::errc::message_size),
       "Cannot send the frame: Message too long"},
      {"the link is down", sendFails(ENETDOWN), std::make_error_code(std::errc::network_down),
       "Cannot send the frame: Network is down"},
  };
  for (const TFailureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Arrange(FDriver);
    ExpectFailure(c, send);
  }
  capture.Stop();
  ExpectFailure({"stopped", nullptr, gander::Errc::CaptureEnded, "Cannot send: capture has ended"},
                send);
}

// Each member that must run on the owner's thread, called as a program
// would call it.
struct TOwnerCall {
  const char* Member;
  std::function<void(gander::TCapture&)> Call;
};

const TOwnerCall OwnerCalls[] = {
    {"Wait", [](gander::TCapture& c) { c.Wait(1ms); }},
    {"Dispatch", [](gander::TCapture& c) { c.Dispatch([](const gander::TFrame&) {}); }},
    {"SetFilter", [](gander::TCapture& c) { c.SetFilter("arp"); }},
    {"Send",
     [](gander::TCapture& c) {
       const TBytes frame = Frame(1);
       c.Send(std::as_bytes(std::span(frame)));
     }},
    {"Finish", [](gander::TCapture& c) { c.Finish(); }},
    {"Stop", [](gander::TCapture& c) { c.Stop(); }},
    {"Statistics", [](gander::TCapture& c) { c.Statistics(); }},
};

TEST_F(TCaptureTest, EveryMemberOfTheOwnersThreadRefusesAnotherThread) {
  gander::TCapture capture("eth0");
  for (const TOwnerCall& call : OwnerCalls) {
    SCOPED_TRACE(call.Member);
    std::thread([&] {
      try {
        call.Call(capture);
        ADD_FAILURE() << "ran on another thread";
      } catch (const gander::TError& error) {
        EXPECT_EQ(error.code(), gander::Errc::WrongThread);
        EXPECT_THAT(error.what(), ::testing::StartsWith(std::string(call.Member) + " called on"));
      }
      // The state may be read from anywhere.
      EXPECT_TRUE(capture.Capturing());
      EXPECT_FALSE(capture.Ended());
      EXPECT_EQ(capture.EndReason(), "");
      EXPECT_EQ(capture.EndCode(), 0);
      EXPECT_GE(capture.Descriptor(), 0);
    }).join();
    EXPECT_TRUE(capture.Capturing()) << "a refused call changed nothing";
  }
  FDriver.PushRecords(RecordsOf({Frame(1)}));
  EXPECT_TRUE(DispatchUntil(capture, 1));
}

TEST_F(TCaptureTest, ACaptureMayBeDestroyedOnAnotherThread) {
  auto capture = std::make_unique<gander::TCapture>("eth0", Recorder());
  FDriver.PushRecords(RecordsOf({Frame(1)}));
  ASSERT_TRUE(WaitUntil([&] { return SeenCount() == 1; }));
  std::thread([&] { capture.reset(); }).join();
  EXPECT_EQ(FDriver.Calls().LiveAdapters, 0);
}

TEST_F(TCaptureTest, TheQueuedFormsMembersRefuseTheCallbackFormAlike) {
  gander::TCapture capture("eth0", Recorder());
  for (const TOwnerCall& call : OwnerCalls) {
    if (call.Member != "Wait"s && call.Member != "Dispatch"s) {
      continue;
    }
    SCOPED_TRACE(call.Member);
    try {
      call.Call(capture);
      ADD_FAILURE() << "ran in the callback form";
    } catch (const gander::TError& error) {
      EXPECT_EQ(error.code(), std::errc::invalid_argument);
      EXPECT_EQ(error.what(), std::string(call.Member) +
                                  " is for the queued form; the callback form hands frames to "
                                  "its handler");
    }
  }
}

TEST_F(TCaptureTest, DispatchInsideItsOwnHandlerIsRefused) {
  std::thread([&] {
    gander::TCapture capture("eth0");
    FDriver.PushRecords(RecordsOf({Frame(1)}));
    ASSERT_TRUE(capture.Wait(60s));
    std::error_code inner;
    capture.Dispatch([&](const gander::TFrame&) {
      try {
        capture.Dispatch([](const gander::TFrame&) {});
      } catch (const gander::TError& error) {
        inner = error.code();
      }
    });
    EXPECT_EQ(inner, gander::Errc::WrongThread);
    EXPECT_TRUE(capture.Capturing());
  }).join();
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

}  // namespace gander
