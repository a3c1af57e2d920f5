// Which frames an adapter's socket takes: the hardware filter (promiscuous
// or directed only) and the caller's BPF program, kept together because the
// kernel runs them as one program (driver/SocketFilter.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <linux/filter.h>

#include "base/bpf.h"

namespace gander {

// Where an adapter's filter takes effect: its own socket, or the capture
// helper that holds the socket for it. Each returns an errno (0: done).
class TFilterTarget {
 public:
  // The composed program; empty detaches it, so every frame is taken.
  virtual int AttachProgram(std::span<const sock_filter> program) = 0;
  virtual int SetPromiscuous(bool promiscuous) = 0;

 protected:
  ~TFilterTarget() = default;
};

// The adapter's own socket, bound to the interface with that index.
class TSocketFilterTarget final : public TFilterTarget {
 public:
  TSocketFilterTarget(int socket, int index) : FSocket(socket), FIndex(index) {}
  int AttachProgram(std::span<const sock_filter> program) override;
  int SetPromiscuous(bool promiscuous) override;

 private:
  int FSocket;
  int FIndex;
};

class TAdapterFilter {
 public:
  // Takes every frame, not promiscuous, until told otherwise; target
  // outlives the filter.
  explicit TAdapterFilter(TFilterTarget& target) : FTarget(target) {}

  // The driver's hardware filter bits (driver/Packet.h); EINVAL for any
  // other value. A failure leaves the filter as it was.
  int SetHwFilter(uint32_t filter);
  // 1 to MaximumProgramLength instructions, else EINVAL; the kernel's
  // verdict on a malformed program comes back as its errno.
  int SetProgram(std::span<const bpf_insn> program);

  // Runs swap, which swaps the adapter's ring, with no frame taken
  // meanwhile, so none is counted that would go with the old ring or the
  // socket's plain queue; then settle, which counts the frames that went
  // with the old ring. The filter is put back as it was set once hasRing()
  // says a ring is there again; otherwise intake waits for ResumeIntake.
  // The error is the first of the three steps'.
  template <typename TSwap, typename TSettle, typename THasRing>
  int SwapWithIntakeStopped(TSwap swap, TSettle settle, THasRing hasRing) {
    if (int error = StopIntake()) {
      return error;
    }
    const int error = swap();
    const int settleError = settle();
    const int resumeError = hasRing() ? ResumeIntake() : 0;
    return error != 0 ? error : settleError != 0 ? settleError : resumeError;
  }
  // Puts the filter back as it was set, after a swap that left no ring.
  int ResumeIntake();

 private:
  int StopIntake();
  int Attach(bool directedOnly, std::span<const bpf_insn> program);
  int SetPromiscuous(bool promiscuous);

  TFilterTarget& FTarget;
  bool FPromiscuous = false;
  bool FDirectedOnly = false;
  std::vector<bpf_insn> FProgram;
};

}  // namespace gander
