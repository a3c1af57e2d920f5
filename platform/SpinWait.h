// Bounded busy-waiting, for the short waits of the UI-thread hand-off where
// sleeping and waking would cost more than the wait itself.
//
// Thread rules: SpinUntil is a plain function. One TAdaptiveSpin may be used
// by several threads at once; they share what it learnt.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>

// A CPU pause: lets the sibling hyperthread run and saves power while spinning.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Busy-waits for ready() with a CPU pause between checks, at most budget.
// Returns ready() as last seen.
template <class TReady>
bool SpinUntil(TReady ready, std::chrono::nanoseconds budget) {
  if (budget <= std::chrono::nanoseconds::zero()) {
    return ready();
  }
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (unsigned i = 1;; ++i) {
    if (ready()) {
      return true;
    }
    CpuRelax();
    // Reading the clock costs more than a check; do it now and then.
    if (i % 16 == 0 && std::chrono::steady_clock::now() >= deadline) {
      return ready();
    }
  }
}

// Spins only while spinning pays. A spin pays when the other thread runs on
// a CPU of its own; when the threads share a CPU, every spin only delays the
// one being waited for. So each spin that ends empty-handed halves the next
// budget, down to none; one that succeeds restores the full budget; and
// every ProbeInterval-th wait spins in full to find out whether spinning
// pays again.
class TAdaptiveSpin {
 public:
  static constexpr unsigned ProbeInterval = 64;
  static constexpr unsigned MaxHalvings = 6;

  explicit constexpr TAdaptiveSpin(std::chrono::nanoseconds full) : FFull(full) {}

  template <class TReady>
  bool Spin(TReady ready) {
    const unsigned halvings = FHalvings.load(std::memory_order_relaxed);
    const unsigned call = FCalls.load(std::memory_order_relaxed);
    FCalls.store(call + 1, std::memory_order_relaxed);
    const bool probe = call % ProbeInterval == 0;
    if (!probe && halvings >= MaxHalvings) {
      return ready();
    }
    const bool paid = SpinUntil(ready, probe ? FFull : FFull / (1u << halvings));
    FHalvings.store(paid ? 0 : std::min(halvings + 1, MaxHalvings), std::memory_order_relaxed);
    return paid;
  }

  // The budget the next ordinary (not probing) spin gets.
  std::chrono::nanoseconds NextBudget() const {
    const unsigned halvings = FHalvings.load(std::memory_order_relaxed);
    return halvings >= MaxHalvings ? std::chrono::nanoseconds::zero() : FFull / (1u << halvings);
  }

 private:
  const std::chrono::nanoseconds FFull;
  // Relaxed: a lost update only costs one spin of the wrong length.
  std::atomic<unsigned> FHalvings{0};
  std::atomic<unsigned> FCalls{0};
};
