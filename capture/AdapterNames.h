// The adapter names the packet driver reports, joined into one line.
//
// Thread rules: none of these keep state. GetAdapterNameList calls the
// driver through the entry table (capture/Packet32.h), from any thread;
// the joins touch only the buffer they are given.
// Nothing here throws but what allocation throws.
#pragma once

#include <cstdint>
#include <string>

namespace gander {

// The adapter names the driver reports, joined by separator; empty when it
// reports none. When the list does not fit the first buffer, it is fetched
// again with the room the driver asks for. Joined by ',', the line is comma
// text (platform/StringList.h): a name the split would not give back (one
// with a comma, a character of code 1 to 32, or a leading double quote) is
// written double-quoted, its double quotes doubled. Every other name, and
// every name joined by another separator, stands as it is.
std::string GetAdapterNameList(char separator);

// Whether a filled name buffer holds 8-bit names. The 9x family's drivers
// give 8-bit names. On the NT family, libPacket.so and WinPcap's drivers
// before 4.0 give 16-bit ones, while today's (WinPcap 4, Npcap) give 8-bit
// names followed by their descriptions; a driver whose entry takes 8-bit
// units (narrowUnits, Packet.dll) may therefore have written either, and
// the buffer tells which: adapter names there start with an ASCII character
// ("\Device\NPF_{...}"), which as a 16-bit unit has a NUL high byte, while
// an 8-bit name's first two bytes are both text.
bool HoldsNarrowAdapterNames(const char* buffer, uint32_t bufferBytes, bool nineXFamily,
                             bool narrowUnits);

// The decoding of either name layout, for a buffer of bufferBytes bytes that
// the driver filled, bounded by the size it reported (bytes for 8-bit names,
// 16-bit units otherwise). Overwrites the separators in place. The 16-bit
// decoding quotes names as GetAdapterNameList says; the 8-bit layout, where
// a space also ends a name, gives the line as the buffer holds it.
std::string JoinAdapterNames8(char* buffer, uint32_t bufferBytes, uint32_t size, char separator);
std::string JoinAdapterNames16(char16_t* buffer, uint32_t bufferUnits, uint32_t size,
                               char separator);

}  // namespace gander
