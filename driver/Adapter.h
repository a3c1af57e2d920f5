// An open adapter: one AF_PACKET socket bound to one interface, its
// TPACKET_V3 receive ring, and the settings the driver entries change.
//
// Capture runs from open to close. Changing the ring (its size, or the read
// timeout, which is its block timeout) rebuilds it and discards the frames
// it held; callers configure before they read.
//
// Thread rules: one thread at a time per adapter, except that Statistics
// may be called from any thread at any time while the adapter lives, a
// blocked Receive on another thread included. Every call reports failure
// as an errno value (0 or a value result for success) and throws nothing but
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/FileDescriptor.h"
#include "base/bpf.h"
#include "driver/CaptureHelper.h"
#include "driver/Packet.h"
#include "driver/RecordWriter.h"
#include "driver/Ring.h"

// What a fresh adapter has before anyone sets it. 1000000 bytes is what the
// capture layer asks for, so its request finds the ring already right.
inline constexpr int DefaultReadTimeout = 1000;
inline constexpr uint64_t DefaultRingBytes = 1000000;

struct ADAPTER {
 private:
  struct TOpenKey {};

 public:
  // The error is an errno: ENODEV for an unknown name, EPERM without
  // CAP_NET_RAW and no trusted capture helper at helperPath (nullptr: do
  // not ask one), EACCES when the helper refuses the caller, EMEDIUMTYPE
  // for an interface that does not deliver Ethernet frames.
  static std::expected<std::unique_ptr<ADAPTER>, int> Open(
      const char* name, const char* helperPath = CaptureHelperPath);

  ADAPTER(TOpenKey, TFileDescriptor socket, int index, bool loopback);
  ADAPTER(const ADAPTER&) = delete;
  ADAPTER& operator=(const ADAPTER&) = delete;

  // Fills buffer with capture records of the frames the kernel has handed
  // over, as many as fit, and returns the bytes written. With wait, blocks
  // until some arrive or the read timeout runs out (0 bytes then); a read
  // timeout of 0 waits for data however long it takes, a negative one
  // never waits. length must be at least BPF_HDR_LEN.
  std::expected<uint32_t, int> Receive(uint8_t* buffer, uint32_t length, bool wait);
  int Send(std::span<const uint8_t> frame);
  // Discards every frame captured and not yet handed out.
  int Reset();
  int SetHwFilter(uint32_t filter);
  int SetBuffer(int bytes);
  int SetRingGeometry(const TRingGeometry& geometry);
  int SetReadTimeout(int milliseconds);
  int SetProgram(std::span<const bpf_insn> program);
  // Received and dropped frames since open; the kernel's own counters
  // restart at every query, so they are added up here.
  std::expected<bpf_stat, int> Statistics();
  NetType NetworkType() const;

  const TRingGeometry& RingGeometry() const { return FGeometry; }
  int ReadTimeout() const { return FReadTimeoutMs; }

 private:
  int StartCapture();
  int StopCapture();
  int EnsureRing();
  int Rebuild(const TRingGeometry& geometry, int readTimeoutMs);
  void Drain(TRecordWriter& writer);
  int AttachFilter(bool directedOnly, std::span<const bpf_insn> program);
  int SetPromiscuous(bool promiscuous);

  TFileDescriptor FSocket;
  std::optional<TRing> FRing;  // after FSocket: unmapped before it closes
  int FIndex;
  bool FLoopback;
  TRingGeometry FGeometry = RingGeometryFor(DefaultRingBytes);
  int FReadTimeoutMs = DefaultReadTimeout;
  bool FPromiscuous = false;
  bool FDirectedOnly = false;
  std::vector<bpf_insn> FProgram;
  // Guards only the sum in Statistics, the one state a query from another
  // thread shares; a receive never takes it, so it never waits under it.
  std::mutex FStatisticsLock;
  uint64_t FReceived = 0;  // guarded by FStatisticsLock
  uint64_t FDropped = 0;   // guarded by FStatisticsLock
};
