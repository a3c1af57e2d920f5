// The frame queue alone, over the scripted driver's descriptors: buffers go
// out and come back in order, waits end on their stop test, and every frame
// dropped is counted.
#include "component/FrameQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/FakeDriver.h"

namespace gander {

namespace {

constexpr size_t Buffers = 3;

bool StopWhenSet(const void* flag) {
  return static_cast<const std::atomic<bool>*>(flag)->load();
}

class TFrameQueueTest : public ::testing::Test {
 protected:
  TFrameQueue::TStopTest Stop() const { return {&StopWhenSet, &FStopped}; }

  // Takes a free buffer and hands it back with frames queued in it.
  TFrameQueue::TBuffer& Fill(size_t frames) {
    TFrameQueue::TBuffer* buffer = nullptr;
    EXPECT_EQ(FQueue.TakeFree(buffer, Stop()), TFrameQueue::TWake::Ready);
    for (size_t i = 0; i < frames; ++i) {
      EXPECT_TRUE(buffer->Add({buffer->FBytes.get() + i, 14, 14, 0, 0, 0, 0}));
    }
    FQueue.Finish(*buffer);
    return *buffer;
  }

  TFakeDriver FDriver;
  std::atomic<bool> FStopped{false};
  TFrameQueue FQueue{Buffers, 1024, 16};
};

TEST_F(TFrameQueueTest, FilledBuffersComeOutOldestFirstAndEmptyOnesAreFreeAtOnce) {
  TFrameQueue::TBuffer& first = Fill(2);
  Fill(0);  // nothing to deliver: free again
  TFrameQueue::TBuffer& second = Fill(1);
  EXPECT_EQ(FQueue.ReadyCount(), 2u);
  ASSERT_TRUE(FQueue.TakeClaim(Stop()));
  EXPECT_EQ(FQueue.Oldest(), &first);
  first.FNextFrame = first.FFrameCount;
  FQueue.PopOldest();
  EXPECT_EQ(FQueue.Oldest(), &second);
  FQueue.ReleaseClaim();
}

TEST_F(TFrameQueueTest, WaitsEndOnTheirStopTestAndDropsAreCounted) {
  TFrameQueue::TBuffer& partly = Fill(4);
  partly.FNextFrame = 1;  // one of its frames went out already
  Fill(2);
  Fill(5);
  // All buffers wait: the next receive must wait too, until stopped.
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    FStopped.store(true);
    FQueue.Wake();
  });
  TFrameQueue::TBuffer* buffer = nullptr;
  // Frames wait with nobody asked to deliver them: the wait says so first.
  EXPECT_EQ(FQueue.TakeFree(buffer, Stop()), TFrameQueue::TWake::Undelivered);
  EXPECT_EQ(FQueue.ChooseDeliverer(true), TFrameQueue::TDeliverer::Ask);
  EXPECT_EQ(FQueue.ChooseDeliverer(true), TFrameQueue::TDeliverer::None);  // asked once
  EXPECT_EQ(FQueue.TakeFree(buffer, Stop()), TFrameQueue::TWake::Stopped);
  stopper.join();

  EXPECT_TRUE(FQueue.BeginDrain());
  EXPECT_FALSE(FQueue.EndDrain(false));
  EXPECT_EQ(FQueue.End(true), 3u + 2u + 5u);
  EXPECT_TRUE(FQueue.Ended());
  EXPECT_EQ(FQueue.ReadyCount(), 0u);
  EXPECT_EQ(FQueue.ChooseDeliverer(false), TFrameQueue::TDeliverer::None);
}

TEST_F(TFrameQueueTest, ADrainThatFindsTheClaimTakenLeavesItToItsHolder) {
  Fill(1);
  ASSERT_TRUE(FQueue.TakeClaim(Stop()));
  EXPECT_FALSE(FQueue.BeginDrain());
  FQueue.ReleaseClaim();
  ASSERT_TRUE(FQueue.BeginDrain());
  // Frames still wait after a drain that ran out of budget: ask again.
  EXPECT_TRUE(FQueue.EndDrain(true));
  EXPECT_EQ(FQueue.DropAll(), 1u);
}

}  // namespace

}  // namespace gander
