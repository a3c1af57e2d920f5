// ganderdump's output on Windows: every line through the C library's stream,
// which a pipe and a file take, or, on a console, straight to the console in
// one write. The Linux build's non-blocking writes, poll() and wake-up
// descriptor have no counterpart here, so a reader that stops reading can
// hold a write up (see the README).
//
// Rows (standard output) and messages (standard error) share the console.
// The C runtime writes its unbuffered standard error in pieces, so under a
// console the two interleave inside a line; each console line is therefore
// one WriteFile, and one lock, shared by both outputs, keeps a line whole
// against the other's.
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "tools/DumpOutput.h"

namespace gander {

namespace {

std::mutex& ConsoleLock() {
  static std::mutex lock;
  return lock;
}

// The console FILE writes to, or nullptr when it writes elsewhere.
HANDLE ConsoleOf(FILE* file) {
  const int descriptor = _fileno(file);
  if (descriptor < 0) {
    return nullptr;
  }
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? handle : nullptr;
}

// The line as the console takes it in text mode: CR LF for each LF.
std::string ConsoleText(std::span<const char> line) {
  std::string text;
  text.reserve(line.size() + 2);
  for (char c : line) {
    if (c == '\n') {
      text += '\r';
    }
    text += c;
  }
  return text;
}

// One write of a whole line; false when the console refused it.
bool WriteConsoleLine(FILE* file, HANDLE console, std::span<const char> line) {
  const std::string text = ConsoleText(line);
  std::lock_guard lock(ConsoleLock());
  // What the stream holds (earlier lines written through stdio) goes first.
  std::fflush(file);
  DWORD written = 0;
  return WriteFile(console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

}  // namespace

// A console is asked for once: each line then goes to it as it comes.
TDumpOutput::TDumpOutput(FILE* file, size_t bufferSize) : FFile(file), FSize(bufferSize) {
  if (ConsoleOf(file) != nullptr) {
    FKind = TKind::Other;
    FLineByLine = true;
  }
}

void TDumpOutput::OpenOwnDescriptor() {}

bool TDumpOutput::AppendAndWrite(std::span<const char> line) {
  if (FAbandoned.load(std::memory_order_acquire)) {
    ++FDroppedLines;
    return false;
  }
  if (FError != 0) {
    return false;
  }
  if (FKind == TKind::Other) {
    if (!WriteConsoleLine(FFile, ConsoleOf(FFile), line)) {
      FError = EIO;
      return false;
    }
    return true;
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

}  // namespace gander
