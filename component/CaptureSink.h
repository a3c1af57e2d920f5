// Where a capture session hands its frames and its news: the one thing the
// session knows of whoever uses it (the component, the library's capture).
//
// Thread rules: Deliver runs on the thread that delivers (the capture thread
// in direct mode, else the consumer's thread inside TCaptureSession::Drain),
// one frame at a time, never on two threads at once. DrainWanted and, when
// the session ends on the capture thread, EndedByItself run on the capture
// thread.
#pragma once

#include <cstdint>

#include "base/LentFrame.h"

namespace gander {

// The packet type of a frame copied out of a capture record, which carries
// none (PACKET_FRAME::PacketType otherwise: PACKET_HOST, PACKET_OUTGOING,
// ...). Such a frame's Nanoseconds are whole microseconds, as the record's.
inline constexpr uint16_t UnknownPacketType = 0xffff;
// PACKET_OUTGOING: a frame the adapter sent; every other packet type is one
// it received. Named here too for builds without linux/if_packet.h.
inline constexpr uint16_t OutgoingPacketType = 4;

class TCaptureSink {
 public:
  virtual ~TCaptureSink() = default;

  // One frame: its frame.Captured bytes at frame.Data, at least an
  // Ethernet header's, its length on the wire, when it arrived and its
  // packet type (UnknownPacketType for a copied one). Valid only during the
  // call. An exception ends capture (see TCaptureSession).
  virtual void Deliver(const PACKET_FRAME& frame) = 0;
  // Frames wait for the consumer's thread: it should call Drain soon. Not
  // called again until that Drain has begun. Must neither block nor throw.
  virtual void DrainWanted() noexcept = 0;
  // Capture ended without a stop request: the adapter went away or a
  // delivery raised (TCaptureSession::EndReason says which). The last call
  // the session makes; the sink's owner may free the session inside when
  // it runs on the owner's thread.
  virtual void EndedByItself() = 0;
};

// A session's frame accounting, each count since Open. Every frame the
// driver received and did not drop is, once the session has stopped,
// either delivered or discarded: Delivered + Discarded == Received -
// Dropped.
struct TSessionCounts {
  uint64_t Received = 0;   // frames the driver received that the filter passed
  uint64_t Dropped = 0;    // of those, frames the driver dropped: its ring was full
  uint64_t Delivered = 0;  // frames handed to the sink
  uint64_t Discarded = 0;  // frames received and not dropped, yet never delivered
};

}  // namespace gander
