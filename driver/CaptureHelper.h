// The capture helper, seen from the driver: when the caller may not open
// an AF_PACKET socket itself, the installed helper captures for it
// (helper/HelperProtocol.h) and this is the channel to it.
//
// The helper is run only from its fixed installed path and only if it and
// every directory above it belong to root and no one else can write them
// (base/TrustedPath.h); it is run from the descriptor that passed that
// check, with an empty environment and no descriptors but its own.
//
// Thread rules: Start from any thread. Ask from any thread at any time;
// requests take turns. Destroy from one thread once no Ask runs.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/FileDescriptor.h"
#include "helper/HelperProtocol.h"

namespace gander {

// Where `make install` puts the helper; fixed when the library is built.
extern const char* const CaptureHelperPath;

// How long the helper may take to answer, and to end once told to.
inline constexpr std::chrono::milliseconds HelperReplyTimeout{5000};

class TCaptureHelper {
 private:
  struct TStartKey {};

 public:
  // Starts the helper at helperPath for interfaceName and waits for its
  // first answer. The error is an errno: EPERM when no trusted helper is
  // there, EACCES when the helper refused the caller (or the caller may not
  // run it), EDQUOT when the caller runs as many captures as the install
  // allows a user, ENODEV for an unknown interface, EMEDIUMTYPE for one that
  // does not deliver Ethernet frames, ETIMEDOUT when it did not answer in
  // time.
  static std::expected<std::unique_ptr<TCaptureHelper>, int> Start(const std::string& helperPath,
                                                                   const char* interfaceName);
  // The same for a helper that captures on rings rings of one group of its
  // own (helper/RingGroup.h), spread as spread says: one channel per ring,
  // the first to the helper started, the others to the processes it starts
  // for its other rings, which end when their channel closes. Also
  // ENETDOWN while the interface is down, EOPNOTSUPP where the kernel
  // cannot make a group of one's own.
  static std::expected<std::vector<std::unique_ptr<TCaptureHelper>>, int> StartRings(
      const std::string& helperPath, const char* interfaceName, uint32_t rings, uint32_t spread);

  TCaptureHelper(TStartKey, TFileDescriptor channel, pid_t pid);
  // Closes the channel, which ends the helper, and reaps it; one that has
  // not ended within HelperReplyTimeout is killed.
  ~TCaptureHelper();
  TCaptureHelper(const TCaptureHelper&) = delete;
  TCaptureHelper& operator=(const TCaptureHelper&) = delete;

  int Index() const { return FIndex; }
  bool Loopback() const { return FLoopback; }
  // Reports POLLHUP once the helper has ended.
  int Channel() const { return FChannel.Get(); }

  // Sends request, followed by program for HelperSetProgram, and returns
  // the helper's reply, whose Error may say it refused. passed receives the
  // descriptors HelperSetRing's reply carries. EPIPE once the helper ended;
  // ETIMEDOUT when it did not answer in time, after which every request
  // fails with EPIPE, since a late answer would pass for the next one's.
  std::expected<THelperReply, int> Ask(const THelperRequest& request,
                                       std::span<const sock_filter> program = {},
                                       std::array<TFileDescriptor, 3>* passed = nullptr);

 private:
  // The reply, with exactly wanted descriptors when it says success and
  // none otherwise (EPROTO).
  std::expected<THelperReply, int> ReadReply(size_t wanted, std::vector<TFileDescriptor>& passed);
  // The first reply: the interface it captures on.
  int TakeStartReply(const THelperReply& started);

  TFileDescriptor FChannel;
  pid_t FPid;  // -1: a process the helper started, not this one
  int FIndex = 0;
  bool FLoopback = false;
  std::mutex FLock;      // one request at a time
  bool FBroken = false;  // guarded by FLock
};

}  // namespace gander
