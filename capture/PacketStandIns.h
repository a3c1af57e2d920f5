// What both driver loaders (capture/Packet32.cpp, capture/Packet32Windows.cpp)
// share: the failing stand-in entries, and recording why the table holds
// them. Only the loaders include this; everyone else reads the table and
// the reason through capture/Packet32.h.
#pragma once

#include <cerrno>
#include <string>
#include <type_traits>

#include "capture/Packet32.h"

namespace gander {

// An entry of a driver that is not there: fails, sets errno, writes nothing.
template <typename TEntry>
struct TPacketStandIn;

template <typename TResult, typename... TArgs>
struct TPacketStandIn<TResult (*)(TArgs...)> {
  static TResult Call(TArgs...) {
    errno = ENOSYS;
    if constexpr (!std::is_void_v<TResult>) {
      return TResult{};
    }
  }
};

// Callers bound the name walk by *size, so the stand-in reports an empty
// list; the name and size types are each driver's own.
template <typename TEntry>
struct TMissingAdapterNames;

template <typename TResult, typename TUnit, typename TSize>
struct TMissingAdapterNames<TResult (*)(TUnit*, TSize*)> {
  static TResult Call(TUnit*, TSize* size) {
    if (size != nullptr) {
      *size = 0;
    }
    errno = ENOSYS;
    return TResult{};
  }
};

template <typename TEntry>
constexpr TEntry PacketStandIn(TEntry) {
  return &TPacketStandIn<TEntry>::Call;
}

// The table whose every entry fails cleanly; constant, so the loaders can
// constant-initialise Packet32 with it.
constexpr TPacketEntries StandInEntries() {
  TPacketEntries e{};
#define GANDER_PACKET_ENTRY(Name, Result, ...) e.Name = PacketStandIn(e.Name);
#include GANDER_PACKET_ENTRIES
#undef GANDER_PACKET_ENTRY
  e.PacketGetAdapterNames = &TMissingAdapterNames<decltype(e.PacketGetAdapterNames)>::Call;
  return e;
}

// Leaves only the failing stand-ins in Packet32 and records error as the
// reason (PacketDriverError); returns false, for the loader to return.
bool UseStandIns(std::string error);

// Puts a whole table of the driver's entries in Packet32, and its lending
// entries (or none) in PacketExtras, and clears the reason.
void UseDriverEntries(const TPacketEntries& entries, const TPacketExtraEntries& lend = {});

}  // namespace gander
