// frame_path: which path carries captured frames fastest from the capture
// helper's process to the caller's.
//
// A producer process (standing in for the helper) copies frames out of a
// source buffer (standing in for the kernel's receive ring) into records of
// a 16-byte header {caplen, origlen, sec, nsec} and the frame bytes, 8-byte
// aligned, and moves them to a consumer process (standing in for the
// caller's library). The consumer copies every frame into its own
// 256000-byte buffer, as the library copies into the user's, and checks that
// each frame arrived once and in order: the first 8 bytes of a frame are its
// sequence number. The paths:
//   ring            a memfd sealed against shrink and grow, mapped by both
//                   processes: a header page, then blocks handed over by a
//                   status word in each block's header (0 free, 1 full); one
//                   eventfd write per filled block wakes the consumer, a
//                   second eventfd wakes the producer when it waits for a
//                   free block
//   seqpacket-64k   a SOCK_SEQPACKET socket pair, messages of up to 64 KiB
//   seqpacket-200k  the same with messages of up to 200 KiB, where the
//                   default send buffer takes them
//   pipe            a pipe raised to 1 MiB, writes of up to 64 KiB
// Messages and blocks hold whole records only.
//
// Usage: frame_path [--frames N] [--sizes 60,1514] [--runs R]
//                   [--paths ring,seqpacket-64k,seqpacket-200k,pipe]
//                   [--block-bytes B] [--blocks 16,4,...]
// Defaults: 2,000,000 frames, 3 runs, one ring of 16 blocks of 256 KiB;
// each block count in --blocks is a ring of its own. Runs go round by round
// over every path and size, so a change in the machine's load falls on all
// of them alike.
// Output (stdout): a Markdown table, one row per path and frame size, with
// the medians over the runs of frames per second (the producer's first frame
// to the consumer's last checked one; the slowest and fastest run beside
// it), each process's CPU seconds over its own part of that span, and each
// process's voluntary context switches (its sleeps). A run whose consumer
// misses, repeats or reorders a frame fails, and the program then exits 1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t RecordHeaderBytes = 16;
constexpr size_t ConsumerBufferBytes = 256000;
constexpr size_t SmallMessageBytes = 64 * 1024;
constexpr size_t LargeMessageBytes = 200 * 1024;
constexpr int PipeBytes = 1024 * 1024;
constexpr size_t SourceBytes = 4 * 1024 * 1024;
constexpr size_t RingHeaderBytes = 4096;
constexpr size_t BlockHeaderBytes = 16;
constexpr uint32_t BlockFree = 0;
constexpr uint32_t BlockFull = 1;
// A Unix datagram or seqpacket send refuses a message longer than the send
// buffer less this much (the kernel's unix_dgram_sendmsg).
constexpr size_t SendBufferReserve = 32;

struct TRecordHeader {
  uint32_t FCaplen;
  uint32_t FOriglen;
  uint32_t FSec;
  uint32_t FNsec;
};
static_assert(sizeof(TRecordHeader) == RecordHeaderBytes);

// The header at the start of every block of the ring. Only the producer
// writes a free block and only the consumer reads a full one; FStatus hands
// the block over (store-release after filling, load-acquire before reading).
struct TBlockHeader {
  uint32_t FStatus;
  uint32_t FBytes;
  uint32_t FLast;
  uint32_t FReserved;
};
static_assert(sizeof(TBlockHeader) == BlockHeaderBytes);

// The ring's first page: the producer sets FProducerWaits before it sleeps
// for a free block, so the consumer writes the "space" eventfd only then.
struct TRingHeader {
  uint32_t FProducerWaits;
};

size_t RecordBytes(uint32_t caplen) {
  return (RecordHeaderBytes + caplen + 7) & ~size_t{7};
}

enum class TPath { Ring, SeqPacketSmall, SeqPacketLarge, Pipe };

struct TPathName {
  TPath FPath;
  const char* FName;
};

constexpr TPathName PathNames[] = {{TPath::Ring, "ring"},
                                   {TPath::SeqPacketSmall, "seqpacket-64k"},
                                   {TPath::SeqPacketLarge, "seqpacket-200k"},
                                   {TPath::Pipe, "pipe"}};

const char* NameOf(TPath path) {
  for (const TPathName& entry : PathNames) {
    if (entry.FPath == path) {
      return entry.FName;
    }
  }
  return "?";
}

struct TRingGeometry {
  uint64_t FBlockBytes;
  uint64_t FBlocks;

  size_t Bytes() const { return RingHeaderBytes + FBlockBytes * FBlocks; }
};

