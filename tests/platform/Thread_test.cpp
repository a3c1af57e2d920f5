#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Serving.h"

namespace gander {

namespace {

using namespace std::chrono_literals;

// A thread whose body the test supplies. It counts its destruction and where
// that happened.
class TTestThread : public TThread {
 public:
  using TBody = std::function<void(TTestThread&)>;
  struct TDestruction {
    // Atomic because tests poll it while waiting for an object that frees itself.
    std::atomic<int> count{0};
    std::thread::id on;
    std::vector<std::string>* log = nullptr;  // UI-thread log, when given
  };

  TTestThread(bool createSuspended, TBody body, TDestruction* destruction = nullptr)
      : TThread(createSuspended), FBody(std::move(body)), FDestruction(destruction) {}
  // Runs before TThread's own destructor, so what it records is where the delete happened, not
  // where the worker ended.
  ~TTestThread() override {
    if (FDestruction != nullptr) {
      FDestruction->on = std::this_thread::get_id();
      if (FDestruction->log != nullptr) {
        FDestruction->log->push_back("destroyed");
      }
      // Comes last: a test that has seen count above zero may then read on and the log, because
      // this increment publishes the writes before it.
      FDestruction->count.fetch_add(1);
    }
  }

  using TThread::Synchronize;
  using TThread::WaitForTermination;

 protected:
  void Execute() override { FBody(*this); }

