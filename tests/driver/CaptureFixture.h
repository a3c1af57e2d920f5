// What the driver's integration tests share: owning handles for adapters
// and packets, a parser that checks every record's layout, and a receiver
// that collects records until a test has what it waits for.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/Packet.h"
#include "tests/support/TestNetwork.h"

namespace gander {

struct TAdapterClose {
  void operator()(ADAPTER* adapter) const { PacketCloseAdapter(adapter); }
};
using TAdapterPtr = std::unique_ptr<ADAPTER, TAdapterClose>;

struct TPacketFree {
  void operator()(PACKET* packet) const { PacketFreePacket(packet); }
};
using TPacketPtr = std::unique_ptr<PACKET, TPacketFree>;

// One capture record as it lay in the buffer.
struct TRecord {
  uint32_t FOffset = 0;  // from the buffer start
  bpf_hdr FHeader{};
  TFrameBytes FFrame;  // the captured bytes

  bool From(const TMacAddress& source) const;
  uint16_t EtherType() const;
};

// Parses the records of one receive and checks their layout: header length
// 18, captured length within wire length, each record at the word-aligned
// end of the previous one and wholly inside the received bytes.
std::vector<TRecord> ParseRecords(const uint8_t* buffer, uint32_t bytes);

// Only the frames the tests send (from TestPeerMac): any frame the kernel
// sends on its own is not the test's business.
std::vector<TRecord> FromPeer(const std::vector<TRecord>& records);

// Opens name or fails the current test; with a 100 ms read timeout, as the
// capture layer sets it.
TAdapterPtr OpenAdapter(const std::string& name);

class TReceiver {
 public:
  TReceiver(ADAPTER* adapter, uint32_t bufferSize = 256000);

  // One PacketReceivePacket; fails the test when it fails.
  std::vector<TRecord> ReceiveOnce(bool wait = true);
  // Receives until done(all records so far from the peer) holds or the
  // time is up; returns those records.
  std::vector<TRecord> ReceiveUntil(const std::function<bool(const std::vector<TRecord>&)>& done,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Receives until count frames from the peer arrived (or time is up).
  std::vector<TRecord> ReceiveCount(size_t count);

  PACKET* Packet() const { return FPacket.get(); }

 private:
  ADAPTER* FAdapter;
  std::vector<uint8_t> FBuffer;
  TPacketPtr FPacket;
};

// Microseconds since the epoch of the system clock, as records carry it.
int64_t NowMicroseconds();
int64_t RecordMicroseconds(const TRecord& record);

// Runs body in a child process stripped of every capability and returns its
// exit status (the child exits with what body returns, 255 on a crash). A
// capture helper installed on this machine is hidden from the child (a
// private mount over its directory), so that the child meets the driver as
// a user without any way to capture does, whatever is installed.
int RunWithoutCapabilities(const std::function<int()>& body);
// The status RunWithoutCapabilities returns when the installed helper could
// not be hidden; the test skips then.
inline constexpr int HelperNotHidden = 253;

}  // namespace gander
