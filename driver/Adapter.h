// An open adapter: capture on one interface that delivers Ethernet frames,
// and the settings the driver entries change. Two kinds: TSocketAdapter,
// whose own AF_PACKET socket captures (the caller has CAP_NET_RAW), and
// THelperAdapter, for which the capture helper captures and copies the
// frames over (the caller is in the helper's group); the entries mean the
// same on both, except that only the first sends.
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
#include "driver/CaptureHelper.h"
#include "driver/Packet.h"
#include "driver/RecordWriter.h"
#include "driver/RingWalk.h"

struct ADAPTER {
  // The error is an errno: ENODEV for an unknown name, EPERM without
  // CAP_NET_RAW and no trusted capture helper at helperPath (nullptr: do
  // not ask one), EACCES when the helper refuses the caller, EMEDIUMTYPE
  // for an interface that does not deliver Ethernet frames.
  static std::expected<std::unique_ptr<ADAPTER>, int> Open(
      const char* name, const char* helperPath = CaptureHelperPath);

  ADAPTER() = default;
  virtual ~ADAPTER() = default;
  ADAPTER(const ADAPTER&) = delete;
  ADAPTER& operator=(const ADAPTER&) = delete;

  // Fills buffer with capture records of the frames captured so far, as
  // many as fit, and returns the bytes written. With wait, blocks until
  // some arrive or the read timeout runs out (0 bytes then); a read timeout
  // of 0 waits for data however long it takes, a negative one never waits.
  // length must be at least BPF_HDR_LEN. ENODEV once the interface went
  // away and every frame it gave is handed out; ENETDOWN, once, when it
  // went down.
  virtual std::expected<uint32_t, int> Receive(uint8_t* buffer, uint32_t length, bool wait) = 0;
  virtual int Send(std::span<const uint8_t> frame) = 0;
  // Discards every frame captured and not yet handed out.
  virtual int Reset() = 0;
  virtual int SetHwFilter(uint32_t filter) = 0;
  // A ring of at least bytes bytes (RingGeometryFor).
  int SetBuffer(int bytes);
  // A failed change keeps the ring as it was; should even that fail, the
  // error is the one of going back, and the next receive builds the ring
  // again or says why it cannot.
  virtual int SetRingGeometry(const TRingGeometry& geometry) = 0;
  virtual int SetReadTimeout(int milliseconds) = 0;
  virtual int SetProgram(std::span<const bpf_insn> program) = 0;
  // Received and dropped frames since open.
  virtual std::expected<bpf_stat, int> Statistics() = 0;
  virtual NetType NetworkType() const = 0;

  virtual const TRingGeometry& RingGeometry() const = 0;
  virtual int ReadTimeout() const = 0;

 protected:
  // Appends the records of the frames walk has ready until the buffer is
  // full. On lo, skips the copy of each frame seen leaving, for kernels
  // that cannot leave it out themselves.
  static void Drain(TRingWalk& walk, TRecordWriter& writer, bool loopback);
};
