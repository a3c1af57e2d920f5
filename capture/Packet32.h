// Binding of the packet driver library: libPacket.so, or on Windows the
// system's Packet.dll (capture/Packet32Windows.cpp says how it is found).
//
// The library is loaded when the program starts, and its 17 entries are
// looked up in table order. Nothing is resolved later or unloaded. It is
// loaded by path from the first directory that holds it of those
// LD_LIBRARY_PATH names and then those the program's run path names (an
// installed package gives every program that links it a run path to its
// lib directory): never from the system's directories in their place,
// where another install's copy may lie. When neither holds it and the
// program has a run path, PacketDriverError() says so; a program without
// a run path is left to the loader's ordinary search.
//
// A program with raised privilege (setcap, set-user-ID: secure-execution
// mode) loads only what no other user can change: the libPacket.so beside
// the executable if it and every directory above it pass the trust check of
// base/TrustedPath.h, otherwise whatever the loader finds by name, which
// in that mode is only the system's library directories. A library beside
// the executable that fails the check is never loaded; when no driver is
// found elsewhere either, PacketDriverError() names it and says why.
//
// When the library or any entry is missing, every entry of the table is a
// stand-in that fails (nullptr, 0, errno ENOSYS) and PacketDriverError()
// says what was missing, in the loader's own words; callers never crash on
// a missing driver.
#pragma once

#include <cstdint>
#include <string>

#include "../base/LentFrame.h"

// The driver's declarations: the system's Packet.dll on Windows, our own
// libPacket.so elsewhere. The same 17 names in the same order; their types
// are each driver's own.
#if defined(_WIN32)
#include "PacketWin32.h"
#else
#include "../driver/Packet.h"
#endif

namespace gander {

#if defined(_WIN32)
#define GANDER_PACKET_ENTRIES "PacketEntriesWin32.def"
inline constexpr const char* PacketLibraryName = "Packet.dll";
#else
#define GANDER_PACKET_ENTRIES "../driver/PacketEntries.def"
inline constexpr const char* PacketLibraryName = "libPacket.so";
// libPacket.so hands out 16-bit names and counts its buffer in 16-bit units.
using TPacketNameUnit = char16_t;
using TPacketNameSize = uint32_t;
#endif

// The entry table; every capture-layer call to the driver goes through it.
// Tests fill it with a fake driver of their own.
struct TPacketEntries {
#define GANDER_PACKET_ENTRY(Name, Result, ...) decltype(&::Name) Name;
#include GANDER_PACKET_ENTRIES
#undef GANDER_PACKET_ENTRY
};

// The table in use, filled at program start.
extern TPacketEntries Packet32;

// The driver's optional entries (driver/PacketExtraEntries.def): those that
// lend frames straight from its ring (base/LentFrame.h), both set when the
// driver has them and both nullptr when it has not (Windows' driver never
// has), the capture layer then copying frames out with PacketReceivePacket;
// and immediate mode, nullptr where the driver has none; and several rings
// on one adapter, likewise. Filled with the
// table; tests set them to nullptr to take the copy path.
struct TPacketExtraEntries {
  PacketBool (*PacketLendFrames)(ADAPTER* adapter, PACKET_LOAN* loan, PacketBool wait) = nullptr;
  PacketBool (*PacketReturnFrames)(ADAPTER* adapter, uint64_t ticket) = nullptr;
  PacketBool (*PacketSetMinToCopy)(ADAPTER* adapter, int bytes) = nullptr;
  // Several rings of one group on an adapter; nullptr where the driver
  // opens one ring per adapter.
  PacketBool (*PacketOpenAdapterRings)(const char* name, uint32_t count, uint32_t spread,
                                       ADAPTER** adapters) = nullptr;
};
extern TPacketExtraEntries PacketExtras;

// Empty when the library and all its entries were found; otherwise what was
// missing, e.g. "libPacket.so: cannot open shared object file: ...".
const std::string& PacketDriverError();
// The same as a user reads it: "Cannot use the packet driver library: "
// and the reason; empty when the driver is in place.
std::string PacketDriverUnusable();

// How the library file is found.
enum class TDriverSearch {
  Ordinary,  // dlopen() by the name as given
  // A name with a "/" must pass the trust check; a plain name is taken from
  // beside the executable if it passes, else from the loader's search.
  Trusted,
};

// Loads libraryName and fills the table; on any failure fills it with the
// failing stand-ins and records the reason. Returns whether all was found.
// Runs once at start for PacketLibraryName; callable again (tests). Searches
// Trusted in secure-execution mode, otherwise Ordinary.
bool LoadPacketDriver(const char* libraryName = PacketLibraryName);
bool LoadPacketDriver(const char* libraryName, TDriverSearch search);

// The table whose every entry fails cleanly.
TPacketEntries MissingPacketEntries();

// How the driver in use behaves beyond its entries' types; the loader sets
// them, tests may change them before PcapOpen.
struct TPacketDriverTraits {
  // PacketSetBpf and PacketSetBuff empty the driver's buffer and zero its
  // counts (Npcap, WinPcap); capture/DriverCounts.h carries them over.
  bool ResetsCounts;
  // PacketOpenAdapter opens adapters whose frames are not Ethernet frames
  // (Npcap's loopback adapter); the capture layer refuses those itself.
  bool OpensOtherMedia;
  // The PacketSetHwFilter bits without promiscuous mode: the frames the
  // host itself would receive.
  uint32_t LocalFrames;
};
extern TPacketDriverTraits PacketDriverTraits;

// After a driver entry failed: why, in the system's words, as text to
// append to a message (" (error 31: ...)"), and errno set to the POSIX
// number callers test (ENODEV for an adapter that went away). Over
// libPacket.so, which leaves its reason in errno, empty, errno untouched.
std::string PacketFailureReason();

// True on the 9x family of Windows, whose driver hands out 8-bit adapter
// names; asks the system's version record. Linux reports the NT family.
bool GetWindowsFamily();

}  // namespace gander
