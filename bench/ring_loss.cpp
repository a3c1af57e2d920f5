// ring_loss: how many frames the driver loses against the size and block
// geometry of its receive ring.
//
// In a private network namespace, the peer end of a veth pair blasts a
// bounded number of frames as fast as it can while a receiver thread drains
// the capture end with the driver's receive into a 256000-byte buffer and
// walks the records, as the capture layer does. After each run the driver's
// statistics say how many frames reached the ring and how many it dropped.
// The ring is set through the adapter below the C entries, so the block size
// can vary as well as the ring size.
//
// Usage: ring_loss [--frames N] [--seconds S] [--sizes 60,1514]
//                  [--rings 262144,1048576,...] [--blocks 131072,262144,...]
//                  [--work-ns 0,1000] [--repeat R]
// --work-ns adds busy work per frame on the receiver, standing in for a
// consumer slower than the bare walk. Each geometry runs R times (3): loss
// depends on how the scheduler treats the receiver, so one run says little.
// Output: one Markdown table row per geometry with every run's drops.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bpf.h"
#include "driver/Adapter.h"
#include "driver/Ring.h"
#include "tests/support/TestNetwork.h"

using namespace gander;

namespace {

using TClock = std::chrono::steady_clock;

struct TSettings {
  uint64_t FFrames = 1000000;
  double FSeconds = 20;
  std::vector<uint64_t> FSizes{60, 1514};
  std::vector<uint64_t> FRings{256 * 1024, 1000000, 4 * 1024 * 1024, 16 * 1024 * 1024,
                               64 * 1024 * 1024};
  std::vector<uint64_t> FBlocks{128 * 1024, 256 * 1024, 1024 * 1024};
  std::vector<uint64_t> FWorkNs{0, 1000};
  uint64_t FRepeat = 3;
};

struct TRun {
  uint64_t FFrameSize;
  TRingGeometry FGeometry;
  uint64_t FWorkNs;
};

struct TOutcome {
  uint64_t FSent = 0;
  uint64_t FDelivered = 0;
  bpf_stat FStats{};
  double FSendSeconds = 0;
  int FError = 0;
};

std::vector<uint64_t> ParseList(const char* text) {
  std::vector<uint64_t> values;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    values.push_back(std::strtoull(p, &end, 10));
    p = (*end == ',') ? end + 1 : end + std::strlen(end);
  }
  return values;
}

