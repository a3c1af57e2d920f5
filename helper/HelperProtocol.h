// How libPacket.so and the capture helper talk.
//
// Opening an AF_PACKET socket needs CAP_NET_RAW, and a process holding one
// can bind it to any interface and send. So the socket never leaves the
// helper: it opens it for the one interface it was started for, binds it
// there, builds the receive ring, sets the filter and promiscuous
// membership the caller asks for, and copies the frames to the caller.
//
// Start: the library runs the helper with one argument, the interface
// name, and its end of a SOCK_SEQPACKET socket pair as descriptor
// HelperChannelFd. The helper answers with one THelperReply: Error 0 with
// the interface's index, or the errno that says why not (it then ends):
// EDQUOT when its user already runs as many captures as root allows
// (helper/CaptureLimits.h).
//
// Several rings (helper/RingGroup.h): started with three arguments, the
// interface name, the ring count (2 to MaximumRings) and how frames are
// spread ("flow" or "cpu"), the helper opens that many sockets and joins
// them in a group it makes for this caller alone. Each ring is served by
// a process of its own: the helper serves the first on HelperChannelFd,
// and its start reply carries one descriptor per other ring, a channel to
// the process that serves it, which speaks the protocol below with no
// start reply of its own and ends when its channel closes. Each ring
// counts as one capture against the user's bound.
//
// Requests: one THelperRequest per message (HelperSetProgram followed by
// its instructions), one THelperReply each, in order. A request that is not
// exactly as described here is refused with EINVAL and changes nothing.
//
// Frames: HelperSetRing's reply carries three descriptors: a sealed memfd of
// HelperRingHeaderBytes + BlockSize * BlockCount bytes that both map, an
// eventfd the helper writes when it has handed over blocks, and one the
// caller writes each time it gave blocks back (a helper with no free block
// waits for it). The memfd's blocks have the layout of the
// kernel's TPACKET_V3 ring: the helper copies each block the kernel hands
// over into the next free one and hands it over the same way (status
// TP_STATUS_USER); the caller walks it as it would the kernel's and gives
// it back with TP_STATUS_KERNEL. The caller's frames wait in these blocks,
// while the kernel's ring takes new ones; with both full, the kernel drops
// and counts.
//
// The helper ends when the caller closes its end.
//
// Header-only and free of the C++ runtime, because the helper links
// nothing but the C library.
#pragma once

#include <linux/filter.h>
#include <net/if.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "helper/RingGroup.h"

namespace gander {

inline constexpr int HelperChannelFd = 3;

enum THelperRequestKind : uint32_t {
  // Builds a new kernel ring and a new shared one, discarding the frames
  // both held, and hooks capture on: BlockSize, BlockCount, ReadTimeoutMs
  // (the kernel's block timeout; 0 lets the kernel choose). Asked again
  // with the same values, it is how frames are discarded.
  HelperSetRing = 1,
  // InstructionCount classic BPF instructions for the kernel to run on
  // every frame; 0 takes every frame.
  HelperSetProgram = 2,
  // Promiscuous: 1 joins the interface's promiscuous membership, 0 leaves it.
  HelperSetPromiscuous = 3,
  // Frames received (dropped included) and dropped since start, and
  // whether the interface has gone away.
  HelperStatistics = 4,
};

struct THelperRequest {
  uint32_t Kind;
  uint32_t BlockSize;
  uint32_t BlockCount;
  uint32_t ReadTimeoutMs;
  uint32_t Promiscuous;
  uint32_t InstructionCount;
};

struct THelperReply {
  int32_t Error;  // 0, or an errno value
  int32_t Index;  // the start reply's interface index
  uint32_t Loopback;
  uint32_t InterfaceGone;  // HelperStatistics: 1 once deleted or moved away
  uint64_t Received;       // HelperStatistics
  uint64_t Dropped;
};

// The first page of the shared memory; the blocks follow it.
struct THelperRingHeader {
  // 1 while the helper has blocks to pass on and no free one: it waits for
  // the caller to give some back. For observers; the caller needs it not.
  uint32_t HelperWaitsForSpace;
  // An errno the interface reported (ENETDOWN), for the caller to take once.
  int32_t PendingError;
  // Set once the interface went away and every frame it gave is in a block.
  uint32_t InterfaceGone;
};
inline constexpr uint32_t HelperRingHeaderBytes = 4096;

// Bounds the helper holds every request to: a member of the capture group
// gets rings of this size at most, twice (the kernel's and the shared one).
inline constexpr uint32_t HelperMinimumBlockSize = 4096;
inline constexpr uint32_t HelperMaximumBlockSize = 4u << 20;
inline constexpr uint64_t HelperMaximumRingBytes = 128u << 20;
inline constexpr uint32_t HelperMaximumInstructions = BPF_MAXINSNS;
inline constexpr size_t HelperMaximumRequestBytes =
    sizeof(THelperRequest) + HelperMaximumInstructions * sizeof(sock_filter);

// Says "look" on one of the ring's eventfds; non-blocking, and a full
// counter already says it.
inline void SignalEvent(int eventFd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(eventFd, &one, sizeof one);
}

// Takes every "look" said so far.
inline void ConsumeEvent(int eventFd) {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t taken = read(eventFd, &count, sizeof count);
}

// The helper's exit status.
inline constexpr int HelperExitDone = 0;    // the caller closed its end
inline constexpr int HelperExitFailed = 1;  // refused, or capture could not start
inline constexpr int HelperExitUsage = 2;   // bad arguments or no channel

// Whether the kernel would accept name as an interface name at all: 1 to
// IFNAMSIZ - 1 bytes, not "." or "..", and no '/', ':' or white space
// (the kernel's white space, which includes the Latin-1 no-break space).
inline bool ValidInterfaceName(const char* name) {
  if (name == nullptr) {
    return false;
  }
  const size_t length = strnlen(name, IFNAMSIZ);
  if (length == 0 || length >= IFNAMSIZ || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0) {
      return false;
    }
  }
  return true;
}

