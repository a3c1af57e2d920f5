// The entry table the capture layer calls through. The fuzz targets fill
// it with drivers of their own, so the loader (capture/Packet32.cpp, which
// needs <expected>) is not built here; an entry a target leaves empty is a
// null pointer and faults at once if the code under test calls it.
#include "capture/Packet32.h"

namespace gander {

constinit TPacketEntries Packet32{};
// No lending: the fuzzed drivers fill records.
constinit TPacketExtraEntries PacketExtras{};

// The loader's answer on Linux, which it is not built here to give.
bool GetWindowsFamily() {
  return false;
}

}  // namespace gander
