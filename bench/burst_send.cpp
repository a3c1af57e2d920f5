// burst_send: sends a fixed burst of identical raw Ethernet frames on one
// interface as fast as the kernel takes them, in batches of sendmmsg.
//
// Usage: burst_send [--cpus LIST] [--flows N] INTERFACE FRAMES BYTES [SECONDS [RATE [ONE_IN]]]
// The socket binds with protocol 0, so it receives nothing itself, and
// bypasses the queueing discipline: the sender should outrun every reader.
// --cpus 2,3,4,5 sends from one thread per entry, each with a socket of its
// own and pinned to that CPU (an entry may repeat: two threads on one CPU),
// so that a burst can outrun one core: on a veth the receiving side's work
// runs on the sending CPU. The threads share FRAMES, RATE and SECONDS; the
// CPUs go to stderr. Without it, one thread where the scheduler puts it.
// --flows N sends IPv4 UDP frames of N flows (source ports 10000 to
// 10000 + N - 1) in turn instead of one frame of a local EtherType, so a
// capture that spreads frames by flow has flows to spread; ONE_IN is then
// not applied.
// When the kernel pushes back (ENOBUFS, EAGAIN) the batch is retried; the
// burst ends at FRAMES or after SECONDS (10), whichever comes first. RATE,
// in frames a second, paces the batches instead (0: as fast as possible).
// ONE_IN N sends every Nth frame (the first, the N+1st, ...) from another
// source, 02:47:4e:42:00:03, for a filter that passes that share (0: none).
// Output (stdout): "sent N frames of B bytes in S s".
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr size_t BatchFrames = 256;
// An EtherType for local experiments, so no stack on the way parses them.
constexpr uint16_t BenchEtherType = 0x88b5;

class TPacketSocket {
 public:
  explicit TPacketSocket(int fd) : FSocket(fd) {}
  ~TPacketSocket() {
    if (FSocket >= 0) {
      close(FSocket);
    }
  }
  TPacketSocket(const TPacketSocket&) = delete;
  TPacketSocket& operator=(const TPacketSocket&) = delete;
  int Handle() const { return FSocket; }

 private:
  int FSocket;
};

struct TBurst {
  std::string FInterface;
  uint64_t FFrames = 0;
  size_t FBytes = 0;
  double FSeconds = 10;
  double FRate = 0;        // frames a second; 0: unpaced
  uint64_t FOneIn = 0;     // every FOneIn-th frame from the other source; 0: none
  std::vector<int> FCpus;  // one sending thread pinned to each; empty: one unpinned
  uint32_t FFlows = 0;     // UDP flows sent in turn; 0: the one frame of BenchEtherType
};

// "2,3,4,5" into CPU numbers; false for anything else.
bool ParseCpus(std::string_view list, std::vector<int>& cpus) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string entry(list.substr(0, comma));
    char* end = nullptr;
    const long cpu = std::strtol(entry.c_str(), &end, 10);
    if (entry.empty() || *end != '\0' || cpu < 0 || cpu >= CPU_SETSIZE) {
      return false;
    }
    cpus.push_back(static_cast<int>(cpu));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return !cpus.empty();
}

