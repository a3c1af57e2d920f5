// Binding of the packet driver library libPacket.so.
//
// The library is loaded by that name through the ordinary library search
// (RUNPATH, LD_LIBRARY_PATH, the system's directories) when the program
// starts, and its 17 entries are looked up in table order. Nothing is
// resolved later or unloaded.
//
// When the library or any entry is missing, every entry of the table is a
// stand-in that fails (nullptr, 0, errno ENOSYS) and PacketDriverError()
// says what was missing, in the loader's own words; callers never crash on
// a missing driver.
#pragma once

#include <string>

#include "driver/Packet.h"

// The entry table; every capture-layer call to the driver goes through it.
// Tests fill it with a fake driver of their own.
struct TPacketEntries {
  decltype(&::PacketGetAdapterNames) PacketGetAdapterNames;
  decltype(&::PacketOpenAdapter) PacketOpenAdapter;
  decltype(&::PacketCloseAdapter) PacketCloseAdapter;
  decltype(&::PacketAllocatePacket) PacketAllocatePacket;
  decltype(&::PacketInitPacket) PacketInitPacket;
  decltype(&::PacketFreePacket) PacketFreePacket;
  decltype(&::PacketReceivePacket) PacketReceivePacket;
  decltype(&::PacketWaitPacket) PacketWaitPacket;
  decltype(&::PacketSendPacket) PacketSendPacket;
  decltype(&::PacketResetAdapter) PacketResetAdapter;
  decltype(&::PacketSetHwFilter) PacketSetHwFilter;
  decltype(&::PacketRequest) PacketRequest;
  decltype(&::PacketSetBuff) PacketSetBuff;
  decltype(&::PacketSetBpf) PacketSetBpf;
  decltype(&::PacketGetStats) PacketGetStats;
  decltype(&::PacketGetNetType) PacketGetNetType;
  decltype(&::PacketSetReadTimeout) PacketSetReadTimeout;
};

inline constexpr const char* PacketLibraryName = "libPacket.so";

// The table in use, filled at program start.
extern TPacketEntries Packet32;

// Empty when the library and all its entries were found; otherwise what was
// missing, e.g. "libPacket.so: cannot open shared object file: ...".
const std::string& PacketDriverError();

// Loads libraryName and fills the table; on any failure fills it with the
// failing stand-ins and records the reason. Returns whether all was found.
// Runs once at start for PacketLibraryName; callable again (tests).
bool LoadPacketDriver(const char* libraryName = PacketLibraryName);

// The table whose every entry fails cleanly.
TPacketEntries MissingPacketEntries();
