// PcapRead's record walk over whatever a receive hands up: arbitrary record
// bytes, an arbitrary received-byte count, failing receives, and reads of
// arbitrary counts one after another, so the resume and the overshoot
// (negative bytes left) paths are walked too.
//
// Input: a script read through FuzzedDataProvider: up to four receives (each
// fails or brings bytes and a reported count), then up to sixteen reads.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "capture/Pcap.h"
#include "fuzz/Require.h"

using namespace gander;

namespace {

struct TScriptedReceive {
  bool Fails = false;
  std::vector<uint8_t> Bytes;
  uint32_t Reported = 0;
};

// The driver, as far as PcapOpen and PcapRead reach it.
struct TScriptedDriver {
  std::deque<TScriptedReceive> Script;
  PACKET Packet{};
  int Receives = 0;
  uint32_t LastReported = 0;
};

TScriptedDriver* Driver = nullptr;

ADAPTER* OpenAdapter(const char*) {
  static char adapter;
  return reinterpret_cast<ADAPTER*>(&adapter);
}
void CloseAdapter(ADAPTER*) {}
PACKET* AllocatePacket() {
  return &Driver->Packet;
}
void InitPacket(PACKET* packet, void* buffer, uint32_t length) {
  packet->Buffer = buffer;
  packet->Length = length;
}
void FreePacket(PACKET*) {}
PacketBool Succeed(ADAPTER*, uint32_t) {
  return 1;
}
PacketBool SetBuff(ADAPTER*, int) {
  return 1;
}
PacketBool GetNetType(ADAPTER*, NetType* type) {
  *type = NetType{0, 100000000};
  return 1;
}

// An empty script is a read timeout: success with nothing received.
PacketBool ReceivePacket(ADAPTER*, PACKET* packet, PacketBool) {
  ++Driver->Receives;
  TScriptedReceive receive;
  if (!Driver->Script.empty()) {
    receive = std::move(Driver->Script.front());
    Driver->Script.pop_front();
  }
  if (receive.Fails) {
    return 0;
  }
  std::copy_n(receive.Bytes.begin(), std::min<size_t>(receive.Bytes.size(), packet->Length),
              static_cast<uint8_t*>(packet->Buffer));
  packet->ulBytesReceived = receive.Reported;
  Driver->LastReported = receive.Reported;
  return 1;
}

TPacketEntries ScriptedEntries() {
  TPacketEntries e{};
  e.PacketOpenAdapter = &OpenAdapter;
  e.PacketCloseAdapter = &CloseAdapter;
  e.PacketAllocatePacket = &AllocatePacket;
  e.PacketInitPacket = &InitPacket;
  e.PacketFreePacket = &FreePacket;
  e.PacketSetHwFilter = &Succeed;
  e.PacketSetBuff = &SetBuff;
  e.PacketGetNetType = &GetNetType;
  e.PacketReceivePacket = &ReceivePacket;
  return e;
}

// What one read handed out, checked frame by frame against the bytes the
// last receive covered.
struct TReadCheck {
  const uint8_t* Buffer;
  size_t Covered;
  const uint8_t* LastRecord = nullptr;
  int Frames = 0;
};

// Every frame must lie inside the received bytes, after its header, and
// records must come in buffer order.
void CheckFrame(void* user, const bpf_hdr* header, const uint8_t* data) {
  auto& check = *static_cast<TReadCheck*>(user);
  const auto* record = reinterpret_cast<const uint8_t*>(header);
  const uint8_t* end = check.Buffer + check.Covered;
  GANDER_REQUIRE(record >= check.Buffer && record + BPF_HDR_LEN <= end);
  GANDER_REQUIRE(check.LastRecord == nullptr || record > check.LastRecord);
  uint32_t caplen;
  uint16_t hdrlen;
  std::memcpy(&caplen, record + offsetof(bpf_hdr, bh_caplen), sizeof caplen);
  std::memcpy(&hdrlen, record + offsetof(bpf_hdr, bh_hdrlen), sizeof hdrlen);
  GANDER_REQUIRE(data == record + hdrlen && hdrlen >= BPF_HDR_LEN);
  GANDER_REQUIRE(static_cast<size_t>(end - data) >= caplen);
  // Touch every byte handed out, so ASan sees a frame that is not there.
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < caplen; ++i) {
    sink = sink ^ data[i];
  }
  check.LastRecord = record;
  ++check.Frames;
}

