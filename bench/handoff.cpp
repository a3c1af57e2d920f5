// Cost of one blocking hand-off from a worker thread to the UI thread: what a
// thread pays for Synchronize and at its end. Captured frames do not cross
// this way (one posted hand-off per receive: bench/capture_bench.sh).
//
//   ninja -C build handoff_bench && build/bin/handoff_bench
//   taskset -c 0 build/bin/handoff_bench    # both threads on one CPU
//
// Each run hands off HandOffsPerRun trivial methods from one TThread. Two
// ways of serving them on the UI thread (this benchmark's main thread):
// - WaitFor: the UI thread waits for the thread and serves meanwhile, as in
//   Close.
// - EventLoop: a stand-in event loop that sleeps until the wake hook fires
//   and then calls CheckSynchronize(), as the window does.
// The "switches/handoff" counter is the process's context switches per
// hand-off (getrusage), a proxy for the system calls made to sleep and wake.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>

#include "platform/MainThread.h"
#include "platform/Thread.h"

namespace gander {

namespace {

constexpr int HandOffsPerRun = 20000;

long ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

class TSender : public TThread {
 public:
  explicit TSender(std::uint64_t& served) : TThread(true), FServed(served) {}
  ~TSender() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    for (int i = 0; i < HandOffsPerRun; ++i) {
      Synchronize([this] { ++FServed; });
    }
  }

 private:
  std::uint64_t& FServed;  // UI thread only
};

void Report(benchmark::State& state, long switches) {
  const double handOffs = static_cast<double>(state.iterations()) * HandOffsPerRun;
  state.SetItemsProcessed(static_cast<int64_t>(handOffs));
  state.counters["switches/handoff"] = static_cast<double>(switches) / handOffs;
}

void BM_HandOffWaitFor(benchmark::State& state) {
  std::uint64_t served = 0;
  const long switches = ContextSwitches();
  for (auto _ : state) {
    TSender sender(served);
    sender.Resume();
    sender.WaitFor();
  }
  Report(state, ContextSwitches() - switches);
  benchmark::DoNotOptimize(served);
}
BENCHMARK(BM_HandOffWaitFor)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HandOffEventLoop(benchmark::State& state) {
  std::atomic<std::uint32_t> wakes{0};
  SetWakeMainThread([&wakes] {
    wakes.fetch_add(1);
    wakes.notify_one();
  });
  std::uint64_t served = 0;
  const long switches = ContextSwitches();
  for (auto _ : state) {
    bool ended = false;
    TSender sender(served);
    sender.SetOnTerminate([&ended](TThread&) { ended = true; });
    sender.Resume();
    std::uint32_t seen = 0;
    while (!ended) {
      wakes.wait(seen);
      seen = wakes.load();
      CheckSynchronize();
    }
  }
  Report(state, ContextSwitches() - switches);
  SetWakeMainThread(nullptr);
  benchmark::DoNotOptimize(served);
}
BENCHMARK(BM_HandOffEventLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace gander

BENCHMARK_MAIN();
