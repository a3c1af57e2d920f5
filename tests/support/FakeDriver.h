// A scripted packet driver for tests of the capture layer and its users.
//
// While a TFakeDriver lives, Packet32 holds its entries; the table that was
// there before comes back when it is destroyed. Only one may live at a time.
// The behaviour fields are set before the code under test calls in; the
// receive script may be fed from any thread while another one receives.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/Packet32.h"

namespace gander {

// What one PacketReceivePacket does.
struct TFakeReceive {
  bool Succeeds = true;
  // Copied to the start of the bound buffer, cut to its length.
  std::vector<uint8_t> Records;
  // The received-byte count the descriptor reports; Records' size if unset.
  std::optional<uint32_t> ReportedBytes;
  // What a receive that does not succeed leaves in errno.
  int Errno = EIO;
};

// What the driver was asked, in order, and with which arguments.
struct TFakeCalls {
  std::vector<std::string> Entries;  // entry names, e.g. "PacketOpenAdapter"
  std::vector<std::string> OpenedNames;
  uint32_t HwFilter = 0;
  std::vector<bpf_insn> Program;  // the last program PacketSetBpf installed
  int BuffBytes = 0;
  void* InitBuffer = nullptr;  // the last PacketInitPacket's
  uint32_t InitLength = 0;
  // Every buffer PacketInitPacket bound, with its length, in call order.
  std::vector<std::pair<const uint8_t*, uint32_t>> BoundBuffers;
  int ReadTimeout = 0;
  uint32_t NamesSizeOnEntry = 0;            // the last PacketGetAdapterNames'
  std::vector<uint32_t> NamesSizesOnEntry;  // every PacketGetAdapterNames', in order
  std::vector<std::vector<uint8_t>> Sent;   // every frame PacketSendPacket sent
  int LiveAdapters = 0;
  int LivePackets = 0;
  int ForeignHandles =
      0;  // handles passed in that this driver never handed out or already took back

  int Count(std::string_view entry) const;
};

class TFakeDriver {
 public:
  TFakeDriver();
  ~TFakeDriver();
  TFakeDriver(const TFakeDriver&) = delete;
  TFakeDriver& operator=(const TFakeDriver&) = delete;

  // Steps that fail.
  bool FailOpen = false;
  int OpenErrno = ENODEV;  // what a failed open leaves in errno
  bool FailHwFilter = false;
  bool FailNetType = false;
  bool FailAllocatePacket = false;
  bool FailSetBuff = false;
  bool FailSetBpf = false;  // EINVAL, as the kernel refusing a program
  bool FailGetStats = false;
  // PacketSendPacket fails with this errno; 0: it sends (Calls().Sent).
  int SendErrno = 0;
  bool FailSetReadTimeout = false;  // ENOMEM, as a ring the driver cannot rebuild
  // Every receive fails at once (EIO), script or not: a driver that lost its
  // ring.
  bool FailReceive = false;

  NetType Network{0, 100000000};
  // What PacketGetStats reports.
  bpf_stat Stats{0, 0};

  // Written into the caller's buffer, at most as many units as *size says on
  // entry; nothing is written when empty.
  std::u16string AdapterNames;
  // *size afterwards; the number of units written when unset.
  std::optional<uint32_t> AdapterNamesSize;
  // When not empty, PacketGetAdapterNames answers as the real driver does,
  // and AdapterNames/AdapterNamesSize are not used: each call takes the
  // next list here (the last one stays), e.g. u"eth0\0lo\0\0". A list that
  // fits in *size units is written whole; otherwise the whole names that
  // fit are written, still closed by a second NUL, and the call fails with
  // ENOBUFS. Either way *size becomes the units the whole list takes.
  std::vector<std::u16string> AdapterNameLists;

  // An empty script makes a receive wait for the read timeout (or a pushed
  // receive) and then succeed with no data.
  void PushReceive(TFakeReceive receive);
  void PushRecords(std::vector<uint8_t> records);
  // A receive that fails with error in errno: EIO fails now and then,
  // ENODEV says the adapter went away.
  void PushFailure(int error = EIO);
  // Scripted receives not yet taken. Cheap, unlike Calls(): a feeder that
  // keeps traffic flowing asks it often to keep the script short.
  size_t Backlog() const;

  TFakeCalls Calls() const;

 private:
  static TFakeDriver& Current();
  void Log(const char* entry);

  static PacketBool GetAdapterNames(char16_t* names, uint32_t* size);
  static ADAPTER* OpenAdapter(const char* name);
  static void CloseAdapter(ADAPTER* adapter);
  static PACKET* AllocatePacket();
  static void InitPacket(PACKET* packet, void* buffer, uint32_t length);
  static void FreePacket(PACKET* packet);
  static PacketBool ReceivePacket(ADAPTER* adapter, PACKET* packet, PacketBool wait);
  static PacketBool SetHwFilter(ADAPTER* adapter, uint32_t filter);
  static PacketBool SetBuff(ADAPTER* adapter, int bytes);
  static PacketBool SendPacket(ADAPTER* adapter, PACKET* packet, PacketBool wait);
  static PacketBool SetBpf(ADAPTER* adapter, bpf_program* program);
  static PacketBool GetNetType(ADAPTER* adapter, NetType* type);
  static PacketBool GetStats(ADAPTER* adapter, bpf_stat* stats);
  static PacketBool SetReadTimeout(ADAPTER* adapter, int milliseconds);

  bool IsLiveAdapter(ADAPTER* adapter) const;
  bool IsLivePacket(PACKET* packet) const;

  TPacketEntries FSaved;
  TPacketExtraEntries FSavedLend = PacketExtras;
  mutable std::mutex FMutex;
  std::condition_variable FScriptChanged;
  std::deque<TFakeReceive> FScript;
  TFakeCalls FCalls;
  std::set<ADAPTER*> FAdapters;
  std::map<PACKET*, std::unique_ptr<PACKET>> FPackets;
  uintptr_t FNextAdapter = 0x1000;
};

}  // namespace gander
