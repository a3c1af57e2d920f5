// component_reader: the capture component counting frames, for the capture
// benchmark (bench/capture_bench.sh).
//
// Usage: component_reader INTERFACE [--thread-safe | --list-model]
// Raw mode (the default here) counts on the capture thread; --thread-safe
// hands every frame to the main thread, which serves the hand-offs and
// counts there; --list-model is the window without its widgets: Qt's event
// loop serves the hand-offs and each frame becomes a row of the window's
// list model. Capture runs until SIGINT or SIGTERM. Once it is capturing,
// stderr says "capturing on NAME"; at the end stdout gets
// "frames N received R dropped D cpu S discarded X delivered Y", where R and
// D are the driver's counts, S the process's user + system CPU seconds, X
// and Y the component's own accounting.
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include <QCoreApplication>
#include <QMetaObject>

#include "app/Application.h"
#include "app/FrameListModel.h"
#include "bench/CpuSeconds.h"
#include "component/Gander.h"
#include "platform/MainThread.h"
#include "tools/StopSignals.h"

using namespace gander;

namespace {

// Counted by the handler; on one thread at a time (the capture thread in
// raw mode, the main thread in thread-safe mode) and read after Close.
struct TCounter {
  uint64_t FFrames = 0;
  std::atomic<bool> FStopped{false};

  void Stop() {
    FStopped.store(true);
    FStopped.notify_all();
    NotifyMainThread();
  }
};

enum class TMode { Raw, ThreadSafe, ListModel };

bool StartCapture(TGander& gander, const std::string& interfaceName) {
  gander.SetAdapterName(interfaceName);
  if (gander.AdapterIndex() < 0) {
    std::fprintf(stderr, "component_reader: no adapter %s\n", interfaceName.c_str());
    return false;
  }
  gander.Open();
  if (!gander.Active()) {
    std::fprintf(stderr, "component_reader: cannot capture on %s: %s\n", interfaceName.c_str(),
                 gander.LastError().c_str());
    return false;
  }
  std::fprintf(stderr, "component_reader: capturing on %s\n", interfaceName.c_str());
  std::fflush(stderr);
  return true;
}

void Report(const TGander& gander, uint64_t frames) {
  const TCaptureStatistics counts = gander.Statistics();
  std::printf("frames %" PRIu64 " received %" PRIu64 " dropped %" PRIu64
              " cpu %.3f discarded %" PRIu64 " delivered %" PRIu64 "\n",
              frames, counts.Received, counts.Dropped, CpuSeconds(), counts.Discarded,
              counts.Delivered);
}

int CaptureCounting(const std::string& interfaceName, bool threadSafe) {
  TCounter counter;
  // Before Open, so the capture thread inherits the signal block.
  TStopSignals stopSignals([&counter](int) { counter.Stop(); });
  TGander gander(nullptr);
  gander.SetThreadSafe(threadSafe);
  gander.SetOnCapture(
      [&counter](TCustomGander*, PETHERNET_HDR, const char*) { ++counter.FFrames; });
  if (!StartCapture(gander, interfaceName)) {
    return 1;
  }
  if (threadSafe) {
    ServeHandOffsUntil(counter.FStopped);
  } else {
    counter.FStopped.wait(false);
  }
  gander.Close();
  Report(gander, counter.FFrames);
  return 0;
}

int CaptureIntoListModel(int argc, char** argv, const std::string& interfaceName) {
  QCoreApplication application(argc, argv);
  TStopSignals stopSignals([&application](int) {
    QMetaObject::invokeMethod(&application, &QCoreApplication::quit, Qt::QueuedConnection);
  });
  TEventLoopHandOff handOff;
  TFrameListModel rows;
  TGander gander(nullptr);
  gander.SetThreadSafe(true);
  gander.SetOnCapture([&rows](TCustomGander*, PETHERNET_HDR header, const char*) {
    rows.Append(reinterpret_cast<const uint8_t*>(header));
  });
  if (!StartCapture(gander, interfaceName)) {
    return 1;
  }
  QCoreApplication::exec();
  gander.Close();
  Report(gander, rows.StoredRows());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TMode mode = TMode::Raw;
  if (argc == 3 && std::string_view(argv[2]) == "--thread-safe") {
    mode = TMode::ThreadSafe;
  } else if (argc == 3 && std::string_view(argv[2]) == "--list-model") {
    mode = TMode::ListModel;
  } else if (argc != 2) {
    std::fputs("usage: component_reader INTERFACE [--thread-safe | --list-model]\n", stderr);
    return 2;
  }
  try {
    if (mode == TMode::ListModel) {
      return CaptureIntoListModel(argc, argv, argv[1]);
    }
    return CaptureCounting(argv[1], mode == TMode::ThreadSafe);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "component_reader: %s\n", error.what());
    return 1;
  }
}
