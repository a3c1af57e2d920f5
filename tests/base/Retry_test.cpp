#include "base/Retry.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/FileDescriptor.h"

namespace gander {

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- A call cut short by signals ------------------------------------------

struct TRetryCase {
  const char* Name;
  int Interruptions;  // times the call fails with EINTR first
  long Result;        // what it returns then
  int Error;          // and the errno it sets with a negative result
  int CallsMade;
};

class RetryOnEintrTest : public testing::TestWithParam<TRetryCase> {};

TEST_P(RetryOnEintrTest, RetriesOnlyWhatASignalCutShort) {
  const TRetryCase& c = GetParam();
  int calls = 0;
  errno = 0;
  const long result = RetryOnEintr([&]() -> long {
    if (calls++ < c.Interruptions) {
      errno = EINTR;
      return -1;
    }
    if (c.Result < 0) {
      errno = c.Error;
    }
    return c.Result;
  });
  EXPECT_EQ(result, c.Result);
  EXPECT_EQ(calls, c.CallsMade);
  if (c.Result < 0) {
    EXPECT_EQ(errno, c.Error);
  }
}

const TRetryCase RetryCases[] = {
    {"SucceedsAtOnce", 0, 5, 0, 1},         {"SucceedsAfterThreeSignals", 3, 7, 0, 4},
    {"ZeroIsAResult", 2, 0, 0, 3},  // a read at the end of a file
    {"OtherErrorAtOnce", 0, -1, EBADF, 1},  {"OtherErrorAfterSignals", 2, -1, EAGAIN, 3},
    {"OtherNegativeResult", 0, -2, EIO, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, RetryOnEintrTest, testing::ValuesIn(RetryCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Milliseconds left ----------------------------------------------------

struct TRemainingCase {
  const char* Name;
  TClock::duration Left;  // deadline minus now
  int Ms;
};

class RemainingMsTest : public testing::TestWithParam<TRemainingCase> {};

TEST_P(RemainingMsTest, RoundsUpAndClamps) {
  // Far enough from the clock's epoch that an hour back is still in range.
  const TClock::time_point now = TClock::time_point{} + 24h;
  EXPECT_EQ(RemainingMs(now + GetParam().Left, now), GetParam().Ms);
}

const TRemainingCase RemainingCases[] = {
    {"HourPast", -1h, 0},
    {"NanosecondPast", -1ns, 0},
    {"Now", 0ns, 0},
    {"Nanosecond", 1ns, 1},
    {"Millisecond", 1ms, 1},
    {"MillisecondAndNanosecond", 1ms + 1ns, 2},
    {"Hour", 1h, 3'600'000},
    {"IntMaxMs", std::chrono::milliseconds(INT_MAX), INT_MAX},
    {"IntMaxMsAndNanosecond", std::chrono::milliseconds(INT_MAX) + 1ns, INT_MAX},
    {"ThousandHours", 1000h, INT_MAX},
};

INSTANTIATE_TEST_SUITE_P(Cases, RemainingMsTest, testing::ValuesIn(RemainingCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(RemainingMsClockTest, CountsFromTheClocksNow) {
  EXPECT_EQ(RemainingMs(TClock::now() - 1s), 0);
  EXPECT_EQ(RemainingMs(TClock::now() + 1000h), INT_MAX);
  EXPECT_EQ(RemainingMs(TClock::time_point::max()), INT_MAX);
}

// ---- Polling until a deadline ---------------------------------------------

struct TPipe {
  TPipe() {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    Read = TFileDescriptor(ends[0]);
    Write = TFileDescriptor(ends[1]);
  }
  void Fill() { ASSERT_EQ(write(Write.Get(), "x", 1), 1); }
  TFileDescriptor Read;
  TFileDescriptor Write;
};

struct TPollCase {
  const char* Name;
  bool Readable;
  TClock::duration Left;
  int Ready;
};

class PollUntilTest : public testing::TestWithParam<TPollCase> {};

TEST_P(PollUntilTest, LooksAtLeastOnce) {
  TPipe pipe;
  if (GetParam().Readable) {
    pipe.Fill();
  }
  pollfd watched{pipe.Read.Get(), POLLIN, 0};
  EXPECT_EQ(PollUntil({&watched, 1}, TClock::now() + GetParam().Left), GetParam().Ready);
}

const TPollCase PollCases[] = {
    {"ReadyPastDeadline", true, -1s, 1},
    {"ReadyFarDeadline", true, 1000h, 1},
    {"NothingPastDeadline", false, -1s, 0},
    {"NothingUntilDeadline", false, 10ms, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, PollUntilTest, testing::ValuesIn(PollCases),
                         [](const auto& info) { return std::string(info.param.Name); });

std::atomic<int> SignalsTaken{0};

void TakeSignal(int) {
  SignalsTaken.fetch_add(1);
}

// Whether the thread is blocked in poll() now, by the system call /proc
// shows it in; nullopt where /proc does not tell.
std::optional<bool> InPoll(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  std::string first;
  if (!(file >> first)) {
    return std::nullopt;
  }
  return first == std::to_string(SYS_poll) || first == std::to_string(SYS_ppoll);
}

TEST(PollUntilSignalTest, WaitsOnThroughASignal) {
  const pid_t self = gettid();
  if (!InPoll(self)) {
    GTEST_SKIP() << "/proc/self/task/*/syscall cannot be read here";
  }
  struct sigaction taken {};
  struct sigaction before {};
  taken.sa_handler = TakeSignal;
  sigemptyset(&taken.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &taken, &before), 0);
  SignalsTaken = 0;

  TPipe pipe;
  const pthread_t poller = pthread_self();
  std::atomic<bool> returned{false};
  // Waits until the poller blocks in poll() and interrupts it once; once it
  // blocks again, makes the pipe readable. Should it return instead, or
  // never block, the waits end there (bounded), so a fault fails the test
  // rather than hanging it.
  std::thread signaller([&] {
    const auto untilPolling = [&] {
      for (int i = 0; i < 60'000 && !returned.load() && InPoll(self) != true; ++i) {
        std::this_thread::sleep_for(1ms);
      }
    };
    untilPolling();
    pthread_kill(poller, SIGUSR1);
    for (int i = 0; i < 60'000 && SignalsTaken.load() == 0; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    untilPolling();
    pipe.Fill();
  });
  pollfd watched{pipe.Read.Get(), POLLIN, 0};
  const int ready = PollUntil({&watched, 1}, TClock::now() + 1000h);
  returned = true;
  signaller.join();
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(SignalsTaken.load(), 1);
}

}  // namespace

}  // namespace gander
