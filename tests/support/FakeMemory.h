// A counting allocator for the pcap object and its buffer.
//
// While a TFakeMemory lives, PcapMemory goes through it; the previous
// allocator comes back when it is destroyed. Only one may live at a time.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>

#include "capture/Pcap.h"

namespace gander {

class TFakeMemory {
 public:
  TFakeMemory();
  ~TFakeMemory();
  TFakeMemory(const TFakeMemory&) = delete;
  TFakeMemory& operator=(const TFakeMemory&) = delete;

  // The allocation with this number (1 for the first) fails; 0: none does.
  int FailAt = 0;

  int Allocations() const;  // attempts, the failed one included
  int Releases() const;
  int Live() const;         // blocks handed out and not yet released
  int BadReleases() const;  // nullptr, foreign or already released blocks

 private:
  static void* Allocate(size_t bytes);
  static void Release(void* block);

  TPcapMemory FSaved;
  mutable std::mutex FMutex;
  std::set<void*> FLive;
  int FAllocations = 0;
  int FReleases = 0;
  int FBadReleases = 0;
};

}  // namespace gander
