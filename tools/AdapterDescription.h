// What ganderdump -D says of an adapter after its index and name, as
// tcpdump -D does: in brackets, whether it is up and running, and its link
// type, e.g. "[Up, Running, Ethernet]" or "[Up, Running, Loopback]".
#pragma once

#include <string>

namespace gander {

// The text for interface flags (IFF_...) and a hardware type (ARPHRD_...).
std::string DescribeAdapter(unsigned flags, int hardwareType);

// Asks the kernel about the interface named name; "[gone]" when it cannot
// be asked (it went away since the list was read).
std::string AdapterDescription(const std::string& name);

}  // namespace gander
