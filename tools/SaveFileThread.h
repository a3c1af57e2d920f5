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
// Several interfaces (a pcapng file's TSaveFileOptions::Interfaces), or
// several rings of one, may each have a taking thread of their own: each
// is a lane (by default one per interface) with
// its own buffer, so frames are copied without a lock and the lock is
// taken once per full buffer, as with one. The writer thread takes every
// buffer handed over by then and writes their frames merged by time,
// each lane's frames in the order they came. A quiet lane's
// frames reach the file a buffer at a time (or at Close), so they may
// follow later frames of a busy one. Without a writer thread the frames
// are written on the taking threads in turn: under a lock per frame when
// there are several lanes, in the order they came.
//
// Thread rules: Write for one lane on one taking thread at a time
// (several lanes: several threads at once); Close (and the
// destructor) once those threads take no more frames and the hand-over
// synchronises (e.g. they were joined). onFailure runs once, on the
// writer thread, when a write there fails: it may only ask for the
// capture to stop. Without a writer thread the failing Write's false
// says it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

namespace gander {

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
  // there) and starts the writer thread. lanes: the options' interface each
  // lane's frames are of, one entry per lane; empty, one lane per interface.
  // A lane of an interface the options do not list is std::out_of_range.
  TSaveFileThread(const gander::TSaveFileOptions& options, std::function<void()> onFailure,
                  TSaveFileQueueShape shape = SaveFileQueueShapeForThisMachine(),
                  const std::vector<uint32_t>& lanes = {});
  // Closes as Close does; a failure is not raised here: call Close.
  ~TSaveFileThread();
  TSaveFileThread(const TSaveFileThread&) = delete;
  TSaveFileThread& operator=(const TSaveFileThread&) = delete;

  // Lane's taking thread: the frame is copied (cut to the snapshot length)
  // and goes to the file in turn, as a frame of the lane's interface.
  // False once writing has failed: the frame is not taken, nor are later
  // ones. Waits while the queue is full. A lane there is not is a caller's
  // fault: std::out_of_range.
  bool Write(const gander::TFrame& frame, uint32_t lane = 0);
  // The counts the file ends with (gander::TSaveFileWriter::SetCounts),
  // given to the writer once its thread is done. Main thread, before Close.
  void SetCounts(uint32_t interface, const gander::TSaveFileCounts& counts) {
    FCounts.emplace_back(interface, counts);
  }
  // The lanes, at least one.
  uint32_t Lanes() const { return static_cast<uint32_t>(FLanes.size()); }
  // Hands the last frames over, waits until all are written and closes
  // the file. Throws gander::TError when a write failed (the first
  // failure) or the last frames did not reach the file; again when called
  // again after that.
  void Close();
  // After Close: frames Write took that never reached the file because an
  // earlier write failed, of all lanes or of one.
  uint64_t Unwritten() const;
  uint64_t Unwritten(uint32_t lane) const { return FLanes.at(lane).Unwritten; }

 private:
  struct TBuffer;
  using TBuffers = std::vector<std::unique_ptr<TBuffer>>;
  struct TLane {
    uint32_t Interface = 0;            // in the file
    std::unique_ptr<TBuffer> Current;  // its taking thread's own
    uint64_t Unwritten = 0;            // the writer's until the join
  };

  bool WriteHere(const gander::TFrame& frame, const TLane& lane);
  bool HandOver(TLane& lane);
  void WriteBuffers();
  void WriteMerged(const TBuffers& buffers);
  void Fail(std::exception_ptr failure);

  gander::TSaveFileWriter FWriter;  // the writer thread's while it runs
  std::vector<std::pair<uint32_t, gander::TSaveFileCounts>> FCounts;
  std::function<void()> FOnFailure;
  const bool FThreaded;
  const size_t FBufferBytes;
  const uint32_t FSnapLength;
  std::vector<TLane> FLanes;  // fixed at construction
  // Without a writer thread and with several lanes: one Write at a time.
  std::mutex FWriteHereLock;

  std::mutex FLock;
  std::condition_variable FFilled;  // a buffer to write, or the end
  std::condition_variable FFreed;   // a buffer given back, or a failure
  TBuffers FFilledBuffers;          // guarded by FLock, in hand-over order
  TBuffers FFreeBuffers;            // guarded by FLock
  bool FEnding = false;             // guarded by FLock
  // Set by the writer thread under FLock; the taking thread looks at it
  // without the lock for every frame.
  std::atomic<bool> FFailed{false};
  // The first failure, set by the writer thread before FFailed and read
  // after the join; without a writer thread, the taking thread's.
  std::exception_ptr FFailure;
  bool FClosed = false;
  std::thread FThread;  // last: starts once the rest is there; none: Write writes
};

}  // namespace gander
