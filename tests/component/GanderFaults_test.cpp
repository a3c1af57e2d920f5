// The component under injected faults, against the scripted driver: each
// failing step of opening, receives that fail now and then, received-byte
// counts beyond the buffer, and handlers that raise. Each case ends with
// nothing left behind: no adapter, descriptor or block still held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "component/Gander.h"
#include "platform/MainThread.h"
#include "tests/component/SequencedTraffic.h"
#include "tests/support/FakeDriver.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/Serving.h"

namespace gander {

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::vector<uint32_t> Ascending(uint32_t count, uint32_t first = 0) {
  std::vector<uint32_t> sequences(count);
  std::iota(sequences.begin(), sequences.end(), first);
  return sequences;
}

std::string ModeName(bool threadSafe) {
  return threadSafe ? "ThreadSafe" : "Direct";
}

class TGanderFaultTest : public ::testing::Test {
 protected:
  TGanderFaultTest() { FDriver.AdapterNames = u"eth0\0\0"s; }

  void TearDown() override {
    FGander.reset();
    const TFakeCalls calls = FDriver.Calls();
    EXPECT_EQ(calls.LiveAdapters, 0);
    EXPECT_EQ(calls.LivePackets, 0);
    EXPECT_EQ(calls.ForeignHandles, 0);
    if (FMemory) {
      EXPECT_EQ(FMemory->Live(), 0);
      EXPECT_EQ(FMemory->BadReleases(), 0);
    }
  }

  TGander& MakeGander(bool threadSafe) {
    FGander = std::make_unique<TGander>(nullptr);
    FGander->SetThreadSafe(threadSafe);
    FGander->SetAdapterIndex(0);
    return *FGander;
  }

  // Records each frame's sequence number and where its header lay; then
  // runs after(n) for the n-th frame (1 for the first), which may raise.
  void Record(std::function<void(int)> after = nullptr) {
    FGander->SetOnCapture([this, after](TCustomGander*, PETHERNET_HDR header, const char*) {
      int n;
      {
        std::lock_guard lock(FMutex);
        FSequences.push_back(SequenceOf(header));
        FHeaders.push_back(reinterpret_cast<const uint8_t*>(header));
        n = static_cast<int>(FSequences.size());
      }
      FCount.store(n);
      if (after) {
        after(n);
      }
    });
  }

  bool ServeUntilSeen(int frames) {
    return ServeUntil([&] { return FCount.load() >= frames; });
  }

  std::vector<uint32_t> Sequences() {
    std::lock_guard lock(FMutex);
    return FSequences;
  }

  bool Released() {
    const TFakeCalls calls = FDriver.Calls();
    return calls.LiveAdapters == 0 && calls.LivePackets == 0 && (!FMemory || FMemory->Live() == 0);
  }

