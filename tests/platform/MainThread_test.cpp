#include "platform/MainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Serving.h"

namespace gander {

namespace {

using namespace std::chrono_literals;

TEST(MainThreadTest, MainThreadIsTheOneThatRanStaticInitialisation) {
  EXPECT_TRUE(IsMainThread());
  bool onOther = true;
  std::thread([&] { onOther = IsMainThread(); }).join();
  EXPECT_FALSE(onOther);
}

TEST(MainThreadTest, CheckSynchronizeOffTheUiThreadThrows) {
  std::string error;
  std::thread([&] {
    try {
      CheckSynchronize();
    } catch (const std::logic_error& e) {
      error = e.what();
    }
  }).join();
  EXPECT_NE(error.find("UI thread"), std::string::npos) << error;
}

TEST(MainThreadTest, CheckSynchronizeWithNothingQueuedReturnsFalse) {
  EXPECT_FALSE(CheckSynchronize());
  EXPECT_FALSE(CheckSynchronize(5));
}

TEST(MainThreadTest, SendRunsOnUiThreadAndWaits) {
  const auto uiThread = std::this_thread::get_id();
  std::thread::id ranOn;
  bool returned = false;
  std::atomic<bool> senderDone{false};
  std::thread sender([&] {
    SendToMainThread([&] { ranOn = std::this_thread::get_id(); });
    // The method has run by the time Send returns.
    returned = ranOn == uiThread;
    senderDone.store(true);
  });
  EXPECT_TRUE(ServeUntil([&] { return senderDone.load(); }));
  sender.join();
  EXPECT_EQ(ranOn, uiThread);
  EXPECT_TRUE(returned);
}

TEST(MainThreadTest, CheckSynchronizeWaitsForAHandOff) {
  std::atomic<bool> ran{false};
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    SendToMainThread([&] { ran.store(true); });
  });
  // One call with a long timeout picks it up when it comes.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(CheckSynchronize(60000));
  EXPECT_TRUE(ran.load());
  // Not a speed check: a lost wake-up would sleep the whole minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  sender.join();
}

