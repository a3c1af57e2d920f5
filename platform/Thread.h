// A worker thread with a termination request, an end notification on the UI
// thread and a synchronous hand-off to the UI thread (platform/MainThread.h).
//
// Life of a thread: Execute runs on the new thread (unless termination was
// requested before it began); an exception escaping it is kept in
// FatalException and the thread still ends normally. Then OnTerminate, if
// set, runs on the UI thread through the same hand-off as Synchronize; then
// Finished() becomes true. With FreeOnTerminate the object then deletes
// itself on the UI thread, so it must come from new, and nobody may touch it
// once its body may have ended.
//
// Thread rules:
// - Construction, Resume, WaitFor and destruction belong to the owning thread
//   (normally the UI thread). Terminate, Terminated, Finished and
//   FreeOnTerminate may be called from any thread.
// - SetOnTerminate and SetFreeOnTerminate are called before Resume, or later
//   from the thread itself or from the UI thread while the thread waits in
//   Synchronize.
// - FatalException is read once Finished() is true, or in OnTerminate.
// - The end notification and Synchronize need the UI thread to serve
//   hand-offs: its event loop, CheckSynchronize, or WaitFor on the UI thread.
// - A class whose Execute uses its own members must stop the thread before
//   those members go (TThread's destructor runs after them), e.g. by calling
//   Terminate() and WaitFor() in its own destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "MainThread.h"

namespace gander {

class TThread {
 public:
  // A suspended thread begins at Resume. One that is not suspended must be
  // created on the UI thread (std::logic_error otherwise): Execute cannot
  // begin before the derived constructors have finished, so the new thread
  // first waits for a hand-off that the UI thread serves once it is back in
  // its loop (or in CheckSynchronize, or in WaitFor).
  explicit TThread(bool createSuspended);
  // A running thread: Terminate() and WaitFor(). A never-started one is just
  // freed. Destroying a thread inside its own hand-off cannot be done
  // safely (it waits for this very hand-off) and aborts the program with a
  // message.
  virtual ~TThread();

  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts a suspended thread; later calls do nothing.
  void Resume();
  // Sets the termination request that Execute polls, wakes
  // WaitForTermination and calls TerminateRequested.
  void Terminate();
  bool Terminated() const;
  // True once the thread body and the end notification have run.
  bool Finished() const;
  // Waits for Finished(). On the UI thread it keeps serving hand-offs
  // meanwhile, so it returns after OnTerminate ran. Throws std::logic_error
  // instead of waiting forever: from the thread itself, from inside one of
  // its own hand-offs, for a thread never started, or for one that frees
  // itself.
  void WaitFor();
  void SetFreeOnTerminate(bool freeOnTerminate);
  bool FreeOnTerminate() const;
  // Runs on the UI thread after Execute returned. An exception escaping it is
  // kept in FatalException unless one from Execute is kept already.
  void SetOnTerminate(std::function<void(TThread&)> onTerminate);
  // What escaped Execute, if anything.
  std::exception_ptr FatalException() const;

 protected:
  // The thread body. It polls Terminated() to end on request.
  virtual void Execute() = 0;

  // For the body: waits until termination is requested or timeout has
  // passed, and returns Terminated(). A pause in the body that a stop
  // request cuts short.
  bool WaitForTermination(std::chrono::milliseconds timeout);

  // Called by Terminate, on the calling thread, after the request is set: a
  // body that waits on something of its own wakes it here. Not called once
  // the derived object is gone (Terminate from ~TThread).
  virtual void TerminateRequested() {}

  // Runs method on the UI thread and waits until it has run; an exception
  // raised there is rethrown here. Called on the UI thread itself, it runs
  // method directly. Never allocates.
  template <class F>
  void Synchronize(F&& method) {
    SendToMainThread(std::forward<F>(method), this);
  }

 private:
  void Start();
  void Run() noexcept;
  void RunExecute() noexcept;
  void NotifyTerminated() noexcept;
  static void FreeSelf(void* thread) noexcept;

  std::thread FHandle;
  const bool FCreateSuspended;
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FTerminated{false};
  std::mutex FTerminateMutex;  // pairs FTerminateRequested with FTerminated
  std::condition_variable FTerminateRequested;
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::function<void(TThread&)> FOnTerminate;
  std::exception_ptr FFatalException;
  TSyncRequest FFreeRequest;  // posted at the end when FreeOnTerminate
};

}  // namespace gander
