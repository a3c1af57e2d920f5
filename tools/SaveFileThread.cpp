#include "tools/SaveFileThread.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "gander/Error.h"
#include "tools/UsableCpus.h"

namespace gander {

namespace {

// What a buffer holds of each frame before its bytes; records start at
// multiples of its alignment.
struct TRecordHeader {
  gander::TClock::time_point Time;
  uint32_t OriginalLength;
  uint32_t Bytes;
};

constexpr size_t AlignedRecordBytes(size_t bytes) {
  constexpr size_t alignment = alignof(TRecordHeader);
  return (sizeof(TRecordHeader) + bytes + alignment - 1) / alignment * alignment;
}

}  // namespace

TSaveFileQueueShape SaveFileQueueShapeForThisMachine() {
  if (UsableCpus() < WriterThreadLeastCpus) {
    return {.Buffers = 0};
  }
  return {};
}

struct TSaveFileThread::TBuffer {
  TBuffer(size_t capacity, uint32_t lane)
      : Bytes(std::make_unique_for_overwrite<std::byte[]>(capacity)), Lane(lane) {}
  std::unique_ptr<std::byte[]> Bytes;
  uint32_t Lane;  // the lane whose frames it holds; set as it is taken
  size_t Used = 0;
  uint64_t Frames = 0;
};

namespace {

// One lane's frames in a batch of buffers, read in order.
class TLaneFrames {
 public:
  template <typename TBuffer>
  void Add(const TBuffer& buffer) {
    if (buffer.Frames != 0) {
      FBuffers.push_back({buffer.Bytes.get(), buffer.Used, buffer.Frames});
      FLeft += buffer.Frames;
    }
  }
  bool Empty() const { return FLeft == 0; }
  uint64_t Left() const { return FLeft; }
  // The next frame's header; only when not Empty.
  TRecordHeader Head() const {
    TRecordHeader header;
    std::memcpy(&header, FBuffers[FBuffer].Bytes + FOffset, sizeof header);
    return header;
  }
  gander::TFrame Frame(const TRecordHeader& header) const {
    return {.Bytes = {FBuffers[FBuffer].Bytes + FOffset + sizeof header, header.Bytes},
            .OriginalLength = header.OriginalLength,
            .Time = header.Time};
  }
  void Advance(const TRecordHeader& header) {
    --FLeft;
    FOffset += AlignedRecordBytes(header.Bytes);
    if (FOffset >= FBuffers[FBuffer].Used) {
      ++FBuffer;
      FOffset = 0;
    }
  }

