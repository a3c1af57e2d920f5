// What the system says of an adapter the driver lists: index, up, running,
// loopback, Ethernet. On Linux the kernel's interface flags; on Windows
// (AdapterStateWindows.cpp) the driver's 17 entries tell none of it before
// an adapter is opened, so only the name is filled in there.
#pragma once

#include <string>

#include "gander/Capture.h"

namespace gander {

// Any thread; no privilege needed.
TAdapter DescribeAdapter(const std::string& name);

}  // namespace gander