TScriptedReceive ConsumeReceive(FuzzedDataProvider& input) {
  TScriptedReceive receive;
  receive.Fails = input.ConsumeBool();
  receive.Bytes =
      input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, PcapBufferSize));
  // Mostly near the bytes brought, sometimes anything at all.
  switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0:
      receive.Reported = static_cast<uint32_t>(receive.Bytes.size());
      break;
    case 1:
      receive.Reported = static_cast<uint32_t>(receive.Bytes.size()) +
                         static_cast<uint32_t>(input.ConsumeIntegralInRange(-8, 8));
      break;
    default:
      receive.Reported = input.ConsumeIntegral<uint32_t>();
      break;
  }
  return receive;
}

// The bytes the next receive's records cover: what it reports, cut to the
// buffer; none when it fails or the script is out (a read timeout).
size_t CoveredByNextReceive(const TScriptedDriver& driver) {
  if (driver.Script.empty() || driver.Script.front().Fails) {
    return 0;
  }
  return std::min<size_t>(driver.Script.front().Reported, PcapBufferSize);
}

void RunReads(FuzzedDataProvider& input, TScriptedDriver& driver, PPcap p) {
  const int reads = input.ConsumeIntegralInRange(1, 16);
  size_t covered = 0;
  for (int i = 0; i < reads; ++i) {
    const int count = input.ConsumeIntegralInRange(-2, 6);
    const int32_t leftBefore = p->bytesLeft;
    const int receivesBefore = driver.Receives;
    const bool nextFails = !driver.Script.empty() && driver.Script.front().Fails;
    if (leftBefore == 0) {
      covered = CoveredByNextReceive(driver);
    }
    TReadCheck check{p->buffer, covered};
    const int handed = PcapRead(p, count, &CheckFrame, &check);

    // A receive happens exactly when nothing was left over.
    GANDER_REQUIRE(driver.Receives == receivesBefore + (leftBefore == 0 ? 1 : 0));
    if (leftBefore == 0 && nextFails) {
      GANDER_REQUIRE(handed == -1 && p->bytesLeft == 0 && check.Frames == 0);
      GANDER_REQUIRE(std::strcmp(p->errorText, "Read Error: PacketRecievePacket failed") == 0);
      continue;
    }
    GANDER_REQUIRE(handed == check.Frames);
    GANDER_REQUIRE(count <= 0 || handed <= count);
    if (leftBefore < 0) {
      GANDER_REQUIRE(handed == 0 && p->bytesLeft == 0);
    }
    // Left over: inside the buffer, or past the data by less than the padding.
    GANDER_REQUIRE(p->bytesLeft >= -3 && p->bytesLeft <= PcapBufferSize);
    if (p->bytesLeft > 0) {
      GANDER_REQUIRE(p->nextRecord >= p->buffer &&
                     p->nextRecord + p->bytesLeft == p->buffer + covered);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  TScriptedDriver driver;
  Driver = &driver;
  const TPacketEntries saved = Packet32;
  Packet32 = ScriptedEntries();

  const int receives = input.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < receives; ++i) {
    driver.Script.push_back(ConsumeReceive(input));
  }
  std::string error;
  PPcap p = PcapOpen("fuzz0", 68, true, 100, error);
  GANDER_REQUIRE(p != nullptr);
  RunReads(input, driver, p);
  PcapClose(p);
  GANDER_REQUIRE(p == nullptr);

  Packet32 = saved;
  Driver = nullptr;
  return 0;
}
