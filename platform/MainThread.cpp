#include "platform/MainThread.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/SpinWait.h"

namespace {

using TClock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A sender that finds the UI thread draining gets its answer within a
// microsecond or two; past this it sleeps and lets the CPU go.
alignas(64) TAdaptiveSpin SenderSpin{microseconds(5)};
// After running hand-offs the UI thread looks this long for the next one: a
// capture thread hands off frame after frame, and catching the next without
// a trip through the event loop saves two system calls per frame. UI thread
// only.
alignas(64) TAdaptiveSpin ReceiverSpin{microseconds(20)};
// One CheckSynchronize drains at most this long, so a steady stream of
// hand-offs cannot starve the rest of the event loop (painting, input).
constexpr milliseconds DrainBudget{10};

std::atomic<std::thread::id>& MainThreadId() {
  static std::atomic<std::thread::id> id{std::this_thread::get_id()};
  return id;
}

// Pins the default UI thread to the one that runs static initialisation.
[[maybe_unused]] const bool MainThreadPinned = (MainThreadId(), true);

void RequireMainThread(const char* what) {
  if (!IsMainThread()) {
    throw std::logic_error(std::string(what) + " must be called on the UI thread");
  }
}

// Lets the UI thread sleep until a hand-off arrives or a deadline passes.
// Senders ring it only while the UI thread is armed, so a UI thread that is
// busy costs them one load. Only the UI thread arms and waits.
class TDoorbell {
 public:
  // Announces a sleep; the caller looks once more for work before Wait.
  void Arm() {
    {
      std::lock_guard lock(FMutex);
      FRung = false;
    }
    FArmed.store(true);
  }

  void Disarm() { FArmed.store(false); }

  void Wait(std::optional<TClock::time_point> deadline) {
    std::unique_lock lock(FMutex);
    auto rung = [this] { return FRung; };
    if (deadline) {
      FCond.wait_until(lock, *deadline, rung);
    } else {
      FCond.wait(lock, rung);
    }
    FArmed.store(false);
  }

  // Any thread, after it changed what the sleeper looks for. A ring left
  // over from an earlier arming only costs the sleeper one more look.
  void Ring() {
    if (!FArmed.load() || !FArmed.exchange(false)) {
      return;
    }
    {
      std::lock_guard lock(FMutex);
      FRung = true;
    }
    FCond.notify_one();
  }

