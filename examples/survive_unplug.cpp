// Captures on one adapter for some seconds and survives the adapter going
// away: it says so, waits for an adapter of that name to come back and
// captures on.
//
//   survive_unplug usb0 60
#include <gander/Capture.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace {

bool Listed(const std::string& name) {
  for (const gander::TAdapter& adapter : gander::Adapters()) {
    if (adapter.Name == name) {
      return true;
    }
  }
  return false;
}

// It may go again between the list and the open: then the next round tries.
bool Open(std::optional<gander::TCapture>& capture, const std::string& name) {
  try {
    capture.emplace(name);
    return true;
  } catch (const gander::TError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: survive_unplug ADAPTER SECONDS\n");
    return 2;
  }
  const std::string name = argv[1];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  unsigned long frames = 0;
  try {
    std::optional<gander::TCapture> capture;
    while (std::chrono::steady_clock::now() < end) {
      if (!capture) {
        if (!Listed(name) || !Open(capture, name)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        std::fprintf(stderr, "capturing on %s\n", name.c_str());
      }
      if (capture->Wait(end)) {
        frames += capture->Dispatch([](const gander::TFrame&) {});
      }
      if (capture->Ended()) {
        std::fprintf(stderr, "%s; waiting for it to come back\n", capture->EndReason().c_str());
        capture.reset();
      }
    }
  } catch (const gander::TError& error) {
    std::fprintf(stderr, "survive_unplug: %s\n", error.what());
    return 1;
  }
  std::printf("%lu frames\n", frames);
}