 private:
  // Destroyed before TThread's destructor runs, so a body that has begun must have ended before
  // the object goes. TPollingThread covers the case where the base destructor does the stopping.
  TBody FBody;
  // Not owned, and null when the test does not care. It must outlive the thread object, whose
  // destructor writes to it.
  TDestruction* FDestruction;
};

// Turns a kept exception into text by throwing it again, since an exception_ptr cannot be looked
// into directly. An int gives, for example, "int 7"; other types that are not std::exception pass
// through to the caller. The pointer must not be null, so callers test it first.
std::string WhatOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (int value) {
    return "int " + std::to_string(value);
  }
}

TEST(ThreadTest, SuspendedThreadWaitsForResume) {
  std::atomic<int> runs{0};
  TTestThread thread(true, [&](TTestThread&) { runs.fetch_add(1); });
  // Gives a thread that wrongly started by itself time to show up in runs.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_FALSE(thread.Finished());
  thread.Resume();
  // A second Resume, and the one after the end below, must change nothing: runs stays at 1.
  thread.Resume();
  thread.WaitFor();
  thread.Resume();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(thread.Finished());
}

TEST(ThreadTest, UnsuspendedThreadStartsOnceTheUiThreadServes) {
  std::atomic<int> runs{0};
  TTestThread thread(false, [&](TTestThread&) { runs.fetch_add(1); });
  // There is no Resume here: WaitFor alone has to get the body started and see it end.
  thread.WaitFor();
  EXPECT_EQ(runs.load(), 1);
}

TEST(ThreadTest, UnsuspendedThreadDestroyedBeforeItBeganNeverRunsExecute) {
  std::atomic<int> runs{0};
  {
    // The UI thread serves nothing before the destructor asks the thread to
    // end, so Execute must not begin on a half-destroyed object.
    TTestThread thread(false, [&](TTestThread&) { runs.fetch_add(1); });
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST(ThreadTest, UnsuspendedThreadOffTheUiThreadIsRefused) {
  bool refused = false;
  std::thread([&] {
    // The exception has to be caught inside the lambda, because one that leaves a std::thread's
    // function ends the program. The plain bool is enough, since join orders the write before the
    // read.
    try {
      TTestThread thread(false, [](TTestThread&) {});
    } catch (const std::logic_error&) {
      refused = true;
    }
  }).join();
  EXPECT_TRUE(refused);
}

TEST(ThreadTest, TerminateEndsAPollingBody) {
  // Makes sure the body is inside Execute before Terminate is called. A request that came earlier
  // would skip the body, and the polling loop would go untested.
  std::latch running(1);
  TTestThread thread(true, [&](TTestThread& self) {
    running.count_down();
    while (!self.Terminated()) {
      std::this_thread::sleep_for(1ms);
    }
  });
  thread.Resume();
  running.wait();
  EXPECT_FALSE(thread.Terminated());
  thread.Terminate();
  EXPECT_TRUE(thread.Terminated());
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
}

// A pause in the body ends at its timeout, or at once when termination is
// requested: the 60 s pause only catches a request that does not wake it.
TEST(ThreadTest, WaitForTerminationEndsAtTheTimeoutOrAtTheRequest) {
  std::latch pausing(1);
  bool timedOut = false;
  bool requested = false;
  std::chrono::steady_clock::duration paused{};
  TTestThread thread(true, [&](TTestThread& self) {
    // Cannot see the request: the test calls Terminate only after pausing opens, which happens
    // once this first wait is over. It must therefore return false, which makes timedOut true.
    timedOut = !self.WaitForTermination(1ms);
    pausing.count_down();
    const auto start = std::chrono::steady_clock::now();
    requested = self.WaitForTermination(60s);
    paused = std::chrono::steady_clock::now() - start;
  });
  thread.Resume();
  pausing.wait();
  // Most likely inside the pause by then; a request before it ends it too.
  std::this_thread::sleep_for(20ms);
  thread.Terminate();
  thread.WaitFor();
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(requested);
  // Half the pause: far above any normal wake-up delay, yet clearly below the 60 s a missed
  // request would take.
  EXPECT_LT(paused, 30s) << "woken by the request, not by the timeout";
}

TEST(ThreadTest, OnTerminateRunsOnUiThreadAfterExecuteAndBeforeWaitForReturns) {
  std::atomic<bool> bodyEnded{false};
  struct {
    int calls = 0;
    std::thread::id on;
    bool afterBody = false;
    // Starts at the value the test rejects, so a handler that never ran cannot pass for one that
    // saw an unfinished thread.
    bool finishedYet = true;
    TThread* sender = nullptr;
  } seen;
  TTestThread thread(true, [&](TTestThread&) { bodyEnded.store(true); });
  thread.SetOnTerminate([&](TThread& sender) {
    ++seen.calls;
    seen.on = std::this_thread::get_id();
    seen.afterBody = bodyEnded.load();
    seen.finishedYet = sender.Finished();
    seen.sender = &sender;
  });
  thread.Resume();
  thread.WaitFor();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.on, std::this_thread::get_id());
  EXPECT_TRUE(seen.afterBody);
  // The handler runs before the thread counts as finished, so code in OnTerminate cannot rely on
  // Finished being true.
  EXPECT_FALSE(seen.finishedYet);
  EXPECT_EQ(seen.sender, &thread);
  EXPECT_TRUE(thread.Finished());
}

TEST(ThreadTest, TerminatedBeforeItBeganSkipsExecuteButStillNotifies) {
  std::atomic<int> runs{0};
  int notified = 0;
  TTestThread thread(true, [&](TTestThread&) { runs.fetch_add(1); });
  thread.SetOnTerminate([&](TThread&) { ++notified; });
  // Must come before Resume: the request has to be in place when the thread begins, so that
  // Execute is skipped while OnTerminate is still called once.
  thread.Terminate();
  thread.Resume();
  thread.WaitFor();
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(notified, 1);
}

TEST(ThreadTest, FreeOnTerminateDeletesOnUiThreadAfterOnTerminate) {
  std::vector<std::string> log;
  TTestThread::TDestruction destruction;
  destruction.log = &log;
  // Handed over with new: the object frees itself.
  auto* thread = new TTestThread(
      true, [](TTestThread&) {}, &destruction);
  thread->SetOnTerminate([&](TThread&) { log.push_back("terminated"); });
  thread->SetFreeOnTerminate(true);
  EXPECT_TRUE(thread->FreeOnTerminate());
  thread->Resume();
  // The object deletes itself while this serves, so the thread pointer must not be used from here
  // on. Only destruction and log, which belong to the test, are looked at.
  EXPECT_TRUE(ServeUntil([&] { return destruction.count.load() > 0; }));
  EXPECT_EQ(log, (std::vector<std::string>{"terminated", "destroyed"}));
  EXPECT_EQ(destruction.on, std::this_thread::get_id());
  // One more round of serving gives a second, mistaken delete the chance to run; the count must
  // still be 1.
  CheckSynchronize();
  EXPECT_EQ(destruction.count.load(), 1);
}

TEST(ThreadTest, FatalExceptionKeepsWhatEscapedExecute) {
  const struct {
    const char* name;
    std::function<void()> body;
    std::string expected;  // empty: nothing escaped
  } cases[] = {
      {"clean", [] {}, ""},
      {"std exception", [] { throw std::runtime_error("capture failed"); }, "capture failed"},
      {"other exception", [] { throw 7; }, "int 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Differs from every expected value, so a handler that is not called fails even the clean
    // case, which expects an empty string.
    std::string seenInOnTerminate = "not called";
    TTestThread thread(true, [&](TTestThread&) { c.body(); });
    thread.SetOnTerminate([&](TThread& sender) {
      seenInOnTerminate = sender.FatalException() ? WhatOf(sender.FatalException()) : "";
    });
    thread.Resume();
    thread.WaitFor();
    EXPECT_EQ(seenInOnTerminate, c.expected);
    // The exception must still be there after the thread has ended, not just during OnTerminate.
    EXPECT_EQ(thread.FatalException() ? WhatOf(thread.FatalException()) : "", c.expected);
    EXPECT_TRUE(thread.Finished());
  }
}

TEST(ThreadTest, ExceptionFromOnTerminateIsKeptUnlessExecuteFailedFirst) {
  // OnTerminate throws in both passes. In the first it is the only failure and is kept; in the
  // second Execute has already failed, and the earlier exception must not be replaced.
  for (bool executeFails : {false, true}) {
    TTestThread thread(true, [&](TTestThread&) {
      if (executeFails) {
        throw std::runtime_error("from Execute");
      }
    });
    thread.SetOnTerminate([](TThread&) { throw std::runtime_error("from OnTerminate"); });
    thread.Resume();
    thread.WaitFor();
    // Stops the test here if nothing was kept, because WhatOf must not be given a null pointer.
    ASSERT_TRUE(thread.FatalException());
    EXPECT_EQ(WhatOf(thread.FatalException()), executeFails ? "from Execute" : "from OnTerminate");
  }
}

TEST(ThreadTest, SynchronizeRunsOnUiThreadInOrderOnceEachWhileWaitForServes) {
  constexpr int Calls = 1000;
  const auto uiThread = std::this_thread::get_id();
  std::vector<int> seen;  // UI thread only
  int offUiThread = 0;
  TTestThread thread(true, [&](TTestThread& self) {
    for (int i = 0; i < Calls; ++i) {
      self.Synchronize([&, i] {
        seen.push_back(i);
        // The comparison adds 1 for a call on any other thread and 0 otherwise, so the total must
        // stay 0.
        offUiThread += std::this_thread::get_id() != uiThread;
      });
    }
  });
  thread.Resume();
  thread.WaitFor();
  // Fatal on purpose: the loop below indexes seen up to Calls - 1 and would run past the end of a
  // shorter vector.
  ASSERT_EQ(seen.size(), size_t{Calls});
  for (int i = 0; i < Calls; ++i) {
    ASSERT_EQ(seen[i], i);
  }
  EXPECT_EQ(offUiThread, 0);
}

TEST(ThreadTest, SynchronizeRethrowsInTheWorker) {
  std::string caught;
  bool continued = false;
  TTestThread thread(true, [&](TTestThread& self) {
    try {
      self.Synchronize([] { throw std::invalid_argument("bad frame"); });
    } catch (const std::invalid_argument& e) {
      caught = e.what();
    }
    // Shows that a hand-off that threw leaves the thread able to make further ones.
    self.Synchronize([&] { continued = true; });
  });
  thread.Resume();
  thread.WaitFor();
  EXPECT_EQ(caught, "bad frame");
  EXPECT_TRUE(continued);
  // The body caught the exception itself, so nothing escaped Execute and nothing may be kept.
  EXPECT_FALSE(thread.FatalException());
}

TEST(ThreadTest, SynchronizeOnUiThreadRunsDirectly) {
  TTestThread thread(true, [](TTestThread&) {});
  bool ran = false;
  // The thread was never resumed and nobody serves, so ran can be true on return only if the call
  // ran in place. An exception likewise goes straight to the caller.
  thread.Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_THROW(thread.Synchronize([] { throw std::runtime_error("direct"); }), std::runtime_error);
}

TEST(ThreadTest, TerminateAndWaitForStopABodyThatKeepsHandingOff) {
  // The way a capture is closed: the body hands off until asked to stop, the
  // UI thread asks and waits, serving the hand-offs meanwhile.
  int handedOff = 0;  // UI thread only
  TTestThread thread(true, [&](TTestThread& self) {
    while (!self.Terminated()) {
      self.Synchronize([&] { ++handedOff; });
    }
  });
  thread.Resume();
  // Waits until hand-offs are really flowing, so that the stop below meets a busy body and not one
  // that has yet to begin.
  EXPECT_TRUE(ServeUntil([&] { return handedOff >= 100; }));
  thread.Terminate();
  // The worker may be blocked in Synchronize when the request arrives. Unless WaitFor serves that
  // hand-off, the body never gets back to its Terminated check and both threads wait for ever.
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
  EXPECT_FALSE(thread.FatalException());
}

TEST(ThreadTest, WaitForFromTheThreadItselfThrows) {
  std::string refusal;
  TTestThread thread(true, [&](TTestThread& self) {
    try {
      // Waiting for its own end could never succeed, so the call must throw. The body catches the
      // exception, and the thread then ends normally for the outer WaitFor.
      self.WaitFor();
    } catch (const std::logic_error& e) {
      refusal = e.what();
    }
  });
  thread.Resume();
  thread.WaitFor();
  EXPECT_NE(refusal.find("itself"), std::string::npos) << refusal;
}

TEST(ThreadTest, WaitForInsideItsOwnHandOffThrows) {
  bool refused = false;
  TTestThread thread(true, [&](TTestThread& self) {
    self.Synchronize([&] {
      try {
        // This runs on the UI thread while the worker is held in Synchronize until the hand-off
        // returns. Waiting here for the worker to end would be a deadlock, hence the refusal.
        self.WaitFor();
      } catch (const std::logic_error&) {
        refused = true;
      }
    });
  });
  thread.Resume();
  thread.WaitFor();
  EXPECT_TRUE(refused);
}

TEST(ThreadTest, WaitForOnANeverStartedThreadThrows) {
  TTestThread thread(true, [](TTestThread&) {});
  // Nothing has been started that could end, so a plain wait would never return.
  EXPECT_THROW(thread.WaitFor(), std::logic_error);
}

TEST(ThreadTest, WaitForOnAThreadThatFreesItselfThrows) {
  TTestThread::TDestruction destruction;
  // Holds the body back, so the object cannot have freed itself by the time WaitFor is called on
  // it.
  std::latch release(1);
  auto* thread = new TTestThread(
      true, [&](TTestThread&) { release.wait(); }, &destruction);
  thread->SetFreeOnTerminate(true);
  thread->Resume();
  EXPECT_THROW(thread->WaitFor(), std::logic_error);
  release.count_down();
  EXPECT_TRUE(ServeUntil([&] { return destruction.count.load() > 0; }));
}

// A thread whose body uses no member of its own once running, so TThread's
// destructor may be the one that stops it.
class TPollingThread : public TThread {
 public:
  TPollingThread(std::latch& running, std::atomic<bool>& stopped)
      : TThread(true), FRunning(running), FStopped(stopped) {}

 protected:
  void Execute() override {
    // Taken before the latch opens, since the test may start destroying the object as soon as
    // running.wait() returns. After that the body uses this local and TThread's Terminated, not
    // its own members.
    std::atomic<bool>& stopped = FStopped;
    FRunning.count_down();
    while (!Terminated()) {
      std::this_thread::sleep_for(1ms);
    }
    stopped.store(true);
  }

 private:
  std::latch& FRunning;
  std::atomic<bool>& FStopped;
};

TEST(ThreadTest, DestructorStopsARunningThread) {
  std::latch running(1);
  std::atomic<bool> stopped{false};
  auto thread = std::make_unique<TPollingThread>(running, stopped);
  thread->Resume();
  running.wait();
  // No Terminate or WaitFor comes before this, so the destructor must both ask the body to stop
  // and wait for it. If it did not wait, stopped could still be false below.
  thread.reset();
  EXPECT_TRUE(stopped.load());
}

TEST(ThreadTest, DestroyingANeverStartedThreadJustFreesIt) {
  TTestThread::TDestruction destruction;
  std::atomic<int> runs{0};
  {
    // Never resumed: the destructor must return without waiting for a body that will not begin,
    // and without running it.
    TTestThread thread(
        true, [&](TTestThread&) { runs.fetch_add(1); }, &destruction);
  }
  EXPECT_EQ(destruction.count.load(), 1);
  EXPECT_EQ(runs.load(), 0);
}

TEST(ThreadTest, WaitForOffTheUiThreadWaitsWhileTheUiThreadServes) {
  std::atomic<bool> waited{false};
  int handedOff = 0;
  TTestThread thread(true, [&](TTestThread& self) {
    for (int i = 0; i < 10; ++i) {
      self.Synchronize([&] { ++handedOff; });
    }
  });
  thread.SetOnTerminate([&](TThread&) { ++handedOff; });
  thread.Resume();
  // WaitFor is called here on a plain thread that cannot run hand-offs itself, so the worker
  // advances only while the test thread serves below.
  std::thread waiter([&] {
    thread.WaitFor();
    waited.store(thread.Finished());
  });
  EXPECT_TRUE(ServeUntil([&] { return waited.load(); }));
  waiter.join();
  // Ten hand-offs from the body and one call of OnTerminate.
  EXPECT_EQ(handedOff, 11);
}

TEST(ThreadTest, HandOffWakesTheUiThreadWhenItIsNotServing) {
  TWakeCounter wake;
  std::atomic<bool> handedOff{false};
  TTestThread thread(true, [&](TTestThread& self) { self.Synchronize([&] { handedOff = true; }); });
  thread.Resume();
  ASSERT_TRUE(wake.AwaitCalls(1));
  // AwaitCalls saw the wake-up but served nothing, so the hand-off must still be pending. WaitFor
  // below is what runs it.
  EXPECT_FALSE(handedOff.load());
  thread.WaitFor();
  EXPECT_TRUE(handedOff.load());
}

TEST(ThreadTest, ManyHandOffsKeepOrderUnderWaitFor) {
  constexpr int Calls = 100000;
  std::vector<int> seen;  // UI thread only
  seen.reserve(Calls);
  TTestThread thread(true, [&](TTestThread& self) {
    for (int i = 0; i < Calls; ++i) {
      self.Synchronize([&seen, i] { seen.push_back(i); });
    }
  });
  thread.Resume();
  thread.WaitFor();
  ASSERT_EQ(seen.size(), size_t{Calls});
  for (int i = 0; i < Calls; ++i) {
    ASSERT_EQ(seen[i], i);
  }
}

TEST(ThreadTest, ManyHandOffsFromTwoThreadsDrainedByCheckSynchronize) {
  constexpr int Calls = 50000;
  std::vector<int> seen[2];  // UI thread only
  std::unique_ptr<TTestThread> threads[2];
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the body outlives this loop's variable; seen is declared
    // before the threads and outlives them.
    threads[t] = std::make_unique<TTestThread>(true, [&seen, t](TTestThread& self) {
      for (int i = 0; i < Calls; ++i) {
        self.Synchronize([&seen, t, i] { seen[t].push_back(i); });
      }
    });
    threads[t]->Resume();
  }
  // Serves both threads at once, where WaitFor would name just one. Order is checked within each
  // thread's own vector; how the two interleave is left open.
  EXPECT_TRUE(ServeUntil([&] { return threads[0]->Finished() && threads[1]->Finished(); }));
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(seen[t].size(), size_t{Calls});
    for (int i = 0; i < Calls; ++i) {
      ASSERT_EQ(seen[t][i], i);
    }
  }
}

// A body that waits on something of its own is woken by Terminate through
// TerminateRequested; the 60 s wait only catches a request that does not.
TEST(ThreadTest, TerminateCallsTerminateRequestedToWakeTheBodysOwnWait) {
  class TOwnWaitThread : public TThread {
   public:
    TOwnWaitThread() : TThread(true) {}
    std::latch FWaiting{1};
    std::chrono::steady_clock::duration FWaited{};

   protected:
    void Execute() override {
      std::unique_lock lock(FMutex);
      // Opened with FMutex held, which wait_for releases only once the body is waiting.
      // TerminateRequested, which takes the same mutex, therefore cannot notify in between.
      FWaiting.count_down();
      const auto start = std::chrono::steady_clock::now();
      // The predicate covers a request made before the wait began as well as spurious wake-ups.
      FChanged.wait_for(lock, 60s, [this] { return Terminated(); });
      FWaited = std::chrono::steady_clock::now() - start;
    }
    // Taking and releasing FMutex first closes the gap between the body's check of Terminated and
    // its wait; a notification sent in that gap would be lost. It relies on Terminated already
    // being true when this is called.
    void TerminateRequested() override {
      { std::lock_guard lock(FMutex); }
      FChanged.notify_all();
    }

   private:
    std::mutex FMutex;
    std::condition_variable FChanged;
  };
  TOwnWaitThread thread;
  thread.Resume();
  thread.FWaiting.wait();
  thread.Terminate();
  // Also needed before the object goes: FMutex and FChanged are destroyed ahead of TThread's
  // destructor, so the body must be done with them by then.
  thread.WaitFor();
  EXPECT_LT(thread.FWaited, 30s) << "woken by the request, not by the timeout";
}

}  // namespace

}  // namespace gander