 private:
  std::atomic<bool> FArmed{false};
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FRung = false;
};

// Shared by all threads. The ordering arguments between senders and the UI
// thread are store-then-load on both sides, so these use sequential
// consistency. What senders write, what the UI thread writes and what
// sleeping senders use sit on cache lines of their own, and so do the two
// spins above: each side's writes then do not keep taking the other's line.
alignas(64) std::atomic<TSyncRequest*> Pending{nullptr};  // newest first
alignas(64) std::atomic<bool> Looking{false};             // the UI thread is draining or waiting
std::atomic<bool> WakePending{false};                     // the wake hook fired, no drain since
alignas(64) std::atomic<int> SleepingSenders{0};
std::atomic<std::uint32_t> DoneEpoch{0};
TDoorbell Doorbell;
std::mutex WakeMutex;
std::function<void()> WakeHook;

// The UI thread's own state.
TSyncRequest* Batch = nullptr;    // taken from Pending, oldest first
TSyncRequest* Running = nullptr;  // innermost hand-off being run

bool HandOffQueued() {
  return Pending.load() != nullptr;
}

void CallWakeHook() noexcept {
  std::lock_guard lock(WakeMutex);
  if (WakeHook) {
    WakeHook();
  }
}

void RequestWake() noexcept {
  if (!WakePending.exchange(true)) {
    CallWakeHook();
  }
}

// Returns whether the UI thread was looking, i.e. may answer at once.
bool Enqueue(TSyncRequest& request) noexcept {
  TSyncRequest* head = Pending.load(std::memory_order_relaxed);
  do {
    request.FNext = head;
  } while (!Pending.compare_exchange_weak(head, &request, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
  Doorbell.Ring();
  // The UI thread clears Looking before it looks at Pending one last time,
  // so either it sees this request or this sees it gone. It also clears
  // Looking while it runs a method, which may already be this request's:
  // then it needs no wake. (A posted request may be freed by then, so only
  // a sent one is asked.)
  if (Looking.load() || (!request.FPosted && request.FTaken.load())) {
    return true;
  }
  RequestWake();
  return false;
}

// spin: whether an answer may come within the spin. When the UI thread is in
// its event loop, the answer takes a trip through it, far longer than a spin.
void AwaitDone(TSyncRequest& request, bool spin) {
  if (spin && SenderSpin.Spin([&] { return request.FDone.load(std::memory_order_acquire); })) {
    return;
  }
  // Sleep on a word that outlives every request: the UI thread must not touch
  // the request once it is marked done, and the sender's stack goes away then.
  SleepingSenders.fetch_add(1);
  for (;;) {
    const std::uint32_t epoch = DoneEpoch.load();
    if (request.FDone.load()) {
      break;
    }
    DoneEpoch.wait(epoch);
  }
  SleepingSenders.fetch_sub(1);
}

void Complete(TSyncRequest& request) {
  request.FDone.store(true);
  if (SleepingSenders.load() != 0) {
    DoneEpoch.fetch_add(1);
    DoneEpoch.notify_all();
  }
}

TSyncRequest* Reverse(TSyncRequest* list) {
  TSyncRequest* reversed = nullptr;
  while (list != nullptr) {
    TSyncRequest* next = list->FNext;
    list->FNext = reversed;
    reversed = list;
    list = next;
  }
  return reversed;
}

// The batch is shared with nested drains (a hand-off that calls WaitFor),
// so a request taken but not yet run is never out of their reach.
TSyncRequest* TakeNext() {
  if (Batch == nullptr) {
    Batch = Reverse(Pending.exchange(nullptr));
  }
  TSyncRequest* request = Batch;
  if (request != nullptr) {
    Batch = request->FNext;
  }
  return request;
}

// Sets Looking for its lifetime and puts back what was there. When it stops
// looking with work left, that work was queued by senders that saw it
// looking and did not wake the event loop, so it asks for the wake itself.
class TLookingScope {
 public:
  explicit TLookingScope(bool looking) : FOuter(Looking.load()) { Looking.store(looking); }
  ~TLookingScope() {
    Looking.store(FOuter);
    if (!FOuter && (HandOffQueued() || Batch != nullptr)) {
      RequestWake();
    }
  }
  TLookingScope(const TLookingScope&) = delete;
  TLookingScope& operator=(const TLookingScope&) = delete;

 private:
  const bool FOuter;
};

// While a method runs the UI thread is not looking: the method may run an
// event loop of its own (a modal dialog), which needs the wake hook to come
// back for hand-offs queued meanwhile.
void Invoke(TSyncRequest& request) {
  TLookingScope notLooking(false);
  request.FInvoke(request.FMethod);
}

// Keeps the running hand-off's sender in the chain IsServingHandOffOf walks
// while a posted request runs. A stand-in of the request joins the chain:
// the method may free the request itself.
class TRunningPosted {
 public:
  explicit TRunningPosted(const TSyncRequest& request) {
    FStandIn.FSender = request.FSender;
    FStandIn.FOuter = Running;
    Running = &FStandIn;
  }
  ~TRunningPosted() { Running = FStandIn.FOuter; }
  TRunningPosted(const TRunningPosted&) = delete;
  TRunningPosted& operator=(const TRunningPosted&) = delete;

 private:
  TSyncRequest FStandIn;
};

void RunRequest(TSyncRequest& request) {
  if (request.FPosted) {
    TRunningPosted running(request);
    Invoke(request);  // may free the request
    return;
  }
  request.FOuter = Running;
  Running = &request;
  request.FTaken.store(true);  // before Invoke clears Looking: see Enqueue
  try {
    Invoke(request);
  } catch (...) {
    request.FError = std::current_exception();
  }
  Running = request.FOuter;
  Complete(request);
}

// Runs queued hand-offs until none is left or stop() says so.
template <class TStop>
bool RunQueued(TStop stop) {
  bool ran = false;
  while (TSyncRequest* request = TakeNext()) {
    RunRequest(*request);
    ran = true;
    if (stop()) {
      break;
    }
  }
  return ran;
}

void SleepUntil(std::optional<TClock::time_point> deadline, const std::atomic<bool>* done) {
  Doorbell.Arm();
  if (HandOffQueued() || Batch != nullptr || (done != nullptr && done->load())) {
    Doorbell.Disarm();
    return;
  }
  Doorbell.Wait(deadline);
}

}  // namespace

void SetMainThread() {
  MainThreadId().store(std::this_thread::get_id());
}

bool IsMainThread() {
  return MainThreadId().load() == std::this_thread::get_id();
}

void SetWakeMainThread(std::function<void()> wake) {
  std::lock_guard lock(WakeMutex);
  WakeHook = std::move(wake);
  WakePending.store(false);
}

bool CheckSynchronize(int timeoutMs) {
  RequireMainThread("CheckSynchronize");
  TLookingScope looking(true);
  WakePending.store(false);
  const auto start = TClock::now();
  const auto deadline = start + milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  auto overBudget = [budgetEnd = start + DrainBudget] { return TClock::now() >= budgetEnd; };
  bool ran = false;
  for (;;) {
    if (RunQueued(overBudget)) {
      ran = true;
      if (overBudget() || !ReceiverSpin.Spin(HandOffQueued)) {
        break;
      }
      continue;
    }
    if (ran || TClock::now() >= deadline) {
      break;
    }
    SleepUntil(deadline, nullptr);
  }
  return ran;
}

void SendRequest(TSyncRequest& request) {
  if (IsMainThread()) {
    request.FInvoke(request.FMethod);
    return;
  }
  request.FPosted = false;
  request.FTaken.store(false);
  const bool looking = Enqueue(request);
  AwaitDone(request, looking);
  if (request.FError) {
    std::rethrow_exception(request.FError);
  }
}

void PostToMainThread(TSyncRequest& request) {
  request.FPosted = true;
  Enqueue(request);
}

void ServeHandOffsUntil(const std::atomic<bool>& done) {
  RequireMainThread("ServeHandOffsUntil");
  TLookingScope looking(true);
  auto isDone = [&done] { return done.load(); };
  while (!isDone()) {
    if (RunQueued(isDone)) {
      ReceiverSpin.Spin([&] { return HandOffQueued() || isDone(); });
      continue;
    }
    SleepUntil(std::nullopt, &done);
  }
}

void NotifyMainThread() {
  Doorbell.Ring();
}

bool IsServingHandOffOf(const void* sender) {
  if (!IsMainThread()) {
    return false;
  }
  for (const TSyncRequest* request = Running; request != nullptr; request = request->FOuter) {
    if (request->FSender == sender) {
      return true;
    }
  }
  return false;
}
