// A capture in thread-safe mode pays one hand-off per frame, so a hand-off
// must not allocate. This executable replaces the global operator new to
// count allocations while hand-offs run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/Thread.h"
#include "tests/support/Serving.h"

using namespace gander;

namespace {

std::atomic<bool> Counting{false};
std::atomic<long> Allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  if (Counting.load(std::memory_order_relaxed)) {
    Allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

// g++ 12 takes free() inside a replacement operator delete for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

// Hands off Calls methods, with counting switched on (on the UI thread) only
// once both sides are warm.
class TCountedSender : public TThread {
 public:
  static constexpr int Calls = 2000;
  explicit TCountedSender(long& served) : TThread(true), FServed(served) {}

 protected:
  void Execute() override {
    long& served = FServed;
    for (int i = 0; i < 100; ++i) {
      Synchronize([&served] { ++served; });
    }
    Synchronize([] { Counting.store(true); });
    for (int i = 0; i < Calls; ++i) {
      Synchronize([&served, i] { served += i; });
    }
    Synchronize([] { Counting.store(false); });
  }

 private:
  long& FServed;
};

TEST(HandOffAllocationTest, HandOffsDoNotAllocate) {
  for (bool byWaitFor : {true, false}) {
    SCOPED_TRACE(byWaitFor ? "served by WaitFor" : "served by CheckSynchronize");
    Allocations.store(0);
    long served = 0;
    TCountedSender sender(served);
    sender.Resume();
    if (byWaitFor) {
      sender.WaitFor();
    } else {
      EXPECT_TRUE(ServeUntil([&] { return sender.Finished(); }));
    }
    EXPECT_EQ(served, 100 + long{TCountedSender::Calls} * (TCountedSender::Calls - 1) / 2);
    EXPECT_EQ(Allocations.load(), 0);
  }
}

}  // namespace
