#include "tools/SaveFileThread.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "gander/Error.h"
#include "tools/UsableCpus.h"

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
  explicit TBuffer(size_t capacity)
      : Bytes(std::make_unique_for_overwrite<std::byte[]>(capacity)) {}
  std::unique_ptr<std::byte[]> Bytes;
  size_t Used = 0;
  uint64_t Frames = 0;
};

TSaveFileThread::TSaveFileThread(const gander::TSaveFileOptions& options,
                                 std::function<void()> onFailure, TSaveFileQueueShape shape)
    : FWriter(options),
      FOnFailure(std::move(onFailure)),
      FThreaded(shape.Buffers != 0),
      FBufferBytes(std::max<size_t>(shape.BufferBytes, 1)),
      FSnapLength(options.SnapLength) {
  if (!FThreaded) {
    return;
  }
  // A buffer takes one more frame than its size says, so that one frame of
  // the longest snapshot always fits an empty one.
  const size_t capacity = FBufferBytes + AlignedRecordBytes(FSnapLength);
  FCurrent = std::make_unique<TBuffer>(capacity);
  for (size_t i = 1; i < std::max<size_t>(shape.Buffers, 2); ++i) {
    FFreeBuffers.push_back(std::make_unique<TBuffer>(capacity));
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

bool TSaveFileThread::Write(const gander::TFrame& frame) {
  if (FFailed.load(std::memory_order_relaxed)) [[unlikely]] {
    return false;
  }
  if (!FThreaded) {
    return WriteHere(frame);
  }
  const size_t bytes = std::min<size_t>(frame.Bytes.size(), FSnapLength);
  const size_t recordBytes = AlignedRecordBytes(bytes);
  if (FCurrent->Used != 0 && FCurrent->Used + recordBytes > FBufferBytes && !HandOver()) {
    return false;
  }
  std::byte* record = FCurrent->Bytes.get() + FCurrent->Used;
  const TRecordHeader header{.Time = frame.Time,
                             .OriginalLength = frame.OriginalLength,
                             .Bytes = static_cast<uint32_t>(bytes)};
  std::memcpy(record, &header, sizeof header);
  std::memcpy(record + sizeof header, frame.Bytes.data(), bytes);
  FCurrent->Used += recordBytes;
  ++FCurrent->Frames;
  return true;
}

// Without a writer thread: the frame goes to the writer at once.
bool TSaveFileThread::WriteHere(const gander::TFrame& frame) {
  try {
    FWriter.Write(frame);
    return true;
  } catch (const gander::TError&) {
    FFailure = std::current_exception();
    FFailed.store(true, std::memory_order_relaxed);
    return false;
  }
}

// The current buffer to the writer, and an empty one back: waits while
// every other buffer is queued. False when writing failed meanwhile.
bool TSaveFileThread::HandOver() {
  std::unique_lock lock(FLock);
  FFilledBuffers.push_back(std::move(FCurrent));
  FFilled.notify_one();
  FFreed.wait(lock, [this] { return !FFreeBuffers.empty() || FFailed.load(); });
  if (FFreeBuffers.empty()) {
    return false;
  }
  FCurrent = std::move(FFreeBuffers.back());
  FFreeBuffers.pop_back();
  return !FFailed.load();
}

void TSaveFileThread::Close() {
  if (!FClosed) {
    FClosed = true;
    {
      std::lock_guard lock(FLock);
      if (FCurrent && FCurrent->Frames != 0) {
        FFilledBuffers.push_back(std::move(FCurrent));
      }
      FEnding = true;
    }
    FFilled.notify_one();
    if (FThread.joinable()) {
      FThread.join();
    }
    try {
      if (FCounts) {
        FWriter.SetCounts(FCounts->first, FCounts->second);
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

// The writer thread: buffers in the order they were filled, until Close
// has handed the last one over.
void TSaveFileThread::WriteBuffers() {
  std::unique_lock lock(FLock);
  for (;;) {
    FFilled.wait(lock, [this] { return !FFilledBuffers.empty() || FEnding; });
    if (FFilledBuffers.empty()) {
      return;
    }
    std::unique_ptr<TBuffer> buffer = std::move(FFilledBuffers.front());
    FFilledBuffers.pop_front();
    const bool failed = FFailed.load(std::memory_order_relaxed);
    lock.unlock();
    if (failed) {
      FUnwritten += buffer->Frames;
    } else {
      WriteBuffer(*buffer);
    }
    buffer->Used = 0;
    buffer->Frames = 0;
    lock.lock();
    FFreeBuffers.push_back(std::move(buffer));
    FFreed.notify_one();
  }
}

void TSaveFileThread::WriteBuffer(const TBuffer& buffer) {
  uint64_t written = 0;
  for (size_t next = 0; next < buffer.Used; ++written) {
    TRecordHeader header;
    std::memcpy(&header, buffer.Bytes.get() + next, sizeof header);
    try {
      FWriter.Write({.Bytes = {buffer.Bytes.get() + next + sizeof header, header.Bytes},
                     .OriginalLength = header.OriginalLength,
                     .Time = header.Time});
    } catch (const gander::TError&) {
      FUnwritten += buffer.Frames - written;
      Fail(std::current_exception());
      return;
    }
    next += AlignedRecordBytes(header.Bytes);
  }
}

// Writer thread: no frame is taken after a failure, and a taking thread
// waiting for a buffer goes on to learn of it.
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
