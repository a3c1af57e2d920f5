// ganderdump's capture file, written on a thread of its own where the
// machine has the cores for it: the thread that takes the frames (the
// capture thread, which drains the kernel's ring) then only copies each
// into a buffer and never waits on the file's write(), which on a fast link
// takes most of a core (tmpfs allocating pages, a disk that stalls). Full
// buffers go to the writer thread through a bounded queue and come back
// empty. On fewer cores the writer thread would only take turns with the
// capture thread and the kernel's delivery, and costs the copy and the
// hand-overs besides: there the frames are written on the taking thread,
// as the library's writer does (measured on 2 and on 4 or more cores:
// docs/benchmarks.md, "Several sending CPUs, and ganderdump -w on a thread
// of its own").
//
// When the queue is full (the file takes frames more slowly than they come)
// Write waits for the writer to give a buffer back: the taking thread then
// drains the ring no further, so the ring fills and the kernel drops the
// frames that follow and counts them as dropped. Nothing is lost without a
// count, and a frame the ring drops costs no CPU, where one taken only to
// be thrown away costs the copy out of the ring.
//
// Every guarantee of gander::TSaveFileWriter holds, as it does the writing:
// private files, no link followed, whole records, rotation, and on failure
// (a full disk) a file cut back to its last whole record, after which no
// more frames are taken and Close throws why.
//
// Thread rules: Write on one taking thread at a time; Close (and the
// destructor) once that thread takes no more frames and the hand-over
// synchronises (e.g. it was joined). onFailure runs once, on the writer
// thread, when a write there fails: it may only ask for the capture to
// stop. Without a writer thread the failing Write's false says it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "gander/Frame.h"
#include "gander/SaveFileWriter.h"

struct TSaveFileQueueShape {
  // In the queue and in hand, together; 0: no writer thread, Write writes.
  size_t Buffers = 8;
  size_t BufferBytes = size_t{256} << 10;  // frames gathered before a hand-over
};

// The fewest CPUs this process may run on for the writer thread to pay.
inline constexpr unsigned WriterThreadLeastCpus = 4;

// The default shape, or no writer thread when this process may run on
// fewer than WriterThreadLeastCpus CPUs (tools/UsableCpus.h).
TSaveFileQueueShape SaveFileQueueShapeForThisMachine();

class TSaveFileThread {
 public:
  // Opens the first file as gander::TSaveFileWriter does (throws its TError
  // there) and starts the writer thread.
  TSaveFileThread(const gander::TSaveFileOptions& options, std::function<void()> onFailure,
                  TSaveFileQueueShape shape = SaveFileQueueShapeForThisMachine());
  // Closes as Close does; a failure is not raised here: call Close.
  ~TSaveFileThread();
  TSaveFileThread(const TSaveFileThread&) = delete;
  TSaveFileThread& operator=(const TSaveFileThread&) = delete;

  // Taking thread: the frame is copied (cut to the snapshot length) and
  // goes to the file in turn. False once writing has failed: the frame is
  // not taken, nor are later ones. Waits while the queue is full.
  bool Write(const gander::TFrame& frame);
  // The counts the file ends with (gander::TSaveFileWriter::SetCounts),
  // given to the writer once its thread is done. Main thread, before Close.
  void SetCounts(uint32_t interface, const gander::TSaveFileCounts& counts) {
    FCounts = {interface, counts};
  }
  // Hands the last frames over, waits until all are written and closes
  // the file. Throws gander::TError when a write failed (the first
  // failure) or the last frames did not reach the file; again when called
  // again after that.
  void Close();
  // After Close: frames Write took that never reached the file because an
  // earlier write failed.
  uint64_t Unwritten() const { return FUnwritten; }

 private:
  struct TBuffer;

  bool WriteHere(const gander::TFrame& frame);
  bool HandOver();
  void WriteBuffers();
  void WriteBuffer(const TBuffer& buffer);
  void Fail(std::exception_ptr failure);

  gander::TSaveFileWriter FWriter;  // the writer thread's while it runs
  std::optional<std::pair<uint32_t, gander::TSaveFileCounts>> FCounts;
  std::function<void()> FOnFailure;
  const bool FThreaded;
  const size_t FBufferBytes;
  const uint32_t FSnapLength;
  std::unique_ptr<TBuffer> FCurrent;  // the taking thread's own

  std::mutex FLock;
  std::condition_variable FFilled;                      // a buffer to write, or the end
  std::condition_variable FFreed;                       // a buffer given back, or a failure
  std::deque<std::unique_ptr<TBuffer>> FFilledBuffers;  // guarded by FLock
  std::vector<std::unique_ptr<TBuffer>> FFreeBuffers;   // guarded by FLock
  bool FEnding = false;                                 // guarded by FLock
  // Set by the writer thread under FLock; the taking thread looks at it
  // without the lock for every frame.
  std::atomic<bool> FFailed{false};
  // The first failure, set by the writer thread before FFailed and read
  // after the join; without a writer thread, the taking thread's.
  std::exception_ptr FFailure;
  uint64_t FUnwritten = 0;  // the writer thread's until the join
  bool FClosed = false;
  std::thread FThread;  // last: starts once the rest is there; none: Write writes
};
