// The component on Windows, in both delivery modes, over the stand-in
// Packet.dll (tests/windows/StandInPacket.cpp) beside this program: its
// first adapter's three frames arrive as OnCapture events, on the UI thread
// with ThreadSafe true and on the capture thread with ThreadSafe false.
// Prints what went wrong and exits 1; exits 0 when all held.
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "component/FrameText.h"
#include "component/Gander.h"
#include "platform/MainThread.h"

using namespace gander;

namespace {

const std::vector<std::string> ExpectedRows = {
    "020000-000001 0A1B2C-3D4E01 0806",
    "020000-000002 0A1B2C-3D4E02 0800",
    "020000-000003 0A1B2C-3D4E03 86DD",
};

struct TSeen {
  std::mutex Lock;
  std::vector<std::string> Rows;
  int OnMainThread = 0;
  int Elsewhere = 0;
};

bool RunMode(bool threadSafe) {
  const char* mode = threadSafe ? "ThreadSafe true" : "ThreadSafe false";
  TSeen seen;
  TGander gander(nullptr);
  gander.SetThreadSafe(threadSafe);
  gander.SetOnCapture([&seen](TCustomGander*, PETHERNET_HDR header, const char*) {
    TFrameLine row;
    FormatFrameLine(*header, row);
    std::lock_guard lock(seen.Lock);
    seen.Rows.emplace_back(row.data(), FrameLineLength - 1);  // without its newline
    (IsMainThread() ? seen.OnMainThread : seen.Elsewhere) += 1;
  });
  gander.SetAdapterIndex(0);
  gander.Open();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard lock(seen.Lock);
      if (seen.Rows.size() >= ExpectedRows.size()) {
        break;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      break;
    }
    if (threadSafe) {
      CheckSynchronize(50);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  gander.Close();

  bool good = true;
  if (seen.Rows != ExpectedRows) {
    std::printf("%s: rows differ; got %zu:\n", mode, seen.Rows.size());
    for (const std::string& row : seen.Rows) {
      std::printf("  %s\n", row.c_str());
    }
    good = false;
  }
  if (threadSafe ? seen.Elsewhere != 0 : seen.OnMainThread != 0) {
    std::printf("%s: %d events on the UI thread, %d elsewhere\n", mode, seen.OnMainThread,
                seen.Elsewhere);
    good = false;
  }
  std::printf("%s: %s\n", mode, good ? "ok" : "FAILED");
  return good;
}

}  // namespace

int main() {
  try {
    const bool direct = RunMode(false);
    const bool handedOff = RunMode(true);
    return direct && handedOff ? 0 : 1;
  } catch (const std::exception& error) {
    std::printf("FAILED: %s\n", error.what());
    return 1;
  }
}