 private:
  struct TPart {
    const std::byte* Bytes;
    size_t Used;
    uint64_t Frames;
  };
  std::vector<TPart> FBuffers;
  size_t FBuffer = 0;
  size_t FOffset = 0;
  uint64_t FLeft = 0;
};

}  // namespace

TSaveFileThread::TSaveFileThread(const gander::TSaveFileOptions& options,
                                 std::function<void()> onFailure, TSaveFileQueueShape shape,
                                 const std::vector<uint32_t>& lanes)
    : FWriter(options),
      FOnFailure(std::move(onFailure)),
      FThreaded(shape.Buffers != 0),
      FBufferBytes(std::max<size_t>(shape.BufferBytes, 1)),
      FSnapLength(options.SnapLength),
      FLanes(lanes.empty() ? std::max<size_t>(options.Interfaces.size(), 1) : lanes.size()) {
  const size_t interfaces = std::max<size_t>(options.Interfaces.size(), 1);
  for (uint32_t lane = 0; lane < FLanes.size(); ++lane) {
    FLanes[lane].Interface = lanes.empty() ? lane : lanes[lane];
    if (FLanes[lane].Interface >= interfaces) {
      throw std::out_of_range("a lane of an interface the file does not list");
    }
  }
  if (!FThreaded) {
    return;
  }
  // A buffer takes one more frame than its size says, so that one frame of
  // the longest snapshot always fits an empty one.
  const size_t capacity = FBufferBytes + AlignedRecordBytes(FSnapLength);
  for (uint32_t lane = 0; lane < FLanes.size(); ++lane) {
    FLanes[lane].Current = std::make_unique<TBuffer>(capacity, lane);
  }
  // Each lane holds one; the rest go round, at least one.
  for (size_t i = 1; i < std::max<size_t>(shape.Buffers, 2); ++i) {
    FFreeBuffers.push_back(std::make_unique<TBuffer>(capacity, 0));
  }
  FThread = std::thread([this] { WriteBuffers(); });
}

TSaveFileThread::~TSaveFileThread() {
  try {
    Close();
  } catch (const gander::TError&) {
    // Close tells a caller who asks; a destructor only releases.
  }
}

bool TSaveFileThread::Write(const gander::TFrame& frame, uint32_t laneIndex) {
  TLane& lane = FLanes.at(laneIndex);
  if (FFailed.load(std::memory_order_relaxed)) [[unlikely]] {
    return false;
  }
  if (!FThreaded) {
    return WriteHere(frame, lane);
  }
  const size_t bytes = std::min<size_t>(frame.Bytes.size(), FSnapLength);
  const size_t recordBytes = AlignedRecordBytes(bytes);
  TBuffer* current = lane.Current.get();
  if (current->Used != 0 && current->Used + recordBytes > FBufferBytes) {
    if (!HandOver(lane)) {
      return false;
    }
    current = lane.Current.get();
  }
  std::byte* record = current->Bytes.get() + current->Used;
  const TRecordHeader header{.Time = frame.Time,
                             .OriginalLength = frame.OriginalLength,
                             .Bytes = static_cast<uint32_t>(bytes)};
  std::memcpy(record, &header, sizeof header);
  std::memcpy(record + sizeof header, frame.Bytes.data(), bytes);
  current->Used += recordBytes;
  ++current->Frames;
  return true;
}

// Without a writer thread: the frame goes to the writer at once.
bool TSaveFileThread::WriteHere(const gander::TFrame& frame, const TLane& lane) {
  // One lane has one taking thread: no lock to take.
  std::unique_lock lock(FWriteHereLock, std::defer_lock);
  if (FLanes.size() > 1) {
    lock.lock();
    if (FFailed.load(std::memory_order_relaxed)) {
      return false;
    }
  }
  try {
    FWriter.Write(frame, {.Interface = lane.Interface});
    return true;
  } catch (const gander::TError&) {
    FFailure = std::current_exception();
    FFailed.store(true, std::memory_order_relaxed);
    return false;
  }
}

// The lane's buffer to the writer, and an empty one back: waits while
// every other buffer is queued. False when writing failed meanwhile.
bool TSaveFileThread::HandOver(TLane& lane) {
  const uint32_t index = lane.Current->Lane;
  std::unique_lock lock(FLock);
  FFilledBuffers.push_back(std::move(lane.Current));
  FFilled.notify_one();
  FFreed.wait(lock, [this] { return !FFreeBuffers.empty() || FFailed.load(); });
  if (FFreeBuffers.empty()) {
    return false;
  }
  lane.Current = std::move(FFreeBuffers.back());
  FFreeBuffers.pop_back();
  lane.Current->Lane = index;
  return !FFailed.load();
}

uint64_t TSaveFileThread::Unwritten() const {
  uint64_t unwritten = 0;
  for (const TLane& lane : FLanes) {
    unwritten += lane.Unwritten;
  }
  return unwritten;
}

void TSaveFileThread::Close() {
  if (!FClosed) {
    FClosed = true;
    {
      std::lock_guard lock(FLock);
      for (TLane& lane : FLanes) {
        if (lane.Current && lane.Current->Frames != 0) {
          FFilledBuffers.push_back(std::move(lane.Current));
        }
      }
      FEnding = true;
    }
    FFilled.notify_one();
    if (FThread.joinable()) {
      FThread.join();
    }
    try {
      for (const auto& [interface, counts] : FCounts) {
        FWriter.SetCounts(interface, counts);
      }
      FWriter.Close();
    } catch (const gander::TError&) {
      if (!FFailure) {
        FFailure = std::current_exception();
      }
    }
  }
  if (FFailure) {
    std::rethrow_exception(FFailure);
  }
}

// The writer thread: every buffer handed over by then, merged, until
// Close has handed the last ones over.
void TSaveFileThread::WriteBuffers() {
  std::unique_lock lock(FLock);
  TBuffers batch;
  for (;;) {
    FFilled.wait(lock, [this] { return !FFilledBuffers.empty() || FEnding; });
    if (FFilledBuffers.empty()) {
      return;
    }
    batch.swap(FFilledBuffers);
    const bool failed = FFailed.load(std::memory_order_relaxed);
    lock.unlock();
    if (failed) {
      for (const auto& buffer : batch) {
        FLanes[buffer->Lane].Unwritten += buffer->Frames;
      }
    } else {
      WriteMerged(batch);
    }
    for (auto& buffer : batch) {
      buffer->Used = 0;
      buffer->Frames = 0;
    }
    lock.lock();
    for (auto& buffer : batch) {
      FFreeBuffers.push_back(std::move(buffer));
    }
    batch.clear();
    FFreed.notify_all();
  }
}

// The frames of the buffers, the earliest of the lanes' next ones first:
// each lane's own frames stay in their order, even where their times do
// not (a clock set back).
void TSaveFileThread::WriteMerged(const TBuffers& buffers) {
  std::vector<TLaneFrames> lanes(FLanes.size());
  for (const auto& buffer : buffers) {
    lanes[buffer->Lane].Add(*buffer);
  }
  for (;;) {
    size_t earliest = lanes.size();
    TRecordHeader head{};
    for (size_t lane = 0; lane < lanes.size(); ++lane) {
      if (lanes[lane].Empty()) {
        continue;
      }
      const TRecordHeader next = lanes[lane].Head();
      if (earliest == lanes.size() || next.Time < head.Time) {
        earliest = lane;
        head = next;
      }
    }
    if (earliest == lanes.size()) {
      return;
    }
    try {
      FWriter.Write(lanes[earliest].Frame(head), {.Interface = FLanes[earliest].Interface});
    } catch (const gander::TError&) {
      for (size_t lane = 0; lane < lanes.size(); ++lane) {
        FLanes[lane].Unwritten += lanes[lane].Left();
      }
      Fail(std::current_exception());
      return;
    }
    lanes[earliest].Advance(head);
  }
}

// Writer thread: no frame is taken after a failure, and the taking threads
// waiting for a buffer go on to learn of it.
void TSaveFileThread::Fail(std::exception_ptr failure) {
  FFailure = std::move(failure);
  {
    std::lock_guard lock(FLock);
    FFailed.store(true);
  }
  FFreed.notify_all();
  if (FOnFailure) {
    FOnFailure();
  }
}

}  // namespace gander
