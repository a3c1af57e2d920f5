#include "platform/MainThread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace gander {

namespace {

using TClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

// The queue and everything senders and the UI thread both look at, under
// one mutex. The UI thread waits on QueueChanged for a hand-off, senders on
// RequestDone for theirs.
std::mutex QueueMutex;
std::condition_variable QueueChanged;
std::condition_variable RequestDone;
TSyncRequest* Head = nullptr;  // oldest first
TSyncRequest* Tail = nullptr;
bool Looking = false;      // the UI thread drains or waits, and looks again before it leaves
bool WakePending = false;  // the wake hook fired, no drain since

std::mutex WakeMutex;
std::function<void()> WakeHook;

// The UI thread's own state: the innermost hand-off being run.
TSyncRequest* Running = nullptr;

void CallWakeHook() noexcept {
  std::lock_guard lock(WakeMutex);
  if (WakeHook) {
    WakeHook();
  }
}

// With QueueMutex held: whether the wake hook must be called once the lock
// is let go.
bool TakeWake() {
  if (Looking || WakePending) {
    return false;
  }
  WakePending = true;
  return true;
}

void Enqueue(TSyncRequest& request) {
  bool wake = false;
  {
    std::lock_guard lock(QueueMutex);
    request.Next = nullptr;
    (Tail != nullptr ? Tail->Next : Head) = &request;
    Tail = &request;
    wake = TakeWake();
  }
  QueueChanged.notify_one();
  if (wake) {
    CallWakeHook();
  }
}

// With QueueMutex held.
TSyncRequest* TakeNext() {
  TSyncRequest* request = Head;
  if (request != nullptr) {
    Head = request->Next;
    if (Head == nullptr) {
      Tail = nullptr;
    }
  }
  return request;
}

// Sets Looking for its lifetime (the lock held at both ends) and puts back
// what was there. When it stops looking with work left, that work was queued
// by senders that saw it looking and did not wake the event loop, so it asks
// for the wake itself.
class TLookingScope {
 public:
  TLookingScope(std::unique_lock<std::mutex>& lock, bool looking) : FLock(lock), FOuter(Looking) {
    Looking = looking;
  }
  ~TLookingScope() {
    if (!FLock.owns_lock()) {
      FLock.lock();
    }
    Looking = FOuter;
    if (Head != nullptr && TakeWake()) {
      FLock.unlock();
      CallWakeHook();
      FLock.lock();
    }
  }
  TLookingScope(const TLookingScope&) = delete;
  TLookingScope& operator=(const TLookingScope&) = delete;

 private:
  std::unique_lock<std::mutex>& FLock;
  const bool FOuter;
};

// Runs a method without the lock and not looking: it may run an event loop
// of its own (a modal dialog), which needs the wake hook to come back for
// hand-offs queued meanwhile, or queue and drain hand-offs itself.
void Invoke(std::unique_lock<std::mutex>& lock, TSyncRequest& request) {
  TLookingScope notLooking(lock, false);
  lock.unlock();
  request.Invoke(request.Method);
}

// Keeps the running hand-off's sender in the chain IsServingHandOffOf walks
// while a posted request runs. A stand-in of the request joins the chain:
// the method may free the request itself.
class TRunningPosted {
 public:
  explicit TRunningPosted(const TSyncRequest& request) {
    FStandIn.Sender = request.Sender;
    FStandIn.Outer = Running;
    Running = &FStandIn;
  }
  ~TRunningPosted() { Running = FStandIn.Outer; }
  TRunningPosted(const TRunningPosted&) = delete;
  TRunningPosted& operator=(const TRunningPosted&) = delete;

 private:
  TSyncRequest FStandIn;
};

// Called and returns with the lock held. A posted request's exception
// propagates; a sent one's goes back to its sender.
void RunRequest(std::unique_lock<std::mutex>& lock, TSyncRequest& request) {
  if (request.Posted) {
    TRunningPosted running(request);
    Invoke(lock, request);  // may free the request
    return;
  }
  request.Outer = Running;
  Running = &request;
  try {
    Invoke(lock, request);
  } catch (...) {
    request.Error = std::current_exception();
  }
  Running = request.Outer;
  // The sender may return, and its request go, as soon as it sees this.
  request.Done = true;
  RequestDone.notify_all();
}

// Runs queued hand-offs until none is left or stop() says so.
template <class TStop>
bool RunQueued(std::unique_lock<std::mutex>& lock, TStop stop) {
  bool ran = false;
  while (TSyncRequest* request = TakeNext()) {
    RunRequest(lock, *request);
    ran = true;
    if (stop()) {
      break;
    }
  }
  return ran;
}

}  // namespace

void SetMainThread() {
  MainThreadId().store(std::this_thread::get_id());
}

bool IsMainThread() {
  return MainThreadId().load() == std::this_thread::get_id();
}

void SetWakeMainThread(std::function<void()> wake) {
  {
    std::lock_guard lock(WakeMutex);
    WakeHook = std::move(wake);
  }
  std::lock_guard lock(QueueMutex);
  WakePending = false;
}

bool CheckSynchronize(int timeoutMs) {
  RequireMainThread("CheckSynchronize");
  std::unique_lock lock(QueueMutex);
  TLookingScope looking(lock, true);
  WakePending = false;
  const auto start = TClock::now();
  const auto deadline = start + milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  auto overBudget = [budgetEnd = start + DrainBudget] { return TClock::now() >= budgetEnd; };
  QueueChanged.wait_until(lock, deadline, [] { return Head != nullptr; });
  return RunQueued(lock, overBudget);
}

void SendRequest(TSyncRequest& request) {
  if (IsMainThread()) {
    request.Invoke(request.Method);
    return;
  }
  request.Posted = false;
  request.Done = false;
  Enqueue(request);
  {
    std::unique_lock lock(QueueMutex);
    RequestDone.wait(lock, [&request] { return request.Done; });
  }
  if (request.Error) {
    std::rethrow_exception(request.Error);
  }
}

void PostToMainThread(TSyncRequest& request) {
  request.Posted = true;
  Enqueue(request);
}

void ServeHandOffsUntil(const std::atomic<bool>& done) {
  RequireMainThread("ServeHandOffsUntil");
  std::unique_lock lock(QueueMutex);
  TLookingScope looking(lock, true);
  auto isDone = [&done] { return done.load(); };
  while (!isDone()) {
    if (!RunQueued(lock, isDone)) {
      QueueChanged.wait(lock, [&] { return Head != nullptr || isDone(); });
    }
  }
}

void NotifyMainThread() {
  // Taking the lock orders this after a UI thread that checked done but has
  // not begun to wait yet.
  { std::lock_guard lock(QueueMutex); }
  QueueChanged.notify_one();
}

bool IsServingHandOffOf(const void* sender) {
  if (!IsMainThread()) {
    return false;
  }
  for (const TSyncRequest* request = Running; request != nullptr; request = request->Outer) {
    if (request->Sender == sender) {
      return true;
    }
  }
  return false;
}

}  // namespace gander
