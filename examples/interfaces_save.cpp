// Saves the frames of several adapters into one pcapng file, each frame
// with its adapter, until it has COUNT of them or SECONDS have passed.
//
//   interfaces_save both.pcapng 100 60 eth0 eth1
//
// The queued form, one TCapture per adapter: this one thread waits on all
// their descriptors with poll() and dispatches each capture's frames into
// the one writer, naming the adapter by its index in the file's
// interfaces. One thread does all the writing, so the writer needs no
// lock; each adapter's frames keep their order, and the file has them as
// they were dispatched. At the end each adapter's counts go to the file
// and to standard output.
#include <gander/Capture.h>
#include <gander/SaveFileWriter.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: interfaces_save FILE.pcapng COUNT SECONDS ADAPTER...\n");
    return 2;
  }
  const unsigned long wanted = std::strtoul(argv[2], nullptr, 10);
  const std::vector<std::string> adapters(argv + 4, argv + argc);
  try {
    gander::TSaveFileOptions options{.Path = argv[1],
                                     .Format = gander::TSaveFileFormat::Pcapng,
                                     .Application = "interfaces_save"};
    std::vector<gander::TCapture> captures;
    std::vector<pollfd> ready;
    for (const std::string& adapter : adapters) {
      options.Interfaces.push_back(gander::DescribeInterface(adapter));
      captures.emplace_back(adapter);
      ready.push_back({.fd = captures.back().Descriptor(), .events = POLLIN, .revents = 0});
    }
    gander::TSaveFileWriter file(options);
    std::fprintf(stderr, "capturing on %zu adapters\n", adapters.size());

    std::vector<unsigned long> written(captures.size());
    unsigned long total = 0;
    bool ended = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    while (total < wanted && !ended) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        break;
      }
      if (poll(ready.data(), ready.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
        std::perror("interfaces_save: poll");
        return 1;
      }
      for (uint32_t i = 0; i < captures.size() && total < wanted; ++i) {
        if ((ready[i].revents & POLLIN) == 0) {
          continue;
        }
        // Readable for good once capture ended (the adapter went away).
        ended = ended || captures[i].Ended();
        // No more than are wanted: the rest stay queued and are counted as
        // discarded when capture stops.
        captures[i].Dispatch(
            [&](const gander::TFrame& frame) {
              file.Write(frame, {.Interface = i});
              ++written[i];
              ++total;
            },
            wanted - total);
      }
    }
    int status = 0;
    for (uint32_t i = 0; i < captures.size(); ++i) {
      if (captures[i].Ended()) {
        std::fprintf(stderr, "interfaces_save: %s: %s\n", adapters[i].c_str(),
                     captures[i].EndReason().c_str());
        status = 1;
      }
      captures[i].Stop();
      const gander::TStatistics counts = captures[i].Statistics();
      file.SetCounts(
          i,
          {.Received = counts.Received, .Dropped = counts.Dropped, .Delivered = counts.Delivered});
      std::printf("%s: %lu written, %" PRIu64 " received, %" PRIu64 " dropped, %" PRIu64
                  " delivered, %" PRIu64 " discarded\n",
                  adapters[i].c_str(), written[i], counts.Received, counts.Dropped,
                  counts.Delivered, counts.Discarded);
    }
    file.Close();
    return status;
  } catch (const gander::TError& error) {
    std::fprintf(stderr, "interfaces_save: %s\n", error.what());
    return 1;
  }
}
