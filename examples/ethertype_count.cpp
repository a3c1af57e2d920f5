// Counts the frames of one adapter by EtherType for some seconds.
//
//   ethertype_count eth0 10
//
// The queued form: frames wait until the program asks for them, here in a
// loop that sleeps in Wait until frames come or the time is up.
#include <gander/Capture.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ethertype_count ADAPTER SECONDS\n");
    return 2;
  }
  try {
    gander::TCapture capture(argv[1]);
    std::fprintf(stderr, "capturing on %s\n", argv[1]);
    std::map<unsigned, unsigned long> counts;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
    while (!capture.Ended() && capture.Wait(end)) {
      capture.Dispatch([&](const gander::TFrame& frame) {
        ++counts[std::to_integer<unsigned>(frame.Bytes[12]) << 8 |
                 std::to_integer<unsigned>(frame.Bytes[13])];
      });
    }
    for (const auto& [etherType, count] : counts) {
      std::printf("%04x %lu\n", etherType, count);
    }
  } catch (const gander::TError& error) {
    std::fprintf(stderr, "ethertype_count: %s\n", error.what());
    return 1;
  }
}