// The spread's name on the helper's command line.
inline const char* HelperSpreadName(uint32_t spread) {
  return spread == RingsByCpu ? "cpu" : "flow";
}

// Reads the ring count and spread of a helper's command line; false unless
// count is 2 to MaximumRings in decimal without a sign, and spread a name
// HelperSpreadName gives.
inline bool ParseHelperRings(const char* count, const char* spread, uint32_t* rings,
                             uint32_t* spreadOut) {
  if (count == nullptr || spread == nullptr || count[0] < '1' || count[0] > '9') {
    return false;
  }
  uint32_t value = 0;
  for (const char* digit = count; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9' || value > MaximumRings) {
      return false;
    }
    value = value * 10 + static_cast<uint32_t>(*digit - '0');
  }
  if (value < 2 || value > MaximumRings) {
    return false;
  }
  if (strcmp(spread, HelperSpreadName(RingsByFlow)) == 0) {
    *spreadOut = RingsByFlow;
  } else if (strcmp(spread, HelperSpreadName(RingsByCpu)) == 0) {
    *spreadOut = RingsByCpu;
  } else {
    return false;
  }
  *rings = value;
  return true;
}

// Whether a ring of blockCount blocks of blockSize bytes is one the helper
// builds: a power-of-two block size within the bounds above, at least one
// block, at most HelperMaximumRingBytes in all.
inline bool ValidHelperRing(uint32_t blockSize, uint32_t blockCount) {
  return blockSize >= HelperMinimumBlockSize && blockSize <= HelperMaximumBlockSize &&
         (blockSize & (blockSize - 1)) == 0 && blockCount >= 1 &&
         uint64_t{blockSize} * blockCount <= HelperMaximumRingBytes;
}

// Checks a request message of length bytes field by field: a known kind,
// the fields that kind uses within bounds, every other field 0, and
// exactly as many bytes as the kind and its instruction count make. On
// success request holds the fixed part and *instructions points at the
// instructions inside message (nullptr when there are none).
inline bool ParseHelperRequest(const void* message, size_t length, THelperRequest* request,
                               const sock_filter** instructions) {
  if (length < sizeof(THelperRequest)) {
    return false;
  }
  std::memcpy(request, message, sizeof *request);
  *instructions = nullptr;
  const THelperRequest& r = *request;
  switch (r.Kind) {
    case HelperSetRing:
      return length == sizeof r && ValidHelperRing(r.BlockSize, r.BlockCount) &&
             r.ReadTimeoutMs <= INT32_MAX && r.Promiscuous == 0 && r.InstructionCount == 0;
    case HelperSetProgram:
      if (r.BlockSize != 0 || r.BlockCount != 0 || r.ReadTimeoutMs != 0 || r.Promiscuous != 0 ||
          r.InstructionCount > HelperMaximumInstructions ||
          length != sizeof r + size_t{r.InstructionCount} * sizeof(sock_filter)) {
        return false;
      }
      if (r.InstructionCount > 0) {
        *instructions = reinterpret_cast<const sock_filter*>(
            static_cast<const unsigned char*>(message) + sizeof r);
      }
      return true;
    case HelperSetPromiscuous:
      return length == sizeof r && r.BlockSize == 0 && r.BlockCount == 0 && r.ReadTimeoutMs == 0 &&
             r.Promiscuous <= 1 && r.InstructionCount == 0;
    case HelperStatistics:
      return length == sizeof r && r.BlockSize == 0 && r.BlockCount == 0 && r.ReadTimeoutMs == 0 &&
             r.Promiscuous == 0 && r.InstructionCount == 0;
    default:
      return false;
  }
}

}  // namespace gander
