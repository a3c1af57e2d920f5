// A stand-in packet driver library for the loader's tests. Every entry only
// records its own name, so a test can tell which function a table slot
// reaches. Built once with every entry and once without PacketSetBpf.
#include "driver/Packet.h"

using namespace gander;

namespace {
const char* LastEntry = "";

PacketBool Note(const char* entry) {
  LastEntry = entry;
  return 1;
}

// A non-null handle that is never dereferenced.
template <typename T>
T* Marker() {
  static char storage;
  return reinterpret_cast<T*>(&storage);
}
}  // namespace

extern "C" {

const char* GanderTestLastEntry() {
  return LastEntry;
}

PacketBool PacketGetAdapterNames(char16_t*, uint32_t*) {
  return Note("PacketGetAdapterNames");
}
ADAPTER* PacketOpenAdapter(const char*) {
  Note("PacketOpenAdapter");
  return Marker<ADAPTER>();
}
void PacketCloseAdapter(ADAPTER*) {
  Note("PacketCloseAdapter");
}
PACKET* PacketAllocatePacket(void) {
  Note("PacketAllocatePacket");
  return Marker<PACKET>();
}
void PacketInitPacket(PACKET*, void*, uint32_t) {
  Note("PacketInitPacket");
}
void PacketFreePacket(PACKET*) {
  Note("PacketFreePacket");
}
PacketBool PacketReceivePacket(ADAPTER*, PACKET*, PacketBool) {
  return Note("PacketReceivePacket");
}
PacketBool PacketWaitPacket(ADAPTER*, PACKET*) {
  return Note("PacketWaitPacket");
}
PacketBool PacketSendPacket(ADAPTER*, PACKET*, PacketBool) {
  return Note("PacketSendPacket");
}
PacketBool PacketResetAdapter(ADAPTER*) {
  return Note("PacketResetAdapter");
}
PacketBool PacketSetHwFilter(ADAPTER*, uint32_t) {
  return Note("PacketSetHwFilter");
}
PacketBool PacketRequest(ADAPTER*, PacketBool, PACKET_OID_DATA*) {
  return Note("PacketRequest");
}
PacketBool PacketSetBuff(ADAPTER*, int) {
  return Note("PacketSetBuff");
}
#ifndef GANDER_TEST_WITHOUT_SET_BPF
PacketBool PacketSetBpf(ADAPTER*, bpf_program*) {
  return Note("PacketSetBpf");
}
#endif
PacketBool PacketGetStats(ADAPTER*, bpf_stat*) {
  return Note("PacketGetStats");
}
PacketBool PacketGetNetType(ADAPTER*, NetType*) {
  return Note("PacketGetNetType");
}
PacketBool PacketSetReadTimeout(ADAPTER*, int) {
  return Note("PacketSetReadTimeout");
}

}  // extern "C"