bool ParseBurst(int argc, char** argv, TBurst& burst) {
  while (argc >= 3 && std::string_view(argv[1]).starts_with("--")) {
    const std::string_view option = argv[1];
    if (option == "--cpus") {
      if (!ParseCpus(argv[2], burst.FCpus)) {
        return false;
      }
    } else if (option == "--flows") {
      char* end = nullptr;
      const unsigned long flows = std::strtoul(argv[2], &end, 10);
      if (*end != '\0' || flows == 0 || flows > 50000) {
        return false;
      }
      burst.FFlows = static_cast<uint32_t>(flows);
    } else {
      return false;
    }
    argc -= 2;
    argv += 2;
  }
  if (argc < 4 || argc > 7) {
    return false;
  }
  burst.FInterface = argv[1];
  char* end = nullptr;
  burst.FFrames = std::strtoull(argv[2], &end, 10);
  if (*end != '\0' || burst.FFrames == 0) {
    return false;
  }
  burst.FBytes = std::strtoull(argv[3], &end, 10);
  if (*end != '\0' || burst.FBytes < ETH_ZLEN || burst.FBytes > ETH_FRAME_LEN) {
    return false;
  }
  if (argc >= 5) {
    burst.FSeconds = std::strtod(argv[4], &end);
    if (*end != '\0' || !(burst.FSeconds > 0)) {
      return false;
    }
  }
  if (argc >= 6) {
    burst.FRate = std::strtod(argv[5], &end);
    if (*end != '\0' || !(burst.FRate >= 0)) {
      return false;
    }
  }
  if (argc == 7) {
    burst.FOneIn = std::strtoull(argv[6], &end, 10);
    if (*end != '\0') {
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> BenchFrame(size_t bytes, uint8_t sourceLast = 0x02) {
  std::vector<uint8_t> frame(bytes, 0);
  std::memset(frame.data(), 0xff, ETH_ALEN);  // broadcast: every reader keeps it
  const uint8_t source[ETH_ALEN] = {0x02, 0x47, 0x4e, 0x42, 0x00, sourceLast};
  std::memcpy(frame.data() + ETH_ALEN, source, ETH_ALEN);
  frame[12] = BenchEtherType >> 8;
  frame[13] = BenchEtherType & 0xff;
  for (size_t i = ETH_HLEN; i < bytes; ++i) {
    frame[i] = static_cast<uint8_t>(i);
  }
  return frame;
}

// An IPv4 UDP frame of flow, to the broadcast address (every reader keeps
// it, and no host answers it).
std::vector<uint8_t> FlowFrame(size_t bytes, uint32_t flow) {
  std::vector<uint8_t> frame = BenchFrame(bytes);
  frame[12] = 0x08;
  frame[13] = 0x00;
  uint8_t* ip = frame.data() + ETH_HLEN;
  const size_t ipBytes = bytes - ETH_HLEN;
  std::memset(ip, 0, 28);
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(ipBytes >> 8);
  ip[3] = static_cast<uint8_t>(ipBytes);
  ip[8] = 64;
  ip[9] = 17;  // UDP
  const uint8_t addresses[8] = {10, 71, 0, 2, 255, 255, 255, 255};
  std::memcpy(ip + 12, addresses, sizeof addresses);
  const uint16_t port = static_cast<uint16_t>(10000 + flow);
  ip[20] = static_cast<uint8_t>(port >> 8);
  ip[21] = static_cast<uint8_t>(port);
  ip[22] = 0x27;  // to port 9999
  ip[23] = 0x0f;
  ip[24] = static_cast<uint8_t>((ipBytes - 20) >> 8);
  ip[25] = static_cast<uint8_t>(ipBytes - 20);
  return frame;
}

int OpenSender(const std::string& interfaceName) {
  const unsigned index = if_nametoindex(interfaceName.c_str());
  if (index == 0) {
    std::fprintf(stderr, "burst_send: no interface %s\n", interfaceName.c_str());
    return -1;
  }
  const int fd = socket(AF_PACKET, SOCK_RAW, 0);
  if (fd < 0) {
    std::perror("burst_send: socket");
    return -1;
  }
  const int one = 1;
  // Best effort: without it frames pass the qdisc, which is slower only.
  setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_ifindex = static_cast<int>(index);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("burst_send: bind");
    close(fd);
    return -1;
  }
  return fd;
}

// Returns the frames the kernel took.
uint64_t SendBurst(int fd, const TBurst& burst, double& seconds, uint64_t firstFrame = 0) {
  std::vector<uint8_t> frame = BenchFrame(burst.FBytes);
  std::vector<uint8_t> rare = BenchFrame(burst.FBytes, 0x03);
  iovec vector{frame.data(), frame.size()};
  iovec rareVector{rare.data(), rare.size()};
  std::vector<std::vector<uint8_t>> flows;
  std::vector<iovec> flowVectors;
  for (uint32_t flow = 0; flow < burst.FFlows; ++flow) {
    flows.push_back(FlowFrame(burst.FBytes, flow));
  }
  for (auto& flowFrame : flows) {
    flowVectors.push_back({flowFrame.data(), flowFrame.size()});
  }
  std::vector<mmsghdr> messages(BatchFrames);
  for (mmsghdr& message : messages) {
    message.msg_hdr = msghdr{};
    message.msg_hdr.msg_iov = &vector;
    message.msg_hdr.msg_iovlen = 1;
  }
  const auto start = TClock::now();
  const auto deadline = start + std::chrono::duration<double>(burst.FSeconds);
  uint64_t sent = 0;
  while (sent < burst.FFrames && TClock::now() < deadline) {
    if (burst.FRate > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<TClock::duration>(
                                                std::chrono::duration<double>(sent / burst.FRate)));
    }
    const uint64_t batch = std::min<uint64_t>(BatchFrames, burst.FFrames - sent);
    if (!flowVectors.empty()) {
      for (uint64_t i = 0; i < batch; ++i) {
        messages[i].msg_hdr.msg_iov = &flowVectors[(firstFrame + sent + i) % flowVectors.size()];
      }
    } else if (burst.FOneIn != 0) {
      for (uint64_t i = 0; i < batch; ++i) {
        messages[i].msg_hdr.msg_iov =
            (firstFrame + sent + i) % burst.FOneIn == 0 ? &rareVector : &vector;
      }
    }
    const int taken = sendmmsg(fd, messages.data(), static_cast<unsigned>(batch), 0);
    if (taken > 0) {
      sent += static_cast<uint64_t>(taken);
    } else if (taken < 0 && errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
      std::perror("burst_send: sendmmsg");
      break;
    }
  }
  seconds = std::chrono::duration<double>(TClock::now() - start).count();
  return sent;
}

bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  const int error = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  if (error != 0) {
    std::fprintf(stderr, "burst_send: cannot pin to CPU %d: %s\n", cpu, std::strerror(error));
    return false;
  }
  return true;
}

