// The driver's counts as the capture layer reports them, and the driver
// calls that reset them.
//
// Npcap and WinPcap empty their buffer and zero their counts whenever a
// program is installed (PacketSetBpf) or the buffer is resized
// (PacketSetBuff). Over such a driver (PacketDriverResetsCounts, true on
// Windows) each pcap object keeps the counts of the resets before: what the
// driver counted until then is added in, and the frames it held and threw
// away count as dropped, so that what was handed out, plus what is still
// in the driver, is always what was received less what was dropped.
// Intake there ends without a program (which would throw the buffer away):
// the counts are frozen, and receives hand out only the frames the driver
// held at that moment. Over libPacket.so, which keeps both, every call
// goes straight to the driver and intake ends with a program that rejects
// every frame.
//
// Thread rules: as for the pcap object (capture/Pcap.h). The receive runs
// on the reading thread; the others may run on another thread while it
// waits. Over a resetting driver a reset waits for the receive in progress
// to return (at most the read timeout), so that every frame a receive took
// is counted before the driver forgets its counts.
#pragma once

#include <cstdint>

#include "capture/Pcap.h"

namespace gander {

// Per pcap object; made by PcapOpen over a resetting driver, nullptr over
// the others.
struct TDriverCounts;
TDriverCounts* MakeDriverCounts();
void FreeDriverCounts(TDriverCounts* counts);

// PacketSetBpf and PacketSetBuff on p's adapter; false with GetLastError or
// errno as the driver left them.
bool PcapDriverSetBpf(PPcap p, bpf_program* program);
bool PcapSetDriverBuffer(PPcap p, int bytes);

// PacketReceivePacket into packet; once intake ended, the bytes received
// are cut after the last frame the driver held then.
bool PcapDriverReceive(PPcap p, PACKET* packet);

// The driver's counts since PcapOpen, bs_recv and bs_drop; the others are
// left zero. False when the driver gives none.
bool PcapGetStats(PPcap p, bpf_stat& counts);

// Ends intake over a resetting driver (see above); false, changing nothing,
// over the others, which end it with a program.
bool PcapFreezeIntake(PPcap p);

}  // namespace gander
