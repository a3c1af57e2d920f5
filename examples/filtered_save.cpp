// Saves the frames of one adapter that pass a filter to a pcap file, until
// it has COUNT of them or SECONDS have passed.
//
//   filtered_save eth0 "arp or icmp" out.pcap 100 60
//
// The callback form: frames come on the capture thread, which writes them
// as they come; the main thread only waits for the end.
#include <gander/Capture.h>
#include <gander/SaveFileWriter.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: filtered_save ADAPTER FILTER FILE COUNT SECONDS\n");
    return 2;
  }
  const unsigned long wanted = std::strtoul(argv[4], nullptr, 10);
  try {
    gander::TSaveFileWriter file({.Path = argv[3]});
    std::mutex mutex;
    std::condition_variable done;
    unsigned long written = 0;
    gander::TCaptureOptions options;
    options.Filter = argv[2];
    gander::TCapture capture(
        argv[1],
        [&](const gander::TFrame& frame) {
          std::lock_guard lock(mutex);
          if (written < wanted) {
            file.Write(frame);  // a full disk ends capture: see EndReason
            ++written;
            done.notify_one();
          }
        },
        options);
    std::fprintf(stderr, "capturing on %s\n", argv[1]);
    {
      std::unique_lock lock(mutex);
      done.wait_for(lock, std::chrono::seconds(std::atoi(argv[5])),
                    [&] { return written == wanted || capture.Ended(); });
    }
    capture.Stop();
    file.Close();
    std::printf("%lu frames written to %s\n", written, argv[3]);
    if (capture.Ended()) {
      std::fprintf(stderr, "filtered_save: %s\n", capture.EndReason().c_str());
      return 1;
    }
  } catch (const gander::TError& error) {
    std::fprintf(stderr, "filtered_save: %s\n", error.what());
    return 1;
  }
}
