// Capture filter expressions, in tcpdump's language, compiled by libpcap for
// Ethernet frames into classic BPF, and the same programs run over frames in
// user space. libpcap is only the compiler and interpreter here: capture
// itself stays on the packet driver.
//
// Its header names none of libpcap's types, so including it costs little;
// an instruction here has their layout (and the kernel's).
// Nothing here throws but what allocation throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/FrameLength.h"

namespace gander {

struct TFilterInstruction {
  uint16_t Code;
  uint8_t Jt;
  uint8_t Jf;
  uint32_t K;
};
using TFilterProgram = std::vector<TFilterInstruction>;

// What a program that accepts a frame returns: the bytes to keep. Large
// enough that no frame is cut, so a filter never changes what is captured.
inline constexpr uint32_t FilterSnapLength = LargestSnapLength;

// The frames of which way through the adapter a capture takes, as
// pcap_setdirection chooses them: In is every frame the adapter received
// (for this host, broadcast, multicast, for other hosts), Out the frames it
// sent.
enum class TSelectedDirection : uint8_t { Both, In, Out };

// What a capture takes besides what its filter expression says: the frames
// of one direction or of both, each cut to SnapLength bytes (its length on
// the wire kept).
struct TFrameSelection {
  TSelectedDirection Direction = TSelectedDirection::Both;
  uint32_t SnapLength = FilterSnapLength;  // from 1 to FilterSnapLength
  bool operator==(const TFrameSelection&) const = default;
};

// Whether the kernel's half of a program can tell a frame's direction: the
// Linux kernel keeps a packet type beside each frame; the Windows build's
// driver has nothing of the kind.
bool KernelSelectsDirection();

// The IPv4 mask of the adapter's network, as pcap_lookupnet finds it, in
// host byte order as pcap_compile takes it (255.255.255.0 is 0xffffff00):
// what a live capture on it compiles with, so that `ip broadcast` means the
// broadcast addresses of the adapter's network, as pcap-filter(7) says. 0
// when the adapter has no IPv4 address or cannot be asked (e.g. it is gone),
// as tcpdump then uses. Any thread; asks the kernel each call.
uint32_t AdapterNetmask(const std::string& adapter);

// Compiles expression into program for a network with netmask (as
// AdapterNetmask gives it; 0 where there is no adapter, as tcpdump -r and -d
// use). Only terms such as `ip broadcast` depend on the mask, and whether an
// expression compiles does not. The empty expression gives the program that
// accepts every frame. False with error set to libpcap's own message when it
// does not compile.
bool CompileFilter(const std::string& expression, uint32_t netmask, TFilterProgram& program,
                   std::string& error);

// One instruction a line, numbered, as tcpdump -d prints a program.
std::string FilterListing(const TFilterProgram& program);

// Whether program accepts the frame of captured bytes at frame, which was
// wireLength bytes long on the wire.
bool FilterAccepts(const TFilterProgram& program, const uint8_t* frame, uint32_t captured,
                   uint32_t wireLength);

// The kernel runs a socket's program on frames whose VLAN tag it took out
// (it keeps the tag beside the frame), while the capture records, and so the
// user, see the tag back in place. So the kernel judges only untagged frames
// and lets those it holds a tag for through; the read judges these again,
// tag in place.
//
// Whether program accepts every frame (the empty expression's does): then
// neither half has anything to judge.
bool AcceptsEveryFrame(const TFilterProgram& program);
// The kernel's half: frames of the direction selection leaves out go no
// further (so the driver neither keeps nor counts them, as with frames the
// filter rejects); frames the kernel holds a VLAN tag for go through whole,
// the others meet program; what passes is cut to selection.SnapLength
// (the read cuts the tagged ones, PcapSetFilter).
TFilterProgram KernelProgramOf(const TFilterProgram& program,
                               const TFrameSelection& selection = {});
// The read's half: whether a frame as the records show it passes, judging
// with program only the frames that show a VLAN tag after their addresses.
bool RecheckAccepts(const TFilterProgram& program, const uint8_t* frame, uint32_t captured,
                    uint32_t wireLength);

}  // namespace gander
