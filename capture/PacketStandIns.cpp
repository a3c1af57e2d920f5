#include "capture/PacketStandIns.h"

#include <utility>

namespace gander {

namespace {

std::string& DriverError() {
  static std::string text;
  return text;
}

}  // namespace

TPacketEntries MissingPacketEntries() {
  return StandInEntries();
}

const std::string& PacketDriverError() {
  return DriverError();
}

std::string PacketDriverUnusable() {
  return DriverError().empty() ? std::string()
                               : "Cannot use the packet driver library: " + DriverError();
}

constinit TPacketExtraEntries PacketExtras{};

bool UseStandIns(std::string error) {
  DriverError() = std::move(error);
  Packet32 = StandInEntries();
  PacketExtras = {};
  return false;
}

void UseDriverEntries(const TPacketEntries& entries, const TPacketExtraEntries& lend) {
  DriverError().clear();
  Packet32 = entries;
  PacketExtras = lend;
}

}  // namespace gander
