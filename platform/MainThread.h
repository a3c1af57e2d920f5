// The UI thread and the hand-off of work to it.
//
// Worker threads queue small requests for the UI thread; the UI thread runs
// them when it calls CheckSynchronize (an event loop calls it after the wake
// hook fired) or while it waits in TThread::WaitFor. A request lives on the
// sender's stack and the queue is intrusive, so a hand-off never allocates.
//
// Thread rules:
// - SetMainThread: any thread, at program start or otherwise while no
//   hand-off is queued or running.
// - SetWakeMainThread: any thread, any time (but not from inside the hook).
// - IsMainThread, SendToMainThread, PostToMainThread, NotifyMainThread,
//   IsServingHandOffOf: any thread.
// - CheckSynchronize, ServeHandOffsUntil: the UI thread only; other threads
//   get std::logic_error.
//
// Cost: one mutex and two condition variables. A sent request costs its
// sender a sleep and a wake; work that crosses often should cross in
// batches, as captured frames do (one posted request a receive).
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace gander {

// The calling thread becomes the UI thread. By default it is the thread that
// ran static initialisation, i.e. main's thread.
void SetMainThread();
bool IsMainThread();

// Called, from any thread, when a hand-off was queued while the UI thread is
// not looking; at most one such call is outstanding until the next
// CheckSynchronize. It must only schedule a later CheckSynchronize() on the
// UI thread: it must not block, must not throw (that ends the program, since
// a sender would be left waiting) and must not call SetWakeMainThread.
void SetWakeMainThread(std::function<void()> wake);

// Runs the queued hand-offs, in the order they were queued. When none is
// queued it waits up to timeoutMs for one. Returns whether any ran. A
// hand-off may itself call CheckSynchronize or TThread::WaitFor. UI thread
// only (std::logic_error otherwise).
bool CheckSynchronize(int timeoutMs = 0);

// One hand-off. The sender owns it (on its stack, or inside the object that
// a posted request frees); the UI thread links it into the queue, runs it
// and, for a sent request, marks it done, after which it never touches it
// again. The fields belong to the queue.
struct TSyncRequest {
  void (*Invoke)(void* method) = nullptr;
  void* Method = nullptr;
  const void* Sender = nullptr;  // who waits for it, for IsServingHandOffOf
  bool Posted = false;
  std::exception_ptr Error;
  TSyncRequest* Next = nullptr;   // queue link
  TSyncRequest* Outer = nullptr;  // the hand-off this one runs inside, if any
  bool Done = false;              // a sent request has run
};

// Queues request and waits until the UI thread has run it; an exception it
// raised is rethrown here. Called on the UI thread, runs it directly.
void SendRequest(TSyncRequest& request);

// Runs method on the UI thread and waits until it has run (see SendRequest).
// method is reached by reference, so this never allocates. sender names the
// waiting object for IsServingHandOffOf.
template <class F>
void SendToMainThread(F&& method, const void* sender = nullptr) {
  using TMethod = std::remove_reference_t<F>;
  TSyncRequest request;
  request.Invoke = [](void* m) { (*static_cast<TMethod*>(m))(); };
  request.Method = const_cast<void*>(static_cast<const void*>(std::addressof(method)));
  request.Sender = sender;
  SendRequest(request);
}

// Queues request without waiting. It must stay alive until it has run; its
// method may destroy the object that holds it, and may post the request
// again (it is out of the queue once it runs). An exception raised by it
// propagates to the UI thread's caller of CheckSynchronize or WaitFor.
// While it runs, IsServingHandOffOf(request.Sender) is true.
void PostToMainThread(TSyncRequest& request);

// Runs hand-offs until done is true. Whoever sets done must call
// NotifyMainThread afterwards, so a sleeping UI thread looks again.
// UI thread only.
void ServeHandOffsUntil(const std::atomic<bool>& done);

// Wakes the UI thread if it sleeps in CheckSynchronize or ServeHandOffsUntil.
// Any thread.
void NotifyMainThread();

// Whether the UI thread is, right now, running a hand-off that sender waits
// for (directly or further out, when hand-offs nest). False on other threads.
bool IsServingHandOffOf(const void* sender);

}  // namespace gander