  TFakeDriver FDriver;
  // Reset by cases that need no failing allocation, so the real allocator
  // runs and LeakSanitizer sees whatever the code under test loses.
  std::optional<TFakeMemory> FMemory{std::in_place};
  std::unique_ptr<TGander> FGander;
  std::mutex FMutex;
  std::vector<uint32_t> FSequences;
  std::vector<const uint8_t*> FHeaders;
  std::atomic<int> FCount{0};
};

// --- Each failing step of opening -------------------------------------------

struct TOpenStep {
  const char* Name;
  std::function<void(TFakeDriver&, bool)> SetFailure;  // driver, fails
  int FailAllocation;                                  // 0: a driver step fails
  const char* Text;
};

void PrintTo(const TOpenStep& c, std::ostream* os) {
  *os << c.Name;
}

class TGanderOpenStepTest : public TGanderFaultTest,
                            public ::testing::WithParamInterface<TOpenStep> {};

TEST_P(TGanderOpenStepTest, LeavesTheComponentIdleWithNothingHeldAndOpenWorksLater) {
  const TOpenStep& step = GetParam();
  if (step.FailAllocation == 0) {
    FMemory.reset();
  }
  TGander& gander = MakeGander(true);
  Record();
  if (FMemory) {
    FMemory->FailAt = step.FailAllocation;
  }
  step.SetFailure(FDriver, true);

  gander.Open();
  EXPECT_FALSE(gander.Active());
  EXPECT_EQ(gander.LastError().rfind(step.Text, 0), 0u) << gander.LastError();
  EXPECT_TRUE(Released());
  EXPECT_EQ(FDriver.Calls().Count("PacketReceivePacket"), 0) << "no capture thread ran";
  EXPECT_NO_THROW(gander.Close());

  // The failed attempt left nothing in the way of the next one.
  step.SetFailure(FDriver, false);
  FDriver.PushRecords(SequencedRecords(0, 2));
  gander.Open();
  ASSERT_TRUE(gander.Active()) << gander.LastError();
  ASSERT_TRUE(ServeUntilSeen(2));
  gander.Close();
  EXPECT_EQ(Sequences(), Ascending(2));
  EXPECT_TRUE(Released());
}

void NoDriverFailure(TFakeDriver&, bool) {}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Steps, TGanderOpenStepTest, ::testing::Values(
    TOpenStep{"RecordAllocation", NoDriverFailure, 1, "Cannot allocate pcap object"},
    TOpenStep{"OpenAdapter", [](TFakeDriver& d, bool f) { d.FailOpen = f; }, 0,
              "Cannot Open Adapter \"eth0\""},
    TOpenStep{"HwFilter", [](TFakeDriver& d, bool f) { d.FailHwFilter = f; }, 0,
              "Cannot set Device Filter to Promiscuous mode"},
    TOpenStep{"NetType", [](TFakeDriver& d, bool f) { d.FailNetType = f; }, 0,
              "Cannot determine network type and speed"},
    TOpenStep{"BufferAllocation", NoDriverFailure, 2, "Cannot allocate Link Header space"},
    TOpenStep{"AllocatePacket", [](TFakeDriver& d, bool f) { d.FailAllocatePacket = f; }, 0,
              "Cannot allocate Global Packet Object"},
    TOpenStep{"SetBuff", [](TFakeDriver& d, bool f) { d.FailSetBuff = f; }, 0,
              "Not enough memory to allocate Driver buffer"},
    TOpenStep{"SetReadTimeout", [](TFakeDriver& d, bool f) { d.FailSetReadTimeout = f; }, 0,
              "Cannot set the read timeout: Cannot allocate memory"}),
    [](const auto& info) { return std::string(info.param.Name); });
// clang-format on

// --- The filter program -----------------------------------------------------

// Without a filter, Open installs no program, so a driver that refuses them
// still captures; a filter is installed once, and clearing it while
// capturing puts one in its place that takes every frame.
TEST_F(TGanderFaultTest, OpenInstallsAProgramOnlyForAFilter) {
  FMemory.reset();
  TGander& gander = MakeGander(true);
  Record();
  FDriver.FailSetBpf = true;
  FDriver.PushRecords(SequencedRecords(0, 2));
  gander.Open();
  ASSERT_TRUE(gander.Active()) << gander.LastError();
  EXPECT_EQ(FDriver.Calls().Count("PacketSetBpf"), 0);
  ASSERT_TRUE(ServeUntilSeen(2));
  gander.Close();

  FDriver.FailSetBpf = false;
  gander.SetFilter("arp");
  gander.Open();
  ASSERT_TRUE(gander.Active()) << gander.LastError();
  EXPECT_EQ(FDriver.Calls().Count("PacketSetBpf"), 1);
  gander.SetFilter("");
  const TFakeCalls calls = FDriver.Calls();
  EXPECT_EQ(calls.Count("PacketSetBpf"), 2);
  ASSERT_EQ(calls.Program.size(), 1u);
  EXPECT_EQ(calls.Program[0].code, BPF_RET | BPF_K);
  EXPECT_NE(calls.Program[0].k, 0u);
  gander.Close();
}

// --- Receives that fail now and then ----------------------------------------

class TGanderFaultModeTest : public TGanderFaultTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool ThreadSafeMode() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, TGanderFaultModeTest, ::testing::Bool(),
                         [](const auto& info) { return ModeName(info.param); });