struct TSettings {
  uint64_t FFrames = 2000000;
  std::vector<uint32_t> FSizes{60, 1514};
  uint64_t FRuns = 3;
  std::vector<TPath> FPaths{TPath::Ring, TPath::SeqPacketSmall, TPath::SeqPacketLarge, TPath::Pipe};
  uint64_t FBlockBytes = 256 * 1024;
  std::vector<uint64_t> FBlockCounts{16};
};

// ---- Command line ----

bool ParseNumber(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 18) {
    return false;
  }
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

std::vector<std::string_view> SplitList(std::string_view text) {
  std::vector<std::string_view> items;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) {
      return items;
    }
    start = comma + 1;
  }
}

bool Refuse(const char* option, std::string_view value, const char* why) {
  std::fprintf(stderr, "frame_path: %s %.*s: %s\n", option, static_cast<int>(value.size()),
               value.data(), why);
  return false;
}

bool ParseArguments(int argc, char** argv, TSettings& settings) {
  for (int i = 1; i < argc; i += 2) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "frame_path: %s needs a value\n", argv[i]);
      return false;
    }
    const std::string_view value = argv[i + 1];
    uint64_t number = 0;
    if (option == "--frames") {
      if (!ParseNumber(value, settings.FFrames) || settings.FFrames == 0) {
        return Refuse(argv[i], value, "not a frame count (1 or more)");
      }
    } else if (option == "--runs") {
      if (!ParseNumber(value, settings.FRuns) || settings.FRuns == 0 || settings.FRuns > 99) {
        return Refuse(argv[i], value, "not a run count (1 to 99)");
      }
    } else if (option == "--sizes") {
      settings.FSizes.clear();
      for (std::string_view item : SplitList(value)) {
        // At least the sequence number; at most what a 64 KiB message holds.
        if (!ParseNumber(item, number) || number < 8 ||
            RecordBytes(static_cast<uint32_t>(std::min<uint64_t>(number, 1 << 20))) >
                SmallMessageBytes) {
          return Refuse(argv[i], value, "each size must be 8 to 65520 bytes");
        }
        settings.FSizes.push_back(static_cast<uint32_t>(number));
      }
    } else if (option == "--paths") {
      settings.FPaths.clear();
      for (std::string_view item : SplitList(value)) {
        const auto* entry = std::find_if(std::begin(PathNames), std::end(PathNames),
                                         [&](const TPathName& e) { return item == e.FName; });
        if (entry == std::end(PathNames)) {
          return Refuse(argv[i], value, "paths are ring, seqpacket-64k, seqpacket-200k, pipe");
        }
        settings.FPaths.push_back(entry->FPath);
      }
    } else if (option == "--block-bytes") {
      if (!ParseNumber(value, settings.FBlockBytes) || settings.FBlockBytes % 4096 != 0 ||
          settings.FBlockBytes < SmallMessageBytes + BlockHeaderBytes ||
          settings.FBlockBytes > (1u << 30)) {
        return Refuse(argv[i], value, "a block is whole pages, over 64 KiB and at most 1 GiB");
      }
    } else if (option == "--blocks") {
      settings.FBlockCounts.clear();
      for (std::string_view item : SplitList(value)) {
        if (!ParseNumber(item, number) || number < 2 || number > 4096) {
          return Refuse(argv[i], value, "each block count must be 2 to 4096");
        }
        settings.FBlockCounts.push_back(number);
      }
    } else {
      std::fprintf(stderr, "frame_path: unknown option %s\n", argv[i]);
      return false;
    }
  }
  const uint64_t blocks =
      *std::max_element(settings.FBlockCounts.begin(), settings.FBlockCounts.end());
  if (TRingGeometry{settings.FBlockBytes, blocks}.Bytes() > (size_t{4} << 30)) {
    std::fprintf(stderr, "frame_path: a ring of over 4 GiB\n");
    return false;
  }
  return true;
}

// ---- Small system helpers ----

double Seconds(const timespec& time) {
  return time.tv_sec + time.tv_nsec / 1e9;
}

double Now(clockid_t clock) {
  timespec time{};
  clock_gettime(clock, &time);
  return Seconds(time);
}

long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

bool Complain(const char* role, const char* what) {
  std::fprintf(stderr, "frame_path: %s: %s\n", role, what);
  return false;
}

bool ComplainErrno(const char* role, const char* what) {
  std::fprintf(stderr, "frame_path: %s: %s: %s\n", role, what, std::strerror(errno));
  return false;
}