bool ParseArguments(int argc, char** argv, TSettings& settings) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--frames") {
      settings.FFrames = std::strtoull(value, nullptr, 10);
    } else if (option == "--seconds") {
      settings.FSeconds = std::strtod(value, nullptr);
    } else if (option == "--sizes") {
      settings.FSizes = ParseList(value);
    } else if (option == "--rings") {
      settings.FRings = ParseList(value);
    } else if (option == "--blocks") {
      settings.FBlocks = ParseList(value);
    } else if (option == "--work-ns") {
      settings.FWorkNs = ParseList(value);
    } else if (option == "--repeat") {
      settings.FRepeat = std::max<uint64_t>(1, std::strtoull(value, nullptr, 10));
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

void BusyWork(uint64_t nanoseconds) {
  if (nanoseconds == 0) {
    return;
  }
  auto until = TClock::now() + std::chrono::nanoseconds(nanoseconds);
  while (TClock::now() < until) {
  }
}

// Walks one receive's records the way the capture layer does, touching
// each frame's EtherType as a handler would.
uint64_t WalkRecords(const uint8_t* buffer, uint32_t bytes, uint64_t workNs, uint64_t& checksum) {
  uint64_t frames = 0;
  for (uint32_t offset = 0; offset < bytes;) {
    bpf_hdr header;
    std::memcpy(&header, buffer + offset, BPF_HDR_LEN);
    checksum += buffer[offset + header.bh_hdrlen + 12];
    BusyWork(workNs);
    ++frames;
    offset += WordAlign(header.bh_caplen + header.bh_hdrlen);
  }
  return frames;
}

// Drains the adapter until the sender is done and two receives in a row
// (two read timeouts) bring nothing: by then every block has retired.
void Receive(ADAPTER& adapter, const std::atomic<bool>& senderDone, uint64_t workNs,
             TOutcome& outcome) {
  std::vector<uint8_t> buffer(256000);
  uint64_t checksum = 0;
  int quietReceives = 0;
  while (quietReceives < 2) {
    auto received = adapter.Receive(buffer.data(), static_cast<uint32_t>(buffer.size()), true);
    if (!received) {
      outcome.FError = received.error();
      return;
    }
    outcome.FDelivered += WalkRecords(buffer.data(), *received, workNs, checksum);
    bool done = senderDone.load(std::memory_order_acquire);
    quietReceives = (*received == 0 && done) ? quietReceives + 1 : 0;
  }
  if (checksum == 1) {
    std::fputs("", stderr);  // keeps the walk from being optimised away
  }
}

TOutcome Measure(const TSettings& settings, const TRun& run) {
  TOutcome outcome;
  auto opened = ADAPTER::Open(TestCaptureInterface);
  if (!opened) {
    outcome.FError = opened.error();
    return outcome;
  }
  ADAPTER& adapter = **opened;
  if (int error = adapter.SetHwFilter(NDIS_PACKET_TYPE_PROMISCUOUS)) {
    outcome.FError = error;
    return outcome;
  }
  if (int error = adapter.SetReadTimeout(100)) {
    outcome.FError = error;
    return outcome;
  }
  if (int error = adapter.SetRingGeometry(run.FGeometry)) {
    outcome.FError = error;
    return outcome;
  }

  std::atomic<bool> senderDone{false};
  std::thread receiver([&] { Receive(adapter, senderDone, run.FWorkNs, outcome); });

  TFrameSender peer(TestPeerInterface);
  TFrameBytes frame = EthernetFrame(TestCaptureMac, TestPeerMac, 0x88b5,
                                    PatternBytes(run.FFrameSize - 14, 1), run.FFrameSize);
  auto start = TClock::now();
  auto deadline = start + std::chrono::duration<double>(settings.FSeconds);
  for (uint64_t i = 0; i < settings.FFrames; ++i) {
    // The clock is read every 1024 frames: the time bound, not a pacer.
    if ((i & 1023) == 0 && TClock::now() > deadline) {
      break;
    }
    if (peer.TrySend(frame) == 0) {
      ++outcome.FSent;
    }
  }
  outcome.FSendSeconds = std::chrono::duration<double>(TClock::now() - start).count();
  senderDone.store(true, std::memory_order_release);
  receiver.join();
  if (auto stats = adapter.Statistics()) {
    outcome.FStats = *stats;
  }
  return outcome;
}

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void PrintMachine() {
  utsname name{};
  uname(&name);
  std::string model = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  std::printf("Machine: %s, %ld CPUs online, Linux %s; load average %s at start\n\n", model.c_str(),
              sysconf(_SC_NPROCESSORS_ONLN), name.release, LoadAverage().c_str());
}

double LossPercent(const TOutcome& outcome) {
  return outcome.FSent == 0 ? 0 : 100.0 * outcome.FStats.bs_drop / outcome.FSent;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void PrintRow(const TRun& run, const std::vector<TOutcome>& outcomes) {
  const TRingGeometry& g = run.FGeometry;
  std::printf("| %llu | %u KiB x %u | %.2f MiB | %llu |",
              static_cast<unsigned long long>(run.FFrameSize), g.BlockSize / 1024, g.BlockCount,
              g.Bytes() / 1048576.0, static_cast<unsigned long long>(run.FWorkNs));
  std::vector<double> losses;
  std::vector<double> rates;
  std::string sent;
  std::string dropped;
  for (const TOutcome& outcome : outcomes) {
    if (outcome.FError != 0) {
      std::printf(" failed: %s |\n", std::strerror(outcome.FError));
      return;
    }
    // Every frame the ring took was either dropped or delivered.
    if (outcome.FStats.bs_recv - outcome.FStats.bs_drop != outcome.FDelivered) {
      std::printf(" delivered %llu of %u kept |\n",
                  static_cast<unsigned long long>(outcome.FDelivered),
                  outcome.FStats.bs_recv - outcome.FStats.bs_drop);
      return;
    }
    losses.push_back(LossPercent(outcome));
    rates.push_back(outcome.FSendSeconds > 0 ? outcome.FSent / outcome.FSendSeconds / 1000 : 0);
    sent += (sent.empty() ? "" : " / ") + std::to_string(outcome.FSent);
    dropped += (dropped.empty() ? "" : " / ") + std::to_string(outcome.FStats.bs_drop);
  }
  std::printf(" %s | %s | %.2f | %.2f | %.0f |\n", sent.c_str(), dropped.c_str(), Median(losses),
              *std::max_element(losses.begin(), losses.end()), Median(rates));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  TSettings settings;
  if (!ParseArguments(argc, argv, settings)) {
    std::fprintf(stderr,
                 "usage: ring_loss [--frames N] [--seconds S] [--sizes LIST] [--rings LIST] "
                 "[--blocks LIST] [--work-ns LIST]\n");
    return 2;
  }
  // Before any thread: the namespace holds the veth pair the runs use.
  if (!EnterTestNetwork()) {
    std::fprintf(stderr, "ring_loss: no private network: %s\n", TestNetworkProblem().c_str());
    return 1;
  }
  PrintMachine();
  std::printf(
      "| frame bytes | blocks | ring | work ns/frame | sent | dropped | median loss %% | "
      "worst loss %% | median sent kframes/s |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (uint64_t workNs : settings.FWorkNs) {
    for (uint64_t size : settings.FSizes) {
      for (uint64_t block : settings.FBlocks) {
        std::vector<uint64_t> counts;
        for (uint64_t ring : settings.FRings) {
          // Exactly the bytes asked for (at least one block): the small
          // rings show why the driver keeps a minimum block count.
          counts.push_back(std::max<uint64_t>(1, (ring + block - 1) / block));
        }
        counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
        for (uint64_t count : counts) {
          TRun run{size, {static_cast<uint32_t>(block), static_cast<uint32_t>(count)}, workNs};
          std::vector<TOutcome> outcomes;
          for (uint64_t i = 0; i < settings.FRepeat; ++i) {
            outcomes.push_back(Measure(settings, run));
          }
          PrintRow(run, outcomes);
        }
      }
    }
  }
  std::printf("\nLoad average at the end: %s\n", LoadAverage().c_str());
  return 0;
}