TEST(MainThreadTest, SendOnUiThreadRunsDirectly) {
  bool ran = false;
  SendToMainThread([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(CheckSynchronize());
}

TEST(MainThreadTest, ExceptionIsCarriedBackToSender) {
  std::string caught;
  int caughtValue = 0;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    try {
      SendToMainThread([] { throw std::runtime_error("handler failed"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    try {
      SendToMainThread([] { throw 42; });
    } catch (int value) {
      caughtValue = value;
    }
    done.store(true);
  });
  EXPECT_TRUE(ServeUntil([&] { return done.load(); }));
  sender.join();
  EXPECT_EQ(caught, "handler failed");
  EXPECT_EQ(caughtValue, 42);
}

TEST(MainThreadTest, EachSendersOrderIsKeptAndEveryHandOffRunsOnce) {
  constexpr int Senders = 3;
  constexpr int PerSender = 2000;
  std::vector<std::vector<int>> seen(Senders);  // touched on the UI thread only
  std::atomic<int> finished{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < Senders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < PerSender; ++i) {
        SendToMainThread([&, s, i] { seen[s].push_back(i); });
      }
      finished.fetch_add(1);
    });
  }
  EXPECT_TRUE(ServeUntil([&] { return finished.load() == Senders; }));
  for (auto& sender : senders) {
    sender.join();
  }
  for (int s = 0; s < Senders; ++s) {
    ASSERT_EQ(seen[s].size(), size_t{PerSender});
    for (int i = 0; i < PerSender; ++i) {
      ASSERT_EQ(seen[s][i], i);
    }
  }
}

// A posted request that appends its number to a log.
struct TNumbered {
  TSyncRequest request;
  int number = 0;
  std::vector<int>* log = nullptr;

  static void Append(void* self) {
    auto* numbered = static_cast<TNumbered*>(self);
    numbered->log->push_back(numbered->number);
  }
};

TEST(MainThreadTest, QueuedRequestsRunInTheOrderTheyWereQueued) {
  std::vector<int> log;
  TNumbered numbered[5];
  for (int i = 0; i < 5; ++i) {
    numbered[i].number = i;
    numbered[i].log = &log;
    numbered[i].request.Invoke = &TNumbered::Append;
    numbered[i].request.Method = &numbered[i];
  }
  std::thread([&] {
    for (auto& n : numbered) {
      PostToMainThread(n.request);
    }
  }).join();
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainThreadTest, PostedRequestRunsWithoutSenderWaiting) {
  std::atomic<int> runs{0};
  auto bump = [&runs] { runs.fetch_add(1); };
  TSyncRequest request;
  request.Invoke = [](void* method) { (*static_cast<decltype(bump)*>(method))(); };
  request.Method = &bump;
  std::thread([&] { PostToMainThread(request); }).join();
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(CheckSynchronize());
}

TEST(MainThreadTest, WakeHookFiresOnceUntilTheNextDrain) {
  TWakeCounter wake;
  std::atomic<int> sent{0};
  std::thread first([&] { SendToMainThread([&] { sent.fetch_add(1); }); });
  EXPECT_TRUE(wake.AwaitCalls(1));
  std::thread second([&] { SendToMainThread([&] { sent.fetch_add(1); }); });
  // Give the second sender time to queue; its hand-off must not wake again
  // while the first wake is outstanding.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wake.Calls(), 1);
  EXPECT_TRUE(ServeUntil([&] { return sent.load() == 2; }));
  first.join();
  second.join();

  const int before = wake.Calls();
  std::thread third([&] { SendToMainThread([&] { sent.fetch_add(1); }); });
  // The drain consumed the outstanding wake, so a new hand-off wakes again.
  EXPECT_TRUE(wake.AwaitCalls(before + 1));
  EXPECT_TRUE(ServeUntil([&] { return sent.load() == 3; }));
  third.join();
}

TEST(MainThreadTest, DrainThatStopsWithWorkLeftAsksForAnotherWake) {
  // Each hand-off outlasts one drain's time budget (10 ms), so a drain runs
  // one and stops with the other queued. That one's sender saw the UI thread
  // looking and did not wake it, so the drain must ask for the wake itself,
  // or an event loop would never come back for it.
  TWakeCounter wake;
  std::atomic<int> ran{0};
  auto slowSender = [&] {
    SendToMainThread([&] {
      std::this_thread::sleep_for(15ms);
      ran.fetch_add(1);
    });
  };
  std::thread first(slowSender);
  EXPECT_TRUE(wake.AwaitCalls(1));
  std::thread second(slowSender);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(wake.AwaitCalls(2));
  EXPECT_TRUE(ServeUntil([&] { return ran.load() == 2; }));
  first.join();
  second.join();
}

TEST(MainThreadTest, HandOffRunningAnEventLoopOfItsOwnStillGetsWakes) {
  // A method that runs an event loop of its own (a modal dialog) depends on
  // the wake hook, like the outer loop, to come back for hand-offs queued
  // while it runs.
  TWakeCounter wake;
  std::atomic<bool> innerRan{false};
  std::atomic<bool> outerReturned{false};
  bool wokenInside = false;
  std::thread inner;
  std::thread outer([&] {
    SendToMainThread([&] {
      const int before = wake.Calls();
      inner = std::thread([&] { SendToMainThread([&] { innerRan.store(true); }); });
      wokenInside = wake.AwaitCalls(before + 1);
      ServeUntil([&] { return innerRan.load(); });
    });
    outerReturned.store(true);
  });
  EXPECT_TRUE(ServeUntil([&] { return outerReturned.load(); }));
  outer.join();
  inner.join();
  EXPECT_TRUE(wokenInside);
  EXPECT_TRUE(innerRan.load());
}

TEST(MainThreadTest, NoWakeWhileTheUiThreadIsServing) {
  std::atomic<bool> done{false};
  std::atomic<int> wakesWhileServed{-1};
  std::atomic<int> ran{0};
  std::thread sender([&] {
    // Once this returns, the UI thread is inside ServeHandOffsUntil and
    // stays there until done.
    SendToMainThread([] {});
    TWakeCounter wake;
    for (int i = 0; i < 500; ++i) {
      SendToMainThread([&] { ran.fetch_add(1); });
    }
    wakesWhileServed.store(wake.Calls());
    done.store(true);
    NotifyMainThread();
  });
  ServeHandOffsUntil(done);
  sender.join();
  EXPECT_EQ(ran.load(), 500);
  EXPECT_EQ(wakesWhileServed.load(), 0);
}

TEST(MainThreadTest, NestedDrainServesRequestsTakenByTheOuterOne) {
  // The first hand-off waits, on the UI thread, for the second one. When both
  // were taken in one batch, only a drain that shares the batch avoids a
  // deadlock.
  std::atomic<bool> secondRan{false};
  std::atomic<bool> firstReturned{false};
  bool firstSawSecond = false;
  std::latch ready(2);
  std::thread first([&] {
    ready.arrive_and_wait();
    SendToMainThread([&] { firstSawSecond = ServeUntil([&] { return secondRan.load(); }); });
    firstReturned.store(true);
  });
  std::thread second([&] {
    ready.arrive_and_wait();
    SendToMainThread([&] { secondRan.store(true); });
  });
  // Let both queue before the UI thread looks (a shorter wait only makes the
  // case easier).
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ServeUntil([&] { return secondRan.load() && firstReturned.load(); }));
  first.join();
  second.join();
  EXPECT_TRUE(firstSawSecond);
}

TEST(MainThreadTest, ServingHandOffOfNamesTheWaitingSender) {
  int sender = 0;
  bool inside = true;
  bool during = false;
  bool offUiThread = true;
  std::thread worker([&] {
    SendToMainThread([&] { during = IsServingHandOffOf(&sender); }, &sender);
    offUiThread = IsServingHandOffOf(&sender);
  });
  EXPECT_TRUE(ServeUntil([&] { return during; }));
  worker.join();
  inside = IsServingHandOffOf(&sender);
  EXPECT_TRUE(during);
  EXPECT_FALSE(inside);
  EXPECT_FALSE(offUiThread);
}

// A posted request's sender counts as served while it runs, as a sent one's
// does: a component asks this to know it runs inside its own hand-off.
TEST(MainThreadTest, ServingHandOffOfNamesThePostingSender) {
  int sender = 0;
  bool during = false;
  auto check = [&] { during = IsServingHandOffOf(&sender); };
  TSyncRequest request;
  request.Invoke = [](void* method) { (*static_cast<decltype(check)*>(method))(); };
  request.Method = &check;
  request.Sender = &sender;
  std::thread([&] { PostToMainThread(request); }).join();
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_TRUE(during);
  EXPECT_FALSE(IsServingHandOffOf(&sender));
}

}  // namespace

}  // namespace gander
