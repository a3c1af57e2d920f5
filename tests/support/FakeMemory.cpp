#include "tests/support/FakeMemory.h"

#include <cstdlib>

namespace gander {

namespace {
TFakeMemory* Instance = nullptr;
}  // namespace

TFakeMemory::TFakeMemory() : FSaved(PcapMemory) {
  if (Instance != nullptr) {
    std::abort();  // two fakes would fight over one allocator
  }
  Instance = this;
  PcapMemory = {&Allocate, &Release};
}

TFakeMemory::~TFakeMemory() {
  PcapMemory = FSaved;
  Instance = nullptr;
  // Whatever the code under test leaked is not this fake's to keep.
  for (void* block : FLive) {
    std::free(block);
  }
}

int TFakeMemory::Allocations() const {
  std::lock_guard lock(FMutex);
  return FAllocations;
}

int TFakeMemory::Releases() const {
  std::lock_guard lock(FMutex);
  return FReleases;
}

int TFakeMemory::Live() const {
  std::lock_guard lock(FMutex);
  return static_cast<int>(FLive.size());
}

int TFakeMemory::BadReleases() const {
  std::lock_guard lock(FMutex);
  return FBadReleases;
}

void* TFakeMemory::Allocate(size_t bytes) {
  TFakeMemory& m = *Instance;
  std::lock_guard lock(m.FMutex);
  if (++m.FAllocations == m.FailAt) {
    return nullptr;
  }
  void* block = std::calloc(1, bytes);
  if (block != nullptr) {
    m.FLive.insert(block);
  }
  return block;
}

void TFakeMemory::Release(void* block) {
  TFakeMemory& m = *Instance;
  std::lock_guard lock(m.FMutex);
  ++m.FReleases;
  // A block that is not live is never handed to free(): the count tells.
  if (m.FLive.erase(block) == 0) {
    ++m.FBadReleases;
    return;
  }
  std::free(block);
}

}  // namespace gander