// One sending thread per CPU of the list, each with its share of the
// frames (and of the rate); seconds: from the first thread's start to the
// last one's end.
uint64_t SendBurstFromThreads(const TBurst& burst, double& seconds) {
  const size_t threads = burst.FCpus.size();
  std::vector<uint64_t> sent(threads, 0);
  std::vector<double> took(threads, 0);
  const auto start = TClock::now();
  std::vector<std::thread> senders;
  uint64_t firstFrame = 0;
  for (size_t i = 0; i < threads; ++i) {
    TBurst share = burst;
    share.FFrames = burst.FFrames / threads + (i < burst.FFrames % threads ? 1 : 0);
    share.FRate = burst.FRate / static_cast<double>(threads);
    senders.emplace_back([&, i, share, firstFrame] {
      const int fd = PinTo(burst.FCpus[i]) ? OpenSender(burst.FInterface) : -1;
      if (fd >= 0 && share.FFrames != 0) {
        TPacketSocket socket(fd);
        sent[i] = SendBurst(socket.Handle(), share, took[i], firstFrame);
      } else if (fd >= 0) {
        close(fd);
      }
    });
    firstFrame += share.FFrames;
  }
  uint64_t total = 0;
  for (size_t i = 0; i < threads; ++i) {
    senders[i].join();
    total += sent[i];
  }
  seconds = std::chrono::duration<double>(TClock::now() - start).count();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  TBurst burst;
  if (!ParseBurst(argc, argv, burst)) {
    std::fputs(
        "usage: burst_send [--cpus LIST] [--flows N] INTERFACE FRAMES BYTES(60..1514) [SECONDS "
        "[RATE "
        "[ONE_IN]]]\n",
        stderr);
    return 2;
  }
  double seconds = 0;
  uint64_t sent = 0;
  if (!burst.FCpus.empty()) {
    std::string cpus;
    for (const int cpu : burst.FCpus) {
      cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
    }
    std::fprintf(stderr, "burst_send: %zu sending threads, pinned to CPUs %s (nproc %u)\n",
                 burst.FCpus.size(), cpus.c_str(), std::thread::hardware_concurrency());
    sent = SendBurstFromThreads(burst, seconds);
  } else {
    const int fd = OpenSender(burst.FInterface);
    if (fd < 0) {
      return 1;
    }
    TPacketSocket socket(fd);
    sent = SendBurst(socket.Handle(), burst, seconds);
  }
  std::printf("sent %llu frames of %zu bytes in %.3f s\n", static_cast<unsigned long long>(sent),
              burst.FBytes, seconds);
  return sent == burst.FFrames ? 0 : 1;
}
