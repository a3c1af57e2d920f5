// Where ganderdump's lines go: a large buffer written out in big writes, and
// writes that can be given up.
//
// A reader that stops reading (a full pipe nobody drains, a terminal after
// Ctrl-S) must not keep the program from ending. So the writer never sits in
// a write() that can stall: it waits in poll() on the output together with a
// wake-up descriptor that Abandon() signals, and it writes to an output that
// can stall only as much as the output is known to take at once, cut after
// a whole line: all it can hold when a pipe is empty, else at most PIPE_BUF
// bytes, which a pipe takes whole or not at all. What a pipe's reader gets
// therefore ends with a whole line however the program stops. Files and
// devices such as /dev/null never stall and get plain big writes.
//
// Thread rules: Append and Flush run on one thread at a time (the thread
// that takes the frames while capture runs, the main thread after it);
// Abandon may run on any thread at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "base/FileDescriptor.h"

namespace gander {

class TDumpOutput {
 public:
  static constexpr size_t DefaultBufferSize = size_t{1} << 20;

  // Lines go to file's descriptor, past file's own buffer (flushed first).
  // A stream without a descriptor (a memory stream) gets them through stdio.
  // Throws std::system_error when the wake-up descriptor cannot be made.
  explicit TDumpOutput(FILE* file, size_t bufferSize = DefaultBufferSize);

  // For an output that may stall (a pipe, a terminal): opens it again
  // through /proc/self/fd, non-blocking, for the writes from now on. Call
  // it once the program runs as the user it writes as (after a start as
  // root has dropped root: the opening is checked against that user), and
  // before lines come from another thread. The new opening is for writing
  // only, and made only where the descriptor itself may write: an output
  // opened read-only stays unwritable. Without it (or when the opening is
  // refused) lines go through the shared descriptor, with the small race
  // described at the top.
  void OpenOwnDescriptor();
  // From now on each line is written out as it comes, as on a terminal
  // (ganderdump -l). Before lines come from another thread.
  void SetLineByLine() { FLineByLine = true; }
  // Does not flush: whether to wait for the output is the owner's choice.
  ~TDumpOutput() = default;
  TDumpOutput(const TDumpOutput&) = delete;
  TDumpOutput& operator=(const TDumpOutput&) = delete;

  // Adds one line, ending in '\n' (kept whole up to PIPE_BUF bytes); writes
  // the buffer out when it is full, or at once on a terminal. False once lines
  // can no longer be written: a write failed, or the output was abandoned
  // and lines were dropped.
  bool Append(std::span<const char> line) {
    if (FKind != TKind::Stream && !FLineByLine && FSize - FEnd >= line.size()) {
      std::memcpy(FBuffer.get() + FEnd, line.data(), line.size());
      FEnd += line.size();
      return true;
    }
    return AppendAndWrite(line);
  }
  // Writes out everything buffered, waiting for the output as long as it
  // takes unless abandoned; false as for Append.
  bool Flush();

  // From now on write only what the output takes at once and drop the rest;
  // wakes a writer that waits. Any thread.
  void Abandon();

  // After the writing ended: the errno of a failed write (0: none), and the
  // number of lines dropped because the output was abandoned.
  int Error() const { return FError; }
  uint64_t DroppedLines() const { return FDroppedLines; }

 private:
  enum class TKind {
    Stream,  // no descriptor: through stdio
    Steady,  // never stalls: a regular file, a block device, /dev/null
    Pipe,    // a pipe or FIFO
    Other,   // may stall: a terminal, a socket
  };

  bool AppendAndWrite(std::span<const char> line);
  size_t ChunkNow(size_t pending);
  bool WaitWritable();
  void Drop();

  FILE* FFile;
  TKind FKind = TKind::Stream;
  int FFd = -1;              // where the writes go: FOwnFd, or FFile's own
  TFileDescriptor FOwnFd;    // a non-blocking opening of the same output
  TFileDescriptor FWake;     // eventfd, readable once abandoned
  size_t FPipeCapacity = 0;  // bytes an empty pipe takes
  bool FLineByLine = false;  // a terminal sees each line as it comes
  bool FMustWait = false;    // the last write found no room
  std::unique_ptr<char[]> FBuffer;
  size_t FSize;
  size_t FStart = 0;  // first byte not yet written
  size_t FEnd = 0;    // one past the last byte buffered
  int FError = 0;
  uint64_t FDroppedLines = 0;
  std::atomic<bool> FAbandoned{false};
};

}  // namespace gander