TEST_P(TGanderFaultModeTest, FailingReceivesLoseNoFrameOfTheOthers) {
  TGander& gander = MakeGander(ThreadSafeMode());
  Record();
  constexpr uint32_t FramesPerReceive = 5;
  uint32_t frames = 0;
  int failures = 0;
  auto pushFrames = [&] {
    FDriver.PushRecords(SequencedRecords(frames, FramesPerReceive));
    frames += FramesPerReceive;
  };
  // Every 7th receive fails, then a long run of failures in a row, then
  // frames again: capture goes on through all of them.
  for (int receive = 1; receive <= 140; ++receive) {
    if (receive % 7 == 0) {
      FDriver.PushFailure();
      ++failures;
    } else {
      pushFrames();
    }
  }
  for (int i = 0; i < 50; ++i) {
    FDriver.PushFailure();
    ++failures;
  }
  pushFrames();
  const int scripted = 140 + 50 + 1;

  gander.Open();
  ASSERT_TRUE(ServeUntilSeen(static_cast<int>(frames)));
  EXPECT_TRUE(gander.Active());
  gander.Close();

  EXPECT_EQ(Sequences(), Ascending(frames)) << "each frame once, in order";
  EXPECT_GE(FDriver.Calls().Count("PacketReceivePacket"), scripted);
  EXPECT_EQ(failures, 20 + 50);
}

// A driver that lost its ring fails every receive at once; retried without
// pause, that spins a core at millions of receives a second. The capture
// thread pauses between failures instead, 10 ms or more on average after the
// first few, so the receives stay below a bound set by how long capture ran:
// a bound only a tight loop breaks, however fast or slow the machine.
TEST_F(TGanderFaultTest, AReadThatKeepsFailingIsRetriedAfterAPause) {
  FDriver.FailReceive = true;
  TGander& gander = MakeGander(true);
  Record();
  const auto start = std::chrono::steady_clock::now();
  gander.Open();
  ASSERT_TRUE(gander.Active()) << gander.LastError();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(gander.Active()) << "read failures do not end capture";
  gander.Close();
  const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  const int receives = FDriver.Calls().Count("PacketReceivePacket");
  EXPECT_GE(receives, 1);
  EXPECT_LE(receives, 20 + ran.count() / 10) << "in " << ran.count() << " ms";
}

// --- Received-byte counts beyond the buffer -------------------------------

struct TOversizedCase {
  const char* Name;
  std::function<TFakeReceive()> Make;
  uint32_t Frames;  // whole frames within the buffer, handed out
};

void PrintTo(const TOversizedCase& c, std::ostream* os) {
  *os << c.Name;
}

// 60-byte frames take 80 bytes a record: the buffer holds exactly this many.
constexpr uint32_t FramesInBuffer = PcapBufferSize / 80;

TRecordBuilder SequencedBuilder(uint32_t count) {
  TRecordBuilder records;
  for (uint32_t i = 0; i < count; ++i) {
    records.AddFrame(SequencedFrame(i));
  }
  return records;
}

TFakeReceive FullBuffer(uint32_t reported) {
  return {true, SequencedBuilder(FramesInBuffer).Bytes(), reported};
}

// clang-format off
const TOversizedCase OversizedCases[] = {
    {"CountAboveAFullBuffer", [] { return FullBuffer(300000); }, FramesInBuffer},
    {"LargestCountOverAFullBuffer", [] { return FullBuffer(0xFFFFFFFF); }, FramesInBuffer},
    {"RecordsBeyondTheBuffer",
     [] {
       // The driver had more than fits; the buffer keeps the first 256000 bytes.
       const TRecordBuilder records = SequencedBuilder(FramesInBuffer + 100);
       return TFakeReceive{true, records.Bytes(), std::nullopt};
     },
     FramesInBuffer},
    {"LastFrameRunsPastTheBuffer",
     [] {
       TRecordBuilder records = SequencedBuilder(FramesInBuffer - 1);
       records.AddHeader(1000, 18);
       records.AddBytes(PcapBufferSize - records.Size(), 0xEE);
       return TFakeReceive{true, records.Bytes(), 0xFFFFFFFF};
     },
     FramesInBuffer - 1},
    {"HeaderCutByTheBufferEnd",
     [] {
       TRecordBuilder records = SequencedBuilder(FramesInBuffer - 1);
       records.AddFrame(SequencedFrame(FramesInBuffer - 1, 44));
       records.AddBytes(PcapBufferSize - records.Size(), 0xEE);
       return TFakeReceive{true, records.Bytes(), 0xFFFFFFFF};
     },
     FramesInBuffer},
    {"FewRecordsAndTheLargestCount",
     [] { return TFakeReceive{true, SequencedBuilder(10).Bytes(), 0xFFFFFFFF}; }, 10},
};
// clang-format on

class TGanderOversizedTest
    : public TGanderFaultTest,
      public ::testing::WithParamInterface<std::tuple<TOversizedCase, bool>> {};

