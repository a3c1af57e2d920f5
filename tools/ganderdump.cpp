// ganderdump: the capture component on the command line.
//
//   ganderdump -D                          list the adapters, "INDEX NAME" a line
//   ganderdump -i NAME|INDEX [-c COUNT]    one line per frame: source, destination, EtherType
//
// Rows are printed on the capture thread (ThreadSafe off): nothing here
// needs the UI thread, and it keeps the per-frame cost low.
#include <arpa/inet.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "component/Gander.h"

namespace {

constexpr int ExitUsage = 2;

struct TOptions {
  bool listAdapters = false;
  std::string adapter;
  long long count = 0;  // 0: until interrupted
};

[[noreturn]] void Usage() {
  std::fputs(
      "usage: ganderdump -D\n"
      "       ganderdump -i NAME|INDEX [-c COUNT]\n",
      stderr);
  std::exit(ExitUsage);
}

std::optional<long long> ParseCount(const char* text) {
  long long value = 0;
  const char* end = text + std::char_traits<char>::length(text);
  auto [next, error] = std::from_chars(text, end, value);
  if (error != std::errc() || next != end || value < 0) {
    return std::nullopt;
  }
  return value;
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  int option;
  while ((option = getopt(argc, argv, "Di:c:")) != -1) {
    switch (option) {
      case 'D':
        options.listAdapters = true;
        break;
      case 'i':
        options.adapter = optarg;
        break;
      case 'c': {
        auto count = ParseCount(optarg);
        if (!count) {
          std::fprintf(stderr, "ganderdump: -c wants a count of frames, not \"%s\"\n", optarg);
          std::exit(ExitUsage);
        }
        options.count = *count;
        break;
      }
      default:
        Usage();
    }
  }
  bool hasAdapter = !options.adapter.empty();
  if (optind != argc || options.listAdapters == hasAdapter) {
    Usage();
  }
  return options;
}

// Selects by exact name first, so an adapter whose name is all digits is
// still reachable by name; otherwise by index.
bool SelectAdapter(TGander& gander, const std::string& nameOrIndex) {
  gander.SetAdapterName(nameOrIndex);
  if (gander.AdapterIndex() >= 0) {
    return true;
  }
  if (auto index = ParseCount(nameOrIndex.c_str()); index && *index < gander.Adapters().Count()) {
    gander.SetAdapterIndex(static_cast<int>(*index));
    return true;
  }
  return false;
}

int ListAdapters(const TGander& gander) {
  for (int i = 0; i < gander.Adapters().Count(); ++i) {
    std::printf("%d %s\n", i, gander.Adapters().Strings(i).c_str());
  }
  return 0;
}

int Capture(TGander& gander, long long count) {
  std::atomic<long long> frames{0};
  std::atomic<bool> done{false};
  gander.SetThreadSafe(false);
  gander.SetOnCapture([&](TCustomGander*, PETHERNET_HDR header, const char*) {
    if (done.load(std::memory_order_relaxed)) {
      return;
    }
    std::printf("%s %s %04X\n", MacAddrToStr(header->SrcAddr).c_str(),
                MacAddrToStr(header->DestAddr).c_str(), ntohs(header->EtherType));
    if (frames.fetch_add(1, std::memory_order_relaxed) + 1 == count) {
      std::fflush(stdout);
      done.store(true, std::memory_order_release);
    }
  });

  // Interrupts are taken by this thread alone, between waits below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  gander.Open();
  if (!gander.Active()) {
    std::fprintf(stderr, "ganderdump: %s\n", gander.LastError().c_str());
    return 1;
  }
  const timespec tick{0, 50'000'000};
  while (!done.load(std::memory_order_acquire) && gander.Active()) {
    if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
      break;
    }
  }
  gander.Close();
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options = ParseOptions(argc, argv);
  try {
    TGander gander(nullptr);
    if (options.listAdapters) {
      return ListAdapters(gander);
    }
    if (!SelectAdapter(gander, options.adapter)) {
      std::fprintf(stderr, "ganderdump: no adapter \"%s\" (see ganderdump -D)\n",
                   options.adapter.c_str());
      return ExitUsage;
    }
    return Capture(gander, options.count);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ganderdump: %s\n", error.what());
    return 1;
  }
}
