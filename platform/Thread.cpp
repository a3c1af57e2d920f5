#include "platform/Thread.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace gander {

namespace {

// The TThread whose body runs on this thread, if any.
thread_local const TThread* CurrentThread = nullptr;

}  // namespace

TThread::TThread(bool createSuspended) : FCreateSuspended(createSuspended) {
  FFreeRequest.Invoke = &TThread::FreeSelf;
  FFreeRequest.Method = this;
  if (!createSuspended) {
    if (!IsMainThread()) {
      throw std::logic_error(
          "TThread: a thread created off the UI thread must be created suspended");
    }
    Start();
  }
}

TThread::~TThread() {
  if (!FHandle.joinable()) {
    return;
  }
  if (CurrentThread == this) {
    // Freed from its own body: nobody is left to join it.
    FHandle.detach();
    return;
  }
  if (!FFinished.load() && !FFreeOnTerminate.load()) {
    if (IsServingHandOffOf(this)) {
      std::fputs("TThread destroyed inside its own hand-off; it would wait for itself\n", stderr);
      std::abort();
    }
    Terminate();
    try {
      WaitFor();
    } catch (...) {
      // WaitFor refuses only the cases ruled out above.
    }
  }
  // The body is past its last use of this object; let it return.
  FHandle.join();
}

void TThread::Resume() {
  Start();
}

void TThread::Start() {
  if (FStarted.exchange(true)) {
    return;
  }
  try {
    FHandle = std::thread(&TThread::Run, this);
  } catch (...) {
    FStarted.store(false);
    throw;
  }
}

void TThread::Terminate() {
  {
    // Under the mutex, so a body between its check and its wait cannot
    // miss the request.
    std::lock_guard lock(FTerminateMutex);
    FTerminated.store(true, std::memory_order_release);
  }
  FTerminateRequested.notify_all();
  TerminateRequested();
}

bool TThread::WaitForTermination(std::chrono::milliseconds timeout) {
  std::unique_lock lock(FTerminateMutex);
  return FTerminateRequested.wait_for(lock, timeout, [this] { return Terminated(); });
}

bool TThread::Terminated() const {
  return FTerminated.load(std::memory_order_acquire);
}

bool TThread::Finished() const {
  return FFinished.load();
}

void TThread::WaitFor() {
  if (CurrentThread == this) {
    throw std::logic_error("TThread::WaitFor called from the thread itself");
  }
  if (!FStarted.load()) {
    throw std::logic_error("TThread::WaitFor on a thread that was never started");
  }
  if (FFreeOnTerminate.load()) {
    throw std::logic_error("TThread::WaitFor on a thread that frees itself");
  }
  if (!IsMainThread()) {
    FFinished.wait(false);
    return;
  }
  if (IsServingHandOffOf(this)) {
    throw std::logic_error("TThread::WaitFor inside one of the thread's own hand-offs");
  }
  ServeHandOffsUntil(FFinished);
}

void TThread::SetFreeOnTerminate(bool freeOnTerminate) {
  FFreeOnTerminate.store(freeOnTerminate);
}

bool TThread::FreeOnTerminate() const {
  return FFreeOnTerminate.load();
}

void TThread::SetOnTerminate(std::function<void(TThread&)> onTerminate) {
  FOnTerminate = std::move(onTerminate);
}

std::exception_ptr TThread::FatalException() const {
  return FFatalException;
}

void TThread::Run() noexcept {
  CurrentThread = this;
  if (!FCreateSuspended) {
    // The constructors of derived classes may still be running on the UI
    // thread; it serves this hand-off only once it is back in its loop.
    Synchronize([] {});
  }
  if (!Terminated()) {
    RunExecute();
  }
  NotifyTerminated();
  if (FFreeOnTerminate.load()) {
    FFinished.store(true);
    // The UI thread may free this object as soon as it sees the request.
    PostToMainThread(FFreeRequest);
    return;
  }
  FFinished.store(true);
  // The owner joins in its destructor, so this object outlives these calls.
  FFinished.notify_all();
  NotifyMainThread();
}

void TThread::RunExecute() noexcept {
  try {
    Execute();
  } catch (...) {
    FFatalException = std::current_exception();
  }
}

void TThread::NotifyTerminated() noexcept {
  if (!FOnTerminate) {
    return;
  }
  try {
    Synchronize([this] { FOnTerminate(*this); });
  } catch (...) {
    if (!FFatalException) {
      FFatalException = std::current_exception();
    }
  }
}

void TThread::FreeSelf(void* thread) noexcept {
  // FreeOnTerminate: the object was handed over with new and frees itself.
  delete static_cast<TThread*>(thread);
}

}  // namespace gander