// Writes 1 to an eventfd: one wake-up, however many are pending.
bool Signal(int eventFd) {
  const uint64_t one = 1;
  while (write(eventFd, &one, sizeof one) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Sleeps until the (non-blocking) eventfd has been written, then clears it.
bool AwaitSignal(int eventFd) {
  pollfd wait{eventFd, POLLIN, 0};
  while (poll(&wait, 1, -1) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  uint64_t count = 0;
  return read(eventFd, &count, sizeof count) >= 0 || errno == EAGAIN || errno == EINTR;
}

// ---- What each side does with the frames, whatever the path ----

// Frames as the kernel's receive ring would hold them: slots cycled through,
// each stamped with its frame's sequence number before the producer copies
// it out.
class TFrameSource {
 public:
  explicit TFrameSource(uint32_t size)
      : FStride((size + 63) & ~size_t{63}), FBytes(SourceBytes / FStride * FStride) {
    for (size_t i = 0; i < FBytes.size(); ++i) {
      FBytes[i] = static_cast<uint8_t>(i * 7);
    }
  }

  const uint8_t* Next(uint64_t sequence) {
    uint8_t* slot = FBytes.data() + FOffset;
    std::memcpy(slot, &sequence, sizeof sequence);
    FOffset += FStride;
    if (FOffset == FBytes.size()) {
      FOffset = 0;
    }
    return slot;
  }

 private:
  size_t FStride;
  std::vector<uint8_t> FBytes;
  size_t FOffset = 0;
};

class TProducer {
 public:
  TProducer(uint32_t size, uint64_t total) : FSize(size), FTotal(total), FSource(size) {}

  // Packs whole records into [out, out + capacity) until the next one would
  // not fit or every frame is out; the frame copy is the producer's one copy.
  size_t Fill(uint8_t* out, size_t capacity) {
    const size_t recordBytes = RecordBytes(FSize);
    size_t used = 0;
    while (FNext < FTotal && used + recordBytes <= capacity) {
      const TRecordHeader header{FSize, FSize, static_cast<uint32_t>(FNext / 1000000),
                                 static_cast<uint32_t>(FNext % 1000000 * 1000)};
      std::memcpy(out + used, &header, sizeof header);
      std::memcpy(out + used + RecordHeaderBytes, FSource.Next(FNext), FSize);
      used += recordBytes;
      ++FNext;
    }
    return used;
  }

  bool Done() const { return FNext == FTotal; }

 private:
  uint32_t FSize;
  uint64_t FTotal;
  uint64_t FNext = 0;
  TFrameSource FSource;
};

// The consumer's check that every frame arrives exactly once and in order.
class TChecker {
 public:
  TChecker(uint32_t size, uint64_t total) : FSize(size), FTotal(total) {}

  // The bytes the record at `record` takes, or 0 when fewer than those are
  // available or its header is not one the producer writes (then Ok() is
  // false). Reads nothing beyond `available`.
  size_t Length(const uint8_t* record, size_t available) {
    if (available < RecordHeaderBytes) {
      return 0;
    }
    TRecordHeader header;
    std::memcpy(&header, record, sizeof header);
    if (header.FCaplen != FSize || header.FOriglen != FSize) {
      Fail("a record of the wrong length");
      return 0;
    }
    const size_t length = RecordBytes(FSize);
    return available < length ? 0 : length;
  }

  // Takes the frame of a whole record: it must be the next one.
  bool Take(const uint8_t* record) {
    uint64_t sequence = 0;
    std::memcpy(&sequence, record + RecordHeaderBytes, sizeof sequence);
    if (sequence != FNext || FNext == FTotal) {
      std::fprintf(stderr, "frame_path: consumer: frame %llu arrived where %llu was due\n",
                   static_cast<unsigned long long>(sequence),
                   static_cast<unsigned long long>(FNext));
      FOk = false;
      return false;
    }
    ++FNext;
    return true;
  }

  bool Fail(const char* what) {
    FOk = false;
    return Complain("consumer", what);
  }

  bool Ok() const { return FOk; }

  // Called at the end of the stream: every frame must have come.
  bool Finish() {
    if (FOk && FNext != FTotal) {
      std::fprintf(stderr, "frame_path: consumer: %llu of %llu frames arrived\n",
                   static_cast<unsigned long long>(FNext), static_cast<unsigned long long>(FTotal));
      FOk = false;
    }
    return FOk;
  }

 private:
  uint32_t FSize;
  uint64_t FTotal;
  uint64_t FNext = 0;
  bool FOk = true;
};

// Checks the whole records at the start of [data, data + bytes); returns the
// bytes they take (what follows is the start of a record still to come).
size_t TakeRecords(TChecker& checker, const uint8_t* data, size_t bytes) {
  size_t offset = 0;
  while (offset < bytes) {
    const size_t length = checker.Length(data + offset, bytes - offset);
    if (length == 0 || !checker.Take(data + offset)) {
      break;
    }
    offset += length;
  }
  return offset;
}

// ---- One run: the processes and their clocks ----

// What each process reports back through a shared page.
struct TSide {
  double FStart = 0;  // CLOCK_MONOTONIC, seconds
  double FStop = 0;
  double FCpuSeconds = 0;
  long FSleeps = 0;
};

struct TReport {
  TSide FProducer;
  TSide FConsumer;
};

// Both processes set up (map, allocate, touch) before the clock starts: each
// says it is ready on one pipe and waits on another until the parent closes
// it.
class TChildClock {
 public:
  TChildClock(TSide& side, int ready, int go) : FSide(side), FReady(ready), FGo(go) {}

  void Start() {
    const char byte = 1;
    (void)!write(FReady, &byte, 1);
    close(FReady);
    char ignored;
    while (read(FGo, &ignored, 1) < 0 && errno == EINTR) {
    }
    close(FGo);
    FSleeps = VoluntarySwitches();
    FCpu = Now(CLOCK_PROCESS_CPUTIME_ID);
    FSide.FStart = Now(CLOCK_MONOTONIC);
  }

  void Stop() {
    FSide.FStop = Now(CLOCK_MONOTONIC);
    FSide.FCpuSeconds = Now(CLOCK_PROCESS_CPUTIME_ID) - FCpu;
    FSide.FSleeps = VoluntarySwitches() - FSleeps;
  }

 private:
  TSide& FSide;
  int FReady;
  int FGo;
  double FCpu = 0;
  long FSleeps = 0;
};

// The descriptors of one path. The ring's are shared by both processes; a
// socket pair's or a pipe's ends are split, and each process closes the
// other's end so that closing its own reaches the peer as end of stream.
struct TChannel {
  int FProducerEnd = -1;
  int FConsumerEnd = -1;
  int FData = -1;    // ring: "a block is full"
  int FSpace = -1;   // ring: "a block is free"
  size_t FUnit = 0;  // message or write size; the block size for the ring

  void CloseAll() {
    for (int* fd : {&FProducerEnd, &FConsumerEnd, &FData, &FSpace}) {
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
    }
  }
};

// ---- The shared block ring ----

// The ring as one process maps it.
class TRingMap {
 public:
  TRingMap(int memory, const TRingGeometry& geometry)
      : FBlockBytes(geometry.FBlockBytes), FBlocks(geometry.FBlocks), FLength(geometry.Bytes()) {
    // Populated up front: the first touch of each page is set-up, not
    // the steady state being measured.
    void* address =
        mmap(nullptr, FLength, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, memory, 0);
    FBase = address == MAP_FAILED ? nullptr : static_cast<uint8_t*>(address);
  }
  ~TRingMap() {
    if (FBase != nullptr) {
      munmap(FBase, FLength);
    }
  }
  TRingMap(const TRingMap&) = delete;
  TRingMap& operator=(const TRingMap&) = delete;

  bool Mapped() const { return FBase != nullptr; }
  uint64_t Blocks() const { return FBlocks; }
  size_t Capacity() const { return FBlockBytes - BlockHeaderBytes; }

  std::atomic_ref<uint32_t> ProducerWaits() {
    return std::atomic_ref<uint32_t>(reinterpret_cast<TRingHeader*>(FBase)->FProducerWaits);
  }
  TBlockHeader& Header(uint64_t index) {
    return *reinterpret_cast<TBlockHeader*>(FBase + RingHeaderBytes + index * FBlockBytes);
  }
  std::atomic_ref<uint32_t> Status(uint64_t index) {
    return std::atomic_ref<uint32_t>(Header(index).FStatus);
  }
  uint8_t* Records(uint64_t index) {
    return FBase + RingHeaderBytes + index * FBlockBytes + BlockHeaderBytes;
  }

 private:
  size_t FBlockBytes;
  uint64_t FBlocks;
  size_t FLength;
  uint8_t* FBase = nullptr;
};

// The producer's side of the hand-back: announce the wait, then look again,
// so that a block freed between the first look and the announcement is not
// slept through. The consumer frees, then looks at the flag; with a seq_cst
// fence between store and load on both sides, at least one sees the other.
bool AwaitFreeBlock(TRingMap& ring, uint64_t index, int space) {
  std::atomic_ref<uint32_t> status = ring.Status(index);
  std::atomic_ref<uint32_t> waits = ring.ProducerWaits();
  while (status.load(std::memory_order_acquire) != BlockFree) {
    waits.store(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const bool freed = status.load(std::memory_order_acquire) == BlockFree;
    if (!freed && !AwaitSignal(space)) {
      return false;
    }
    waits.store(0, std::memory_order_relaxed);
  }
  return true;
}

bool ProduceRing(const TRingGeometry& geometry, const TChannel& channel, TProducer& producer,
                 TChildClock& clock) {
  TRingMap ring(channel.FProducerEnd, geometry);
  if (!ring.Mapped()) {
    return ComplainErrno("producer", "cannot map the ring");
  }
  clock.Start();
  for (uint64_t index = 0;; index = (index + 1) % ring.Blocks()) {
    if (!AwaitFreeBlock(ring, index, channel.FSpace)) {
      return ComplainErrno("producer", "waiting for a free block");
    }
    const size_t bytes = producer.Fill(ring.Records(index), ring.Capacity());
    TBlockHeader& header = ring.Header(index);
    header.FBytes = static_cast<uint32_t>(bytes);
    header.FLast = producer.Done();
    ring.Status(index).store(BlockFull, std::memory_order_release);
    if (!Signal(channel.FData)) {
      return ComplainErrno("producer", "writing the data eventfd");
    }
    if (producer.Done()) {
      break;
    }
  }
  clock.Stop();
  return true;
}

bool ConsumeRing(const TRingGeometry& geometry, const TChannel& channel, TChecker& checker,
                 TChildClock& clock) {
  // The caller's checks before it trusts the mapping: the ring cannot
  // shrink under it (a read past the end would be SIGBUS) and is as long as
  // announced.
  const int seals = fcntl(channel.FConsumerEnd, F_GET_SEALS);
  struct stat status {};
  if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW) ||
      fstat(channel.FConsumerEnd, &status) != 0 ||
      static_cast<size_t>(status.st_size) != geometry.Bytes()) {
    return checker.Fail("the ring is not sealed at its announced size");
  }
  TRingMap ring(channel.FConsumerEnd, geometry);
  if (!ring.Mapped()) {
    return ComplainErrno("consumer", "cannot map the ring");
  }
  std::vector<uint8_t> buffer(ConsumerBufferBytes);
  size_t position = 0;
  clock.Start();
  for (uint64_t index = 0;; index = (index + 1) % ring.Blocks()) {
    std::atomic_ref<uint32_t> blockStatus = ring.Status(index);
    while (blockStatus.load(std::memory_order_acquire) != BlockFull) {
      if (!AwaitSignal(channel.FData)) {
        return ComplainErrno("consumer", "waiting for a full block");
      }
    }
    const TBlockHeader& header = ring.Header(index);
    const size_t bytes = header.FBytes;
    const bool last = header.FLast != 0;
    if (bytes > ring.Capacity()) {
      return checker.Fail("a block claims more bytes than it holds");
    }
    const uint8_t* records = ring.Records(index);
    for (size_t offset = 0; offset < bytes;) {
      const size_t length = checker.Length(records + offset, bytes - offset);
      if (length == 0) {
        return checker.Fail("a block ends inside a record");
      }
      if (position + length > buffer.size()) {
        position = 0;
      }
      std::memcpy(buffer.data() + position, records + offset, length);
      if (!checker.Take(buffer.data() + position)) {
        return false;
      }
      position += length;
      offset += length;
    }
    blockStatus.store(BlockFree, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (ring.ProducerWaits().load(std::memory_order_relaxed) != 0 && !Signal(channel.FSpace)) {
      return ComplainErrno("consumer", "writing the space eventfd");
    }
    if (last) {
      break;
    }
  }
  clock.Stop();
  return checker.Finish();
}

// ---- Socket pair and pipe ----

bool ProduceStream(TPath path, const TChannel& channel, TProducer& producer, TChildClock& clock) {
  std::vector<uint8_t> message(channel.FUnit);
  const int fd = channel.FProducerEnd;
  clock.Start();
  while (!producer.Done()) {
    const size_t bytes = producer.Fill(message.data(), message.size());
    for (size_t sent = 0; sent < bytes;) {
      // A seqpacket send takes the whole message or nothing; a pipe write
      // may take part of it.
      const ssize_t done = path == TPath::Pipe
                               ? write(fd, message.data() + sent, bytes - sent)
                               : send(fd, message.data() + sent, bytes - sent, MSG_NOSIGNAL);
      if (done < 0 && errno != EINTR) {
        return ComplainErrno("producer", "sending");
      }
      sent += done < 0 ? 0 : static_cast<size_t>(done);
    }
  }
  close(fd);
  clock.Stop();
  return true;
}

bool ConsumeSeqPacket(const TChannel& channel, TChecker& checker, TChildClock& clock) {
  std::vector<uint8_t> buffer(ConsumerBufferBytes);
  clock.Start();
  for (;;) {
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t bytes = recvmsg(channel.FConsumerEnd, &message, 0);
    if (bytes < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ComplainErrno("consumer", "receiving");
    }
    if (bytes == 0) {
      break;
    }
    if ((message.msg_flags & MSG_TRUNC) != 0) {
      return checker.Fail("a message longer than the buffer");
    }
    if (TakeRecords(checker, buffer.data(), bytes) != static_cast<size_t>(bytes)) {
      return checker.Ok() ? checker.Fail("a message ends inside a record") : false;
    }
  }
  clock.Stop();
  return checker.Finish();
}

bool ConsumePipe(const TChannel& channel, TChecker& checker, TChildClock& clock) {
  std::vector<uint8_t> buffer(ConsumerBufferBytes);
  size_t held = 0;  // bytes of a record that has not come whole yet
  clock.Start();
  for (;;) {
    const ssize_t bytes = read(channel.FConsumerEnd, buffer.data() + held, buffer.size() - held);
    if (bytes < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ComplainErrno("consumer", "reading");
    }
    if (bytes == 0) {
      if (held != 0) {
        return checker.Fail("the stream ends inside a record");
      }
      break;
    }
    held += static_cast<size_t>(bytes);
    const size_t taken = TakeRecords(checker, buffer.data(), held);
    if (!checker.Ok()) {
      return false;
    }
    std::memmove(buffer.data(), buffer.data() + taken, held - taken);
    held -= taken;
  }
  clock.Stop();
  return checker.Finish();
}

// ---- Opening a path ----

std::optional<TChannel> OpenChannel(TPath path, const TRingGeometry& geometry, std::string& note) {
  TChannel channel;
  if (path == TPath::Ring) {
    // Sealed, so that neither side can shrink the ring under the other.
    const int memory = memfd_create("frame-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    channel.FProducerEnd = memory;
    channel.FConsumerEnd = memory >= 0 ? dup(memory) : -1;
    channel.FData = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    channel.FSpace = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (channel.FConsumerEnd < 0 || channel.FData < 0 || channel.FSpace < 0 ||
        ftruncate(memory, static_cast<off_t>(geometry.Bytes())) != 0 ||
        fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      ComplainErrno("ring", "cannot make the ring");
      channel.CloseAll();
      return std::nullopt;
    }
    channel.FUnit = geometry.FBlockBytes;
    note = "a memfd of " + std::to_string(geometry.Bytes()) + " bytes: a 4 KiB header page, " +
           std::to_string(geometry.FBlocks) + " blocks of " +
           std::to_string(geometry.FBlockBytes / 1024) + " KiB";
    return channel;
  }
  int ends[2];
  if (path == TPath::Pipe) {
    if (pipe2(ends, O_CLOEXEC) != 0) {
      ComplainErrno("pipe", "cannot make the pipe");
      return std::nullopt;
    }
    channel.FConsumerEnd = ends[0];
    channel.FProducerEnd = ends[1];
    channel.FUnit = SmallMessageBytes;
    // Unprivileged, the pipe can grow to fs.pipe-max-size (1 MiB by default).
    fcntl(ends[1], F_SETPIPE_SZ, PipeBytes);
    const int size = fcntl(ends[1], F_GETPIPE_SZ);
    note = "writes of up to 64 KiB into a pipe of " + std::to_string(size / 1024) + " KiB";
    return channel;
  }
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    ComplainErrno("seqpacket", "cannot make the socket pair");
    return std::nullopt;
  }
  channel.FProducerEnd = ends[0];
  channel.FConsumerEnd = ends[1];
  int sendBuffer = 0;
  socklen_t length = sizeof sendBuffer;
  getsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length);
  channel.FUnit = path == TPath::SeqPacketSmall ? SmallMessageBytes : LargeMessageBytes;
  note = "messages of up to " + std::to_string(channel.FUnit / 1024) +
         " KiB; default send buffer " + std::to_string(sendBuffer) + " bytes";
  if (channel.FUnit + SendBufferReserve > static_cast<size_t>(sendBuffer)) {
    note += ", too small for such a message: not measured";
    channel.CloseAll();
    return std::nullopt;
  }
  return channel;
}

// ---- Running it ----

struct TOutcome {
  double FFramesPerSecond = 0;
  double FProducerCpu = 0;
  double FConsumerCpu = 0;
  long FProducerSleeps = 0;
  long FConsumerSleeps = 0;
};

enum class TRole { Producer, Consumer };

// The run's shape: one path, one frame size, and for the ring its geometry.
struct TCase {
  TPath FPath;
  uint32_t FSize;
  TRingGeometry FGeometry;
};

[[noreturn]] void RunChild(TRole role, uint64_t frames, const TCase& run, TChannel channel,
                           TReport& report, int ready, int go) {
  const TPath path = run.FPath;
  // The peer's end of a socket pair or pipe stays with the peer alone.
  if (path != TPath::Ring) {
    close(role == TRole::Producer ? channel.FConsumerEnd : channel.FProducerEnd);
  }
  bool ok = false;
  if (role == TRole::Producer) {
    TChildClock clock(report.FProducer, ready, go);
    TProducer producer(run.FSize, frames);
    ok = path == TPath::Ring ? ProduceRing(run.FGeometry, channel, producer, clock)
                             : ProduceStream(path, channel, producer, clock);
  } else {
    TChildClock clock(report.FConsumer, ready, go);
    TChecker checker(run.FSize, frames);
    ok = path == TPath::Ring   ? ConsumeRing(run.FGeometry, channel, checker, clock)
         : path == TPath::Pipe ? ConsumePipe(channel, checker, clock)
                               : ConsumeSeqPacket(channel, checker, clock);
  }
  _exit(ok ? 0 : 1);
}

// Waits for both processes; when one fails, the other may wait for it
// forever, so it is stopped.
bool Reap(pid_t producer, pid_t consumer) {
  bool ok = true;
  pid_t alive[2] = {producer, consumer};
  for (int left = 2; left > 0;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    pid_t* self = std::find(std::begin(alive), std::end(alive), pid);
    if (self == std::end(alive)) {
      continue;
    }
    *self = -1;
    --left;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ok = false;
      for (pid_t other : alive) {
        if (other > 0) {
          kill(other, SIGKILL);
        }
      }
    }
  }
  return ok;
}

std::optional<TOutcome> Measure(uint64_t frames, const TCase& run, std::string& note) {
  std::optional<TChannel> channel = OpenChannel(run.FPath, run.FGeometry, note);
  if (!channel) {
    return std::nullopt;
  }
  void* shared =
      mmap(nullptr, sizeof(TReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  int ready[2];
  int go[2];
  if (shared == MAP_FAILED || pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
    ComplainErrno("benchmark", "cannot set up a run");
    std::exit(1);
  }
  TReport& report = *new (shared) TReport;
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t children[2] = {-1, -1};
  for (TRole role : {TRole::Producer, TRole::Consumer}) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      RunChild(role, frames, run, *channel, report, ready[1], go[0]);
    }
    children[role == TRole::Producer ? 0 : 1] = pid;
    if (pid < 0) {
      ComplainErrno("benchmark", "cannot fork");
      break;
    }
  }
  channel->CloseAll();
  close(ready[1]);
  close(go[0]);
  // Both ready, or one has given up during set-up; then the other must not
  // be left waiting for a peer.
  char bytes[2];
  size_t readyCount = 0;
  while (readyCount < 2) {
    const ssize_t got = read(ready[0], bytes, 2 - readyCount);
    if (got > 0) {
      readyCount += static_cast<size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(ready[0]);
  if (readyCount < 2) {
    for (pid_t child : children) {
      if (child > 0) {
        kill(child, SIGKILL);
      }
    }
  }
  close(go[1]);
  bool ok = Reap(children[0], children[1]);
  ok = ok && readyCount == 2 && children[0] > 0 && children[1] > 0;
  TOutcome outcome;
  const double seconds = report.FConsumer.FStop - report.FProducer.FStart;
  outcome.FFramesPerSecond = seconds > 0 ? frames / seconds : 0;
  outcome.FProducerCpu = report.FProducer.FCpuSeconds;
  outcome.FConsumerCpu = report.FConsumer.FCpuSeconds;
  outcome.FProducerSleeps = report.FProducer.FSleeps;
  outcome.FConsumerSleeps = report.FConsumer.FSleeps;
  munmap(shared, sizeof(TReport));
  if (!ok) {
    return std::nullopt;
  }
  return outcome;
}

std::string LoadAverage() {
  double load[3] = {0, 0, 0};
  char text[64];
  if (getloadavg(load, 3) != 3) {
    return "unknown";
  }
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

template <typename T>
double Median(const std::vector<TOutcome>& outcomes, T TOutcome::*field) {
  std::vector<double> values;
  for (const TOutcome& outcome : outcomes) {
    values.push_back(static_cast<double>(outcome.*field));
  }
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct TCell {
  TCase FCase;
  std::vector<TOutcome> FOutcomes;
  std::string FNote;
  bool FFailed = false;

  std::string Label() const {
    if (FCase.FPath != TPath::Ring) {
      return NameOf(FCase.FPath);
    }
    return "ring " + std::to_string(FCase.FGeometry.FBlocks) + " x " +
           std::to_string(FCase.FGeometry.FBlockBytes / 1024) + " KiB";
  }
};

void PrintRow(const TSettings& settings, const TCell& cell) {
  std::printf("| %s | %u | ", cell.Label().c_str(), cell.FCase.FSize);
  if (cell.FFailed || cell.FOutcomes.empty()) {
    std::printf("failed or not measured (%s) | | | | | |\n", cell.FNote.c_str());
    return;
  }
  const std::vector<TOutcome>& runs = cell.FOutcomes;
  const double producer = Median(runs, &TOutcome::FProducerCpu);
  const double consumer = Median(runs, &TOutcome::FConsumerCpu);
  const double perFrame = 1e9 * (producer + consumer) / static_cast<double>(settings.FFrames);
  // The slowest and fastest run too: on a shared machine the spread says how
  // far to trust the median.
  const auto [slowest, fastest] = std::minmax_element(
      runs.begin(), runs.end(),
      [](const TOutcome& a, const TOutcome& b) { return a.FFramesPerSecond < b.FFramesPerSecond; });
  const std::string each = std::to_string(std::lround(slowest->FFramesPerSecond / 1000)) + " to " +
                           std::to_string(std::lround(fastest->FFramesPerSecond / 1000));
  std::printf("%.0f | %s | %.3f | %.3f | %.0f | %.0f / %.0f |\n",
              Median(runs, &TOutcome::FFramesPerSecond) / 1000, each.c_str(), producer, consumer,
              perFrame, Median(runs, &TOutcome::FProducerSleeps),
              Median(runs, &TOutcome::FConsumerSleeps));
}

}  // namespace

int main(int argc, char** argv) {
  TSettings settings;
  if (!ParseArguments(argc, argv, settings)) {
    std::fprintf(stderr,
                 "usage: frame_path [--frames N] [--sizes LIST] [--runs R] [--paths LIST] "
                 "[--block-bytes B] [--blocks LIST]\n");
    return 2;
  }
  utsname name{};
  uname(&name);
  std::printf(
      "Linux %s, %ld CPUs online; %llu frames a run, %llu runs; load average %s at start\n\n",
      name.release, sysconf(_SC_NPROCESSORS_ONLN),
      static_cast<unsigned long long>(settings.FFrames),
      static_cast<unsigned long long>(settings.FRuns), LoadAverage().c_str());
  std::vector<TCell> cells;
  for (uint32_t size : settings.FSizes) {
    for (TPath path : settings.FPaths) {
      for (uint64_t blocks : settings.FBlockCounts) {
        cells.push_back({{path, size, {settings.FBlockBytes, blocks}}, {}, {}, false});
        if (path != TPath::Ring) {
          break;
        }
      }
    }
  }
  bool ok = true;
  for (uint64_t run = 0; run < settings.FRuns; ++run) {
    for (TCell& cell : cells) {
      if (cell.FFailed) {
        continue;
      }
      std::optional<TOutcome> outcome = Measure(settings.FFrames, cell.FCase, cell.FNote);
      if (!outcome) {
        cell.FFailed = true;
        // A path the default send buffer cannot carry is a finding, not a fault.
        ok = ok && cell.FNote.find("not measured") != std::string::npos;
        continue;
      }
      cell.FOutcomes.push_back(*outcome);
    }
  }
  std::printf(
      "| path | frame bytes | kframes/s | slowest to fastest run | producer CPU s | consumer CPU s "
      "| CPU ns a "
      "frame (both) "
      "| "
      "sleeps (producer / consumer) |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const TCell& cell : cells) {
    PrintRow(settings, cell);
  }
  std::printf("\n");
  // One note a path as the table names it (the sizes repeat them).
  for (size_t i = 0; i < cells.size() && cells[i].FCase.FSize == cells[0].FCase.FSize; ++i) {
    std::printf("- %s: %s\n", cells[i].Label().c_str(), cells[i].FNote.c_str());
  }
  std::printf("\nLoad average at the end: %s\n", LoadAverage().c_str());
  return ok ? 0 : 1;
}