TEST_P(TGanderOversizedTest, HandsOutOnlyFramesWithinTheBufferAndCaptureGoesOn) {
  const auto& [c, threadSafe] = GetParam();
  TGander& gander = MakeGander(threadSafe);
  Record();
  FDriver.PushReceive(c.Make());
  // A frame of the next receive shows that capture went on.
  FDriver.PushRecords(SequencedRecords(c.Frames, 1));

  gander.Open();
  ASSERT_TRUE(ServeUntilSeen(static_cast<int>(c.Frames + 1)));
  EXPECT_TRUE(gander.Active());
  gander.Close();

  EXPECT_EQ(Sequences(), Ascending(c.Frames + 1));
  // Each header lies whole within one of the buffers the driver was given.
  const TFakeCalls calls = FDriver.Calls();
  std::lock_guard lock(FMutex);
  for (const uint8_t* header : FHeaders) {
    ASSERT_TRUE(std::any_of(calls.BoundBuffers.begin(), calls.BoundBuffers.end(),
                            [header](const auto& bound) {
                              const auto& [buffer, length] = bound;
                              return header >= buffer &&
                                     header + sizeof(ETHERNET_HDR) <= buffer + length;
                            }))
        << static_cast<const void*>(header);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, TGanderOversizedTest,
                         ::testing::Combine(::testing::ValuesIn(OversizedCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param).Name + "_"s +
                                  ModeName(std::get<1>(info.param));
                         });

// --- Handlers that raise ------------------------------------------------------

struct TRaise {
  const char* Name;
  std::function<void()> Raise;
};

void PrintTo(const TRaise& c, std::ostream* os) {
  *os << c.Name;
}

const TRaise Raises[] = {
    {"RuntimeError", [] { throw std::runtime_error("handler failed"); }},
    {"ComponentError", [] { throw EGanderError("handler failed"); }},
    {"NotAnException", [] { throw 42; }},
};

class TGanderRaiseTest : public TGanderFaultTest,
                         public ::testing::WithParamInterface<std::tuple<TRaise, bool>> {};

TEST_P(TGanderRaiseTest, EndsCaptureReleasesAllAndTheNextOpenStartsAfresh) {
  const auto& [raise, threadSafe] = GetParam();
  TGander& gander = MakeGander(threadSafe);
  Record([raise](int n) {
    if (n == 3) {
      raise.Raise();
    }
  });
  FDriver.PushRecords(SequencedRecords(0, 6));
  gander.Open();
  ASSERT_TRUE(ServeUntil([&] { return !gander.Active() && Released(); }));
  EXPECT_EQ(Sequences(), Ascending(3));

  // The frames after the raising one went with the old pcap object.
  Record();
  FDriver.PushRecords(SequencedRecords(100, 2));
  gander.Open();
  ASSERT_TRUE(gander.Active()) << gander.LastError();
  ASSERT_TRUE(ServeUntilSeen(5));
  gander.Close();
  EXPECT_EQ(Sequences(), (std::vector<uint32_t>{0, 1, 2, 100, 101}));
  EXPECT_EQ(FDriver.Calls().Count("PacketOpenAdapter"), 2);
}

// With ThreadSafe false the first handler runs on the capture thread while
// Open may still be returning; a handler that destroys the component must
// not leave Open touching freed memory (AddressSanitizer and ThreadSanitizer
// report a heap-use-after-free; the plain build crashes now and then).
TEST_F(TGanderFaultTest, DestroyInsideADirectHandlerDuringOpen) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::atomic<bool> destroyed{false};
    TGander* gander = &MakeGander(false);
    // Frames wait in the driver, so the first one reaches the handler as
    // soon as the thread runs, while Open may not have returned yet.
    FDriver.PushRecords(SequencedRecords(0, 2));
    gander->SetOnCapture([this, &destroyed](TCustomGander*, PETHERNET_HDR, const char*) {
      if (!destroyed.load()) {
        // This lambda goes with the component: keep what is needed after.
        std::atomic<bool>& done = destroyed;
        FGander.reset();
        done.store(true);
      }
    });
    gander->Open();
    ASSERT_TRUE(ServeUntil([&] { return destroyed.load() && Released(); })) << attempt;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TGanderRaiseTest,
                         ::testing::Combine(::testing::ValuesIn(Raises), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param).Name + "_"s +
                                  ModeName(std::get<1>(info.param));
                         });

}  // namespace

}  // namespace gander
