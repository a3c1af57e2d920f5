// Names a program of its own may well use for things of its own, spelled
// as Gander's libraries spelled theirs before they kept them in namespace
// gander: a function here with the same signature as one of Gander's
// global ones would fail to link ("multiple definition of
// `IsMainThread()'") or, for a class, quietly take the place of Gander's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

bool SetMainThread();
bool IsMainThread();
bool CheckSynchronize(int timeoutMs);

struct TPcap {
  std::string Device;
};
using PPcap = TPcap*;
PPcap PcapOpen(const std::string& device, int snaplen, bool promisc, int to_ms,
               std::string& errtext);
void PcapClose(PPcap& p);

std::string MacAddrToStr(const uint8_t (&address)[6]);

class TThread {
 public:
  explicit TThread(bool createSuspended);
  virtual ~TThread();
  void Resume();
  bool Started() const { return FStarted; }

 private:
  bool FStarted;
};

class TStringList {
 public:
  void Clear();
  int Count = 1;
};

class TFrameQueue {
 public:
  TFrameQueue(size_t count, size_t bufferBytes, size_t framesPerBuffer);
  size_t Capacity() const { return FCapacity; }

 private:
  size_t FCapacity;
};

// Whether every name above, called here, ran the program's own definition.
bool OwnNamesAreOwn();
