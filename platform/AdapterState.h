// What the system says of a network adapter: index, up, running, loopback,
// Ethernet. On Linux the kernel's interface flags; on Windows
// (AdapterStateWindows.cpp) nothing is asked, since the packet driver's
// adapter names are not the system's interface names: all stays unknown.
#pragma once

#include <string>

namespace gander {

struct TAdapterState {
  unsigned Index = 0;     // the system's interface index; 0 when unknown or gone
  bool Up = false;        // administratively up
  bool Running = false;   // up with a carrier
  bool Loopback = false;  // the loopback interface
  bool Ethernet = false;  // delivers Ethernet frames
};

// Any thread; no privilege needed.
TAdapterState ReadAdapterState(const std::string& name);

}  // namespace gander
