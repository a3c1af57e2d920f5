// An open adapter: one AF_PACKET socket bound to one interface, its
// TPACKET_V3 receive ring, and the settings the driver entries change. It
// receives and sends itself; its parts do the rest: opening the socket
// (CaptureSocket), the ring and its settings (AdapterRing), waiting for a
// block (ReadableWait), the frame filter (AdapterFilter) and the counts
// (CaptureCounts).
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
#include <span>

#include "base/bpf.h"
#include "driver/AdapterFilter.h"
#include "driver/AdapterRing.h"
#include "driver/CaptureCounts.h"
#include "driver/CaptureHelper.h"
#include "driver/Packet.h"
#include "driver/RecordWriter.h"
#include "driver/Ring.h"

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
  // never waits. length must be at least BPF_HDR_LEN. ENODEV once the
  // interface went away and the ring holds nothing more; ENETDOWN, once,
  // when it went down.
  std::expected<uint32_t, int> Receive(uint8_t* buffer, uint32_t length, bool wait);
  int Send(std::span<const uint8_t> frame);
  // Discards every frame captured and not yet handed out.
  int Reset();
  int SetHwFilter(uint32_t filter);
  int SetBuffer(int bytes);
  // A failed change keeps the ring as it was; should even that fail, the
  // error is the one of going back, and the next receive builds the ring
  // again or says why it cannot (driver/AdapterRing.h).
  int SetRingGeometry(const TRingGeometry& geometry);
  int SetReadTimeout(int milliseconds);
  int SetProgram(std::span<const bpf_insn> program);
  // Received and dropped frames since open; the kernel's own counters
  // restart at every query, so they are added up here.
  std::expected<bpf_stat, int> Statistics();
  NetType NetworkType() const;

  const TRingGeometry& RingGeometry() const { return FRing.Geometry(); }
  int ReadTimeout() const { return FRing.ReadTimeout(); }

 private:
  void Drain(TRecordWriter& writer);
  // 0 bytes, or ENODEV when the interface went away.
  std::expected<uint32_t, int> NothingReceived() const;
  // Whether the interface the socket is bound to was deleted or moved to
  // another network namespace; the kernel then stops feeding the ring.
  bool InterfaceGone() const;

  TFileDescriptor FSocket;
  TAdapterRing FRing;  // after FSocket: unmapped before it closes
  int FIndex;
  bool FLoopback;
  TAdapterFilter FFilter;
  TCaptureCounts FCounts;
};
