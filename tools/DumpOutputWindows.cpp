// ganderdump's output on Windows: every line through the C library's stream,
// which the console, a pipe and a file all take. The Linux build's
// non-blocking writes, poll() and wake-up descriptor have no counterpart
// here, so a reader that stops reading can hold a write up (see the README).
#include <cerrno>
#include <cstdio>

#include "tools/DumpOutput.h"

TDumpOutput::TDumpOutput(FILE* file, size_t bufferSize) : FFile(file), FSize(bufferSize) {}

void TDumpOutput::OpenOwnDescriptor() {}

bool TDumpOutput::AppendAndWrite(std::span<const char> line) {
  if (FAbandoned.load(std::memory_order_acquire)) {
    ++FDroppedLines;
    return false;
  }
  if (FError != 0) {
    return false;
  }
  if (std::fwrite(line.data(), line.size(), 1, FFile) != 1) {
    FError = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

bool TDumpOutput::Flush() {
  if (FError != 0) {
    return false;
  }
  if (std::fflush(FFile) != 0) {
    FError = errno != 0 ? errno : EIO;
    return false;
  }
  return !FAbandoned.load(std::memory_order_acquire) || FDroppedLines == 0;
}

void TDumpOutput::Abandon() {
  FAbandoned.store(true, std::memory_order_release);
}
