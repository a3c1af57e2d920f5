// The program's own definitions of the names in OwnNames.h. Each answers
// something Gander's namesake would not, so OwnNamesAreOwn sees whose ran.
#include "OwnNames.h"

#include <thread>

namespace {

// Until SetMainThread runs this is the id of no thread, so IsMainThread answers false everywhere.
std::thread::id mainThread;

}  // namespace

bool SetMainThread() {
  mainThread = std::this_thread::get_id();
  return true;
}

bool IsMainThread() {
  return std::this_thread::get_id() == mainThread;
}

bool CheckSynchronize(int timeoutMs) {
  return timeoutMs == 42;
}

PPcap PcapOpen(const std::string& device, int, bool, int, std::string& errtext) {
  // One object serves every call: a second open renames the device seen through the first handle.
  static TPcap opened;
  opened.Device = device;
  errtext.clear();
  return &opened;
}

void PcapClose(PPcap& p) {
  // The handle points at a static object, so there is nothing to free; clearing the caller's
  // pointer is the visible effect.
  p = nullptr;
}

std::string MacAddrToStr(const uint8_t (&address)[6]) {
  return std::to_string(address[0]) + "-own";
}

TThread::TThread(bool createSuspended) : FStarted(!createSuspended) {}

TThread::~TThread() = default;

void TThread::Resume() {
  FStarted = true;
}

void TStringList::Clear() {
  // Count starts at 1, so a zero shows that this body ran.
  Count = 0;
}

TFrameQueue::TFrameQueue(size_t count, size_t bufferBytes, size_t framesPerBuffer)
    : FCapacity(count * bufferBytes * framesPerBuffer) {}

bool OwnNamesAreOwn() {
  // Starts non-empty so that PcapOpen's clearing of it can be seen.
  std::string errtext = "unset";
  PPcap pcap = PcapOpen("own", 0, false, 0, errtext);
  const bool pcapOwn = pcap != nullptr && pcap->Device == "own" && errtext.empty();
  PcapClose(pcap);
  TThread thread(true);
  thread.Resume();
  TStringList list;
  list.Clear();
  const uint8_t address[6] = {7, 0, 0, 0, 0, 0};
  // && runs left to right, so the thread is recorded before IsMainThread compares it. The capacity
  // expected is 2 * 3 * 4 = 24.
  return SetMainThread() && IsMainThread() && CheckSynchronize(42) && !CheckSynchronize(0) &&
         pcapOwn && pcap == nullptr && MacAddrToStr(address) == "7-own" && thread.Started() &&
         list.Count == 0 && TFrameQueue(2, 3, 4).Capacity() == 24;
}
