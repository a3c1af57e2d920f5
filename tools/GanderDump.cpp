#include "tools/GanderDump.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/FilterError.h"
#include "component/FrameText.h"
#include "component/Gander.h"
#include "gander/Error.h"
#include "gander/Frame.h"
#include "gander/SaveFileReader.h"
#include "gander/SaveFileWriter.h"
#include "platform/MainThread.h"
#include "platform/Privilege.h"
#include "tools/AdapterDescription.h"
#include "tools/DumpLine.h"
#include "tools/DumpOptions.h"
#include "tools/DumpOutput.h"
#include "tools/SaveFileThread.h"
#include "tools/StopSignals.h"

namespace gander {

namespace {

// Messages are a few short lines; the buffer only has to hold one.
constexpr size_t MessageBufferSize = 4096;

// A captured record as the library's frame, for the file writer.
gander::TFrame FrameOf(const TCaptureRecordHeader& header, const uint8_t* frame) {
  return {
      .Bytes = {reinterpret_cast<const std::byte*>(frame), header.CapturedLength},
      .OriginalLength = header.OriginalLength,
      .Time = gander::TClock::time_point(std::chrono::seconds(header.Seconds) +
                                         std::chrono::nanoseconds(header.Nanoseconds)),
  };
}

// The adapter's name as a file and a row name it: up to the first NUL,
// which a name from the driver may carry.
std::string InterfaceName(const TGander& gander) {
  const std::string& name = gander.AdapterName();
  return name.substr(0, name.find('\0'));
}

// What the handlers do with each frame, and the stop request that either
// the last counted frame or a signal makes. One or more captures feed it,
// each from a thread of its own, each a lane: one per interface, or with
// --rings one per ring of each, its index the same as in -w's file's lanes.
class TFrameDump {
 public:
  // Frames are taken once StartTaking says where they go; until then the
  // first one waits for it on the capture thread. names: the interfaces';
  // lanes: the interface of each lane.
  TFrameDump(TDumpOutput& rows, const TDumpOptions& options, std::vector<std::string> names,
             std::vector<uint32_t> lanes)
      : FRows(rows),
        FPrint(!options.Quiet && (options.WriteFile.empty() || options.Print)),
        FCount(options.Count),
        FLine(options),
        FNames(std::move(names)),
        FLanes(std::move(lanes)),
        FFrames(FLanes.size()) {}

  // Main thread, with the file (nullptr: none) open and the rows' output
  // opened again: capture runs already, as both are opened only after the
  // adapter, by the user capture continues as. Frames received meanwhile
  // are held, not lost: a quick sender (or -c with a few frames) would
  // otherwise see them vanish uncounted and wait for ever.
  void StartTaking(TSaveFileThread* file) {
    FFile = file;
    TGate closed = TGate::Closed;
    FGate.compare_exchange_strong(closed, TGate::Taking, std::memory_order_release);
    FGate.notify_all();
  }

  // The OnCaptureRecord handler's body for the lane's frames: on its
  // capture thread by default, on the main thread with --thread-safe. One
  // thread per lane at a time, so each lane's counter needs no lock. Frames that come after the
  // stop request are not counted. On a capture thread it waits for StartTaking or Stop; the main
  // thread only runs it after StartTaking.
  void Take(uint32_t lane, const TCaptureRecordHeader& header, const uint8_t* frame) {
    TGate gate = FGate.load(std::memory_order_acquire);
    if (gate == TGate::Closed) [[unlikely]] {
      // Not for every frame: wait() registers as a waiter with two atomic
      // read-modify-writes even when it need not wait.
      FGate.wait(TGate::Closed, std::memory_order_acquire);
      gate = FGate.load(std::memory_order_acquire);
    }
    if (FStopped.load(std::memory_order_relaxed) || gate != TGate::Taking) {
      return;
    }
    // With -c the lanes share the count: each frame takes its place
    // first, so that several capture threads never take more than it.
    const uint64_t place = FCount == 0 ? 0 : FPlaces.fetch_add(1, std::memory_order_relaxed) + 1;
    if (place > FCount) {
      return;
    }
    // A frame that could not be written is not counted; the writer says why
    // when it is closed.
    if (FFile != nullptr && !FFile->Write(FrameOf(header, frame), lane)) {
      Stop();
      return;
    }
    // False: a write failed or the output was given up; the row is not
    // counted.
    if (FPrint && !AppendRow(lane, header, frame)) {
      Stop();
      return;
    }
    // The lane's only writer; -v's counts read it on the main thread
    // meanwhile.
    std::atomic<uint64_t>& frames = FFrames[lane].Frames;
    frames.store(frames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (place == FCount && FCount != 0) {
      Stop();
    }
  }

  // Any thread. Also lets a Take waiting for StartTaking go, taking nothing.
  void Stop() {
    if (!FStopped.exchange(true)) {
      FStopped.notify_all();
    }
    TGate closed = TGate::Closed;
    FGate.compare_exchange_strong(closed, TGate::Stopped, std::memory_order_release);
    FGate.notify_all();
    NotifyMainThread();
  }

  // Main thread. It serves the hand-offs meanwhile: the ones that run Take
  // with --thread-safe, and in either mode the component's word that
  // capture ended by itself.
  void WaitForStop() { ServeHandOffsUntil(FStopped); }
  // The same for up to period; true once stopped.
  bool WaitForStopFor(std::chrono::milliseconds period) {
    const auto end = std::chrono::steady_clock::now() + period;
    for (auto now = std::chrono::steady_clock::now(); !FStopped.load() && now < end;
         now = std::chrono::steady_clock::now()) {
      CheckSynchronize(
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count()));
    }
    return FStopped.load();
  }

  // The frames taken of one lane, and of all; final once capture has
  // ended, any thread may read them before.
  uint64_t Frames(uint32_t lane) const {
    return FFrames[lane].Frames.load(std::memory_order_relaxed);
  }
  uint64_t Frames() const {
    uint64_t frames = 0;
    for (uint32_t lane = 0; lane < FFrames.size(); ++lane) {
      frames += Frames(lane);
    }
    return frames;
  }

 private:
  // The rows of several lanes come from several capture threads: one at a
  // time into the output, each named after its interface when there are
  // several. A row is for a reader, who never reads as fast as a lock is
  // taken; the file's frames take no lock.
  bool AppendRow(uint32_t lane, const TCaptureRecordHeader& header, const uint8_t* frame) {
    if (FLanes.size() == 1) {
      return AppendRowOf(header, frame);
    }
    std::lock_guard lock(FRowsLock);
    FNamed.clear();
    if (FNames.size() > 1) {
      FNamed = FNames[FLanes[lane]];
      FNamed += ' ';
    }
    return AppendRowOf(header, frame);
  }

  // The row, after FNamed's interface name when there are several.
  bool AppendRowOf(const TCaptureRecordHeader& header, const uint8_t* frame) {
    std::span<const char> line;
    TFrameLine row;
    if (FLine.Extended()) {
      line = FLine.Format({frame, header.CapturedLength},
                          int64_t{header.Seconds} * 1000000 + header.Microseconds);
    } else {
      FormatFrameLine(*reinterpret_cast<const ETHERNET_HDR*>(frame), row);
      line = row;
    }
    if (FNames.size() == 1) {
      return FRows.Append(line);
    }
    FNamed.append(line.data(), line.size());
    return FRows.Append(FNamed);
  }

  TDumpOutput& FRows;
  bool FPrint;
  uint64_t FCount;  // 0: no limit
  TDumpLine FLine;  // with -tt... or -x...; under FRowsLock with several lanes
  const std::vector<std::string> FNames;
  const std::vector<uint32_t> FLanes;
  std::mutex FRowsLock;
  std::string FNamed;  // under FRowsLock: the row being named
  TSaveFileThread* FFile = nullptr;
  // Closed until StartTaking opens it or Stop, whichever comes first, shuts it.
  enum class TGate { Closed, Taking, Stopped };
  std::atomic<TGate> FGate{TGate::Closed};
  // Each lane's counter on a cache line of its own: the capture
  // threads write them at once.
  struct alignas(64) TCounter {
    std::atomic<uint64_t> Frames{0};
  };
  std::vector<TCounter> FFrames;
  std::atomic<uint64_t> FPlaces{0};  // with -c: places taken of its count
  std::atomic<bool> FStopped{false};
};

// The driver gives no counts (they come as zero) when it cannot ask for
// them: more frames handed out than received cannot be.
bool CountsKnown(const TCaptureStatistics& counts) {
  return counts.Received >= counts.Delivered;
}

// Through the capture helper, the counts are the helper's; a signal to the
// whole process group (a service manager's stop, timeout(1), kill -TERM
// -PGID) can end the helper before it is asked for them.
constexpr const char* CountsLostText =
    "the received and dropped counts could not be read: the capture helper ended before it "
    "was asked (a signal to ganderdump's whole process group reaches the helper too)";

// The last line at exit, and with several adapters each one's line before
// it; known: the counts, nullptr when they are lost. name: the adapter's,
// empty for the last line.
std::string CountsLine(uint64_t frames, const TCaptureStatistics* known,
                       const std::string& name = {}) {
  const std::string who = name.empty() ? "ganderdump: " : "ganderdump: " + name + ": ";
  char line[128];
  if (known == nullptr) {
    std::snprintf(line, sizeof line, "%" PRIu64 " frames, received and dropped unknown\n", frames);
  } else {
    std::snprintf(line, sizeof line,
                  "%" PRIu64 " frames, %" PRIu64 " received, %" PRIu64 " dropped\n", frames,
                  known->Received, known->Dropped);
  }
  return who + line;
}

// One line: what is wrong, and where the options are listed.
int Usage(FILE* err, const std::string& problem) {
  std::fprintf(err, "ganderdump: %s; see ganderdump --help\n", problem.c_str());
  return DumpExitUsage;
}

// By exact name first, so an adapter whose name is all digits is still
// reachable by name; otherwise by index.
bool SelectAdapter(TGander& gander, const std::string& nameOrIndex) {
  gander.SetAdapterName(nameOrIndex);
  if (gander.AdapterIndex() >= 0) {
    return true;
  }
  int index = 0;
  const char* end = nameOrIndex.data() + nameOrIndex.size();
  auto [next, error] = std::from_chars(nameOrIndex.data(), end, index);
  if (error != std::errc() || next != end || index < 0 || index >= gander.Adapters().Count()) {
    return false;
  }
  gander.SetAdapterIndex(index);
  return true;
}

int ListAdapters(const TGander& gander, FILE* out) {
  for (int i = 0; i < gander.Adapters().Count(); ++i) {
    const std::string& name = gander.Adapters().Strings(i);
    std::fprintf(out, "%d %s %s\n", i, name.c_str(), AdapterDescription(name).c_str());
  }
  return DumpExitSuccess;
}

// A message line on standard error through messages, which a stalled
// terminal cannot hold up once the output is given up.
void Say(TDumpOutput& messages, const std::string& line) {
  messages.Append(line);
  messages.Flush();
}

// Who a capture started as root becomes once the adapter is open; looked up
// before it opens, so that a wrong name captures nothing.
std::expected<std::optional<TUnprivilegedUser>, std::string> UserToBecome(
    const TDumpOptions& options) {
  if (!RunningAsRoot()) {
    return std::nullopt;
  }
  return DumpUser(options, std::getenv("SUDO_UID"), std::getenv("SUDO_GID"));
}

gander::TSaveFileOptions SaveFileOptionsOf(const TDumpOptions& options,
                                           const std::vector<std::string>& adapters, FILE* out) {
  gander::TSaveFileOptions file;
  file.Path = options.WriteFile;
  file.Stream = out;
  file.SnapLength = options.SnapLength;
  file.FileBytes = options.FileMegabytes * 1000000;
  file.FileCount = options.FileCount;
  file.FileSeconds = options.FileSeconds;
  file.WriteEachFrame = options.WriteEachFrame;
  file.Precision = options.Precision;
  if (options.Pcapng) {
    file.Format = gander::TSaveFileFormat::Pcapng;
    for (const std::string& adapter : adapters) {
      file.Interfaces.push_back(gander::DescribeInterface(adapter));
    }
    file.Application = DumpVersion;
    file.Comment = options.CaptureComment;
  }
  return file;
}

using TGanders = std::vector<std::unique_ptr<TGander>>;

std::vector<std::string> InterfaceNames(const TGanders& ganders) {
  std::vector<std::string> names;
  for (const auto& gander : ganders) {
    names.push_back(InterfaceName(*gander));
  }
  return names;
}

// The names with a comma between each two.
std::string NameList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    list += (list.empty() ? "" : ", ") + name;
  }
  return list;
}

// The adapter two -i name, by name and by index; empty when none.
std::string AdapterNamedTwice(const TGanders& ganders) {
  for (size_t i = 0; i < ganders.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (ganders[i]->AdapterIndex() == ganders[j]->AdapterIndex()) {
        return InterfaceName(*ganders[i]);
      }
    }
  }
  return {};
}

// Each adapter's TGander, and with --rings one more for each further ring
// of it, the rings of one adapter next to each other: the lanes.
TGanders GandersPerLane(TGanders ganders, uint32_t rings) {
  TGanders lanes;
  for (auto& gander : ganders) {
    const std::string name = gander->AdapterName();
    lanes.push_back(std::move(gander));
    for (uint32_t ring = 1; ring < rings; ++ring) {
      lanes.push_back(std::make_unique<TGander>(nullptr));
      lanes.back()->SetAdapterName(name);
    }
  }
  return lanes;
}

// The interface of each lane.
std::vector<uint32_t> LaneInterfaces(size_t interfaces, uint32_t rings) {
  std::vector<uint32_t> lanes;
  for (uint32_t interface = 0; interface < interfaces; ++interface) {
    lanes.insert(lanes.end(), rings, interface);
  }
  return lanes;
}

// One capture of ganderdump's, from opening the adapters to the counts:
// one TGander per adapter, or per ring of each with --rings, each on a
// capture thread of its own, all into one dump.
class TDumpCapture {
 public:
  TDumpCapture(TGanders ganders, const TDumpOptions& options, FILE* out, FILE* err)
      : FNames(InterfaceNames(ganders)),
        FLaneInterfaces(LaneInterfaces(ganders.size(), options.Rings)),
        FGanders(GandersPerLane(std::move(ganders), options.Rings)),
        FOptions(options),
        FOut(out),
        FRows(out),
        FMessages(err, MessageBufferSize),
        FDump(FRows, options, FNames, FLaneInterfaces) {}

  // The exit status.
  int Run() {
    const auto user = UserToBecome(FOptions);
    if (!user) {
      Say(FMessages, "ganderdump: -Z: " + user.error() + "\n");
      return DumpExitFailure;
    }
    // The first SIGINT ends capture and still waits for the output to take
    // the rows; a SIGTERM, or SIGINT again, ends it without waiting for an
    // output that does not drain (a full pipe, a terminal after Ctrl-S).
    bool interrupted = false;  // the watcher thread's own
    // Before Open starts the capture threads, which must inherit the block.
    TStopSignals stopSignals([&](int signal) {
      if (signal != SIGINT || std::exchange(interrupted, true)) {
        FRows.Abandon();
        FMessages.Abandon();
      }
      FDump.Stop();
    });
    if (FOptions.LineBuffered) {
      FRows.SetLineByLine();
    }
    for (uint32_t lane = 0; lane < FGanders.size(); ++lane) {
      SetUp(lane);
    }
    if (!Start(*user) || !OpenWriteFile(*user)) {
      return DumpExitFailure;
    }
    // Only now, as the user capture goes on as: see OpenOwnDescriptor.
    FRows.OpenOwnDescriptor();
    FMessages.OpenOwnDescriptor();
    FDump.StartTaking(FFile ? &*FFile : nullptr);
    // Frames sent from here on are captured: scripts and tests wait for it.
    Say(FMessages, "ganderdump: capturing on " + NameList(FNames) + "\n");
    if (FOptions.Verbose) {
      // As tcpdump -v while writing a file: how far capture has got.
      while (!FDump.WaitForStopFor(std::chrono::seconds(1))) {
        const auto counts = Counts();
        Say(FMessages, CountsLine(FDump.Frames(), counts ? &*counts : nullptr));
      }
    }
    FDump.WaitForStop();
    CloseAll();
    return Finish();
  }

 private:
  void SetUp(uint32_t lane) {
    TGander& gander = *FGanders[lane];
    gander.SetPromiscuous(FOptions.Promiscuous);
    if (FOptions.BufferKiB != 0) {
      gander.SetDriverBufferBytes(static_cast<int>(FOptions.BufferKiB * 1024));
    }
    gander.SetThreadSafe(FOptions.ThreadSafe);
    gander.SetFilter(FOptions.Filter);
    gander.SetImmediate(FOptions.Immediate);
    gander.SetDirection(FOptions.Direction);
    gander.SetOnCaptureRecord(
        [this, lane](TCustomGander*, const TCaptureRecordHeader& header, const uint8_t* frame) {
          FDump.Take(lane, header, frame);
        });
    // E.g. the adapter went away: LastError says why. It ends the others'
    // capture too, so that the file and the counts end together.
    gander.SetOnCaptureEnd([this, lane](TCustomGander*) {
      FEndedByItself[lane] = true;
      FDump.Stop();
    });
  }

  // Opens the adapters and, started as root, becomes user; false, having
  // said why, when any of it failed.
  bool Start(const std::optional<TUnprivilegedUser>& user) {
    for (uint32_t interface = 0; interface < FNames.size(); ++interface) {
      if (!Open(interface)) {
        StopCapture();
        return false;
      }
    }
    if (user) {
      const auto became = BecomeUser(*user);
      if (!became) {
        // Nothing more of this capture is wanted, not even the rows it holds.
        FRows.Abandon();
        StopCapture();
        Say(FMessages, "ganderdump: " + became.error() + "; capture stopped\n");
        return false;
      }
    }
    return true;
  }

  // The interface's lanes: its one TGander, or its rings.
  std::vector<TCustomGander*> LanesOf(uint32_t interface) const {
    std::vector<TCustomGander*> lanes;
    for (uint32_t lane = 0; lane < FGanders.size(); ++lane) {
      if (FLaneInterfaces[lane] == interface) {
        lanes.push_back(FGanders[lane].get());
      }
    }
    return lanes;
  }

  bool Open(uint32_t interface) {
    const std::vector<TCustomGander*> lanes = LanesOf(interface);
    if (lanes.size() == 1) {
      lanes.front()->Open();
    } else {
      TCustomGander::OpenRings(lanes, FOptions.RingsByCpu);
    }
    if (std::ranges::all_of(lanes, [](const TCustomGander* lane) { return lane->Active(); })) {
      return true;
    }
    const TCustomGander& gander = *lanes.front();
    Say(FMessages,
        "ganderdump: cannot capture on " + gander.AdapterName() + ": " + gander.LastError() + "\n");
    if (IsPermissionFailure(gander.LastErrorCode())) {
      Say(FMessages, "ganderdump: " + CapturePermissionHint() + "\n");
    }
    if (IsCaptureLimitFailure(gander.LastErrorCode())) {
      Say(FMessages, "ganderdump: " + CaptureLimitHint() + "\n");
    }
    return false;
  }

  // -w's file, made by the user capture goes on as; false, having stopped
  // capture and said why, when it cannot be written.
  bool OpenWriteFile(const std::optional<TUnprivilegedUser>& user) {
    if (FOptions.WriteFile.empty()) {
      return true;
    }
    try {
      // A write that fails stops capture at once, not only at the next frame.
      // Each frame written out at once (-U) leaves nothing to hand over.
      FFile.emplace(
          SaveFileOptionsOf(FOptions, FNames, FOut), [this] { FDump.Stop(); },
          FOptions.WriteEachFrame ? TSaveFileQueueShape{.Buffers = 0}
                                  : SaveFileQueueShapeForThisMachine(),
          FLaneInterfaces);
      return true;
    } catch (const gander::TError& error) {
      StopCapture();
      // Started as root, the file is made by the user capture goes on as.
      const std::string asUser = user ? " (written as " + user->Name + ", see -Z)" : "";
      Say(FMessages, "ganderdump: " + std::string(error.what()) + asUser + "; capture stopped\n");
      return false;
    }
  }

  // Each Close waits for its capture thread: after this no frame is taken.
  void CloseAll() {
    for (const auto& gander : FGanders) {
      gander->Close();
    }
  }

  void StopCapture() {
    FDump.Stop();
    CloseAll();
  }

  // The counts of all the adapters together, or of one (its rings
  // summed); none when any lane's are not known.
  std::optional<TCaptureStatistics> Counts(std::optional<uint32_t> interface = {}) const {
    TCaptureStatistics total{};
    for (uint32_t lane = 0; lane < FGanders.size(); ++lane) {
      if (interface && FLaneInterfaces[lane] != *interface) {
        continue;
      }
      const TCaptureStatistics counts = FGanders[lane]->Statistics();
      if (!CountsKnown(counts)) {
        return std::nullopt;
      }
      total.Received += counts.Received;
      total.Dropped += counts.Dropped;
      total.Delivered += counts.Delivered;
      total.Discarded += counts.Discarded;
    }
    return total;
  }

  // Frames taken of the interface that an earlier failure kept from the
  // file are not counted.
  uint64_t FramesCounted(uint32_t interface) const {
    uint64_t frames = 0;
    for (uint32_t lane = 0; lane < FGanders.size(); ++lane) {
      if (FLaneInterfaces[lane] == interface) {
        const uint64_t taken = FDump.Frames(lane);
        frames += taken - std::min(taken, FFile ? FFile->Unwritten(lane) : 0);
      }
    }
    return frames;
  }

  // Once capture has ended: the file closed, how capture ended, what the
  // output lost and the counts said; the exit status.
  int Finish() {
    const bool written = CloseWriteFile();
    bool endedByItself = false;
    for (uint32_t interface = 0; interface < FNames.size(); ++interface) {
      // Once per adapter, however many of its rings said so.
      for (uint32_t lane = 0; lane < FGanders.size(); ++lane) {
        if (FLaneInterfaces[lane] == interface && FEndedByItself[lane]) {
          endedByItself = true;
          const std::string& error = FGanders[lane]->LastError();
          Say(FMessages,
              "ganderdump: " + Named(interface) + (error.empty() ? "capture ended" : error) + "\n");
          break;
        }
      }
    }
    uint64_t frames = 0;
    for (uint32_t interface = 0; interface < FNames.size(); ++interface) {
      frames += FramesCounted(interface);
    }
    if (FOptions.Quiet) {
      FRows.Append(std::to_string(frames) + "\n");
    }
    const bool printed = FlushRows();
    const auto counts = Counts();
    if (!counts) {
      Say(FMessages, "ganderdump: " + std::string(CountsLostText) + "\n");
    }
    // With several adapters, a line each first, as each name starts it.
    for (uint32_t interface = 0; FNames.size() > 1 && interface < FNames.size(); ++interface) {
      const auto own = Counts(interface);
      Say(FMessages,
          CountsLine(FramesCounted(interface), own ? &*own : nullptr, FNames[interface]));
    }
    Say(FMessages, CountsLine(frames, counts ? &*counts : nullptr));
    return written && printed && counts && !endedByItself ? DumpExitSuccess : DumpExitFailure;
  }

  // "eth1: " before a message when there are several adapters.
  std::string Named(uint32_t interface) const {
    return FNames.size() > 1 ? FNames[interface] + ": " : std::string();
  }

  // Frames already written stay in the file whatever ended the writing;
  // false, having said why, when the last of them did not reach it.
  bool CloseWriteFile() {
    if (!FFile) {
      return true;
    }
    try {
      // A file says no counts rather than wrong ones.
      for (uint32_t interface = 0; interface < FNames.size(); ++interface) {
        if (const auto counts = Counts(interface)) {
          FFile->SetCounts(interface, {.Received = counts->Received,
                                       .Dropped = counts->Dropped,
                                       .Delivered = counts->Delivered});
        }
      }
      FFile->Close();
      return true;
    } catch (const gander::TError& error) {
      Say(FMessages, "ganderdump: " + std::string(error.what()) + "\n");
      return false;
    }
  }

  // False, having said what was lost, when the rows did not all get out.
  bool FlushRows() {
    FRows.Flush();
    if (FRows.Error() != 0) {
      Say(FMessages, std::string("ganderdump: cannot write the output: ") +
                         std::strerror(FRows.Error()) + "\n");
    }
    if (FRows.DroppedLines() != 0) {
      Say(FMessages, "ganderdump: the output took nothing more: " +
                         std::to_string(FRows.DroppedLines()) + " lines not written\n");
    }
    return FRows.Error() == 0 && FRows.DroppedLines() == 0;
  }

  const std::vector<std::string> FNames;        // one per adapter
  const std::vector<uint32_t> FLaneInterfaces;  // the adapter of each lane
  TGanders FGanders;                            // one per lane
  const TDumpOptions& FOptions;
  FILE* FOut;
  TDumpOutput FRows;
  TDumpOutput FMessages;
  TFrameDump FDump;
  std::optional<TSaveFileThread> FFile;
  // Set by an adapter's capture-end handler before it stops the dump; read
  // after WaitForStop, which orders the two. A char each: vector<bool>
  // would share bytes between the lanes' threads.
  std::vector<char> FEndedByItself = std::vector<char>(FGanders.size(), 0);
};

// Prints the rows of the reader's frames, up to -c of them, and returns how
// many it took; stops early when the output takes no more, or at damage in
// the file, with damage set to why.
bool AppendRow(const gander::TFrame& frame, TDumpLine& line, TDumpOutput& rows) {
  if (line.Extended()) {
    return rows.Append(line.Format(
        {reinterpret_cast<const uint8_t*>(frame.Bytes.data()), frame.Bytes.size()},
        std::chrono::floor<std::chrono::microseconds>(frame.Time.time_since_epoch()).count()));
  }
  TFrameLine row;
  FormatFrameLine(*reinterpret_cast<const ETHERNET_HDR*>(frame.Bytes.data()), row);
  return rows.Append(row);
}

uint64_t PrintSaveFile(gander::TSaveFileReader& reader, const TDumpOptions& options,
                       TDumpOutput& rows, std::string& damage) {
  TDumpLine line(options);
  uint64_t frames = 0;
  for (;;) {
    std::optional<gander::TFrame> frame;
    try {
      frame = reader.Next();
    } catch (const gander::TError& error) {
      damage = error.what();
      break;
    }
    if (!frame) {
      break;
    }
    if (!options.Quiet && !AppendRow(*frame, line, rows)) {
      break;
    }
    if (++frames == options.Count) {
      break;
    }
  }
  return frames;
}

// Started as root, becomes the -Z user at once; false when it cannot, having
// said why. became: that user's name, empty when it stays as it runs.
bool BecomeUnprivileged(const TDumpOptions& options, TDumpOutput& messages, std::string& became) {
  const auto user = UserToBecome(options);
  const auto result = !user
                          ? std::expected<void, std::string>(std::unexpected("-Z: " + user.error()))
                      : *user ? BecomeUser(**user)
                              : std::expected<void, std::string>();
  if (!result) {
    Say(messages, "ganderdump: " + result.error() + "\n");
  } else if (user && *user) {
    became = (*user)->Name;
  }
  return result.has_value();
}

// What to do about a file -r could not open as user, to whom a start as
// root gave it up; empty when that is not why.
std::string ReadPermissionHint(const gander::TError& error, const std::string& user,
                               const std::string& file) {
  if (user.empty() || (error.code() != std::errc::permission_denied &&
                       error.code() != std::errc::operation_not_permitted)) {
    return {};
  }
  return "ganderdump: -r reads the file as " + user +
         ", the user a start as root becomes before it opens anything: name a user who may read "
         "it with -Z, or give it on standard input: ganderdump -r - < " +
         file + "\n";
}

// -r: the rows of a capture file, as a capture prints them.
int ReadFile(const TDumpOptions& options, FILE* out, FILE* err) {
  TDumpOutput rows(out);
  TDumpOutput messages(err, MessageBufferSize);
  if (options.LineBuffered) {
    rows.SetLineByLine();
  }
  // Root opens no path a user may have written.
  std::string user;
  if (!BecomeUnprivileged(options, messages, user)) {
    return DumpExitFailure;
  }
  rows.OpenOwnDescriptor();
  messages.OpenOwnDescriptor();
  std::optional<gander::TSaveFileReader> reader;
  try {
    reader.emplace(options.ReadFile);
    // Frames the expression rejects are neither printed nor counted, as in
    // a live capture.
    reader->SetFilter(options.Filter);
  } catch (const gander::TError& error) {
    Say(messages, "ganderdump: " + std::string(error.what()) + "\n" +
                      ReadPermissionHint(error, user, options.ReadFile));
    return DumpExitFailure;
  }
  std::string damage;
  const uint64_t frames = PrintSaveFile(*reader, options, rows, damage);
  if (options.Quiet) {
    rows.Append(std::to_string(frames) + "\n");
  }
  rows.Flush();
  bool failed = !damage.empty();
  // The rows before the damage are out first; then why the reading ended.
  if (failed) {
    Say(messages, "ganderdump: " + damage + "\n");
  }
  if (rows.Error() != 0) {
    Say(messages,
        std::string("ganderdump: cannot write the output: ") + std::strerror(rows.Error()) + "\n");
    failed = true;
  }
  Say(messages, "ganderdump: " + std::to_string(frames) + " frames\n");
  return failed ? DumpExitFailure : DumpExitSuccess;
}

}  // namespace

int RunGanderDump(std::span<const std::string_view> args, FILE* out, FILE* err) {
  const auto options = ParseDumpOptions(args);
  if (!options) {
    return Usage(err, options.error());
  }
  if (options->Action == TDumpAction::Help) {
    std::fputs(DumpUsage.c_str(), out);
    return DumpExitSuccess;
  }
  if (options->Action == TDumpAction::Version) {
    std::fprintf(out, "%s\n", DumpVersion.c_str());
    return DumpExitSuccess;
  }
  // Before any adapter or file is looked at, so a typing slip in the
  // expression is all that is said.
  if (const std::string problem = FilterCompileError(options->Filter); !problem.empty()) {
    std::fprintf(err, "ganderdump: %s\n", BadFilterText(options->Filter, problem).c_str());
    return DumpExitFailure;
  }
  if (options->Action == TDumpAction::ReadFile) {
    return ReadFile(*options, out, err);
  }
  try {
    if (options->Action == TDumpAction::ShowFilter && options->Adapters.empty()) {
      std::fputs(FilterProgramListing(options->Filter).c_str(), out);
      return DumpExitSuccess;
    }
    TGanders ganders;
    ganders.push_back(std::make_unique<TGander>(nullptr));
    if (options->Action == TDumpAction::ListAdapters) {
      return ListAdapters(*ganders.front(), out);
    }
    for (size_t i = 0; i < options->Adapters.size(); ++i) {
      if (i != 0) {
        ganders.push_back(std::make_unique<TGander>(nullptr));
      }
      if (!SelectAdapter(*ganders.back(), options->Adapters[i])) {
        std::fprintf(err, "ganderdump: no adapter \"%s\"; ganderdump -D lists them\n",
                     options->Adapters[i].c_str());
        return DumpExitUsage;
      }
    }
    if (const std::string twice = AdapterNamedTwice(ganders); !twice.empty()) {
      std::fprintf(err, "ganderdump: -i names %s twice: each adapter is captured once\n",
                   twice.c_str());
      return DumpExitUsage;
    }
    if (options->Action == TDumpAction::ShowFilter) {
      // As a capture on it would compile it: with its network mask.
      std::fputs(FilterProgramListing(options->Filter, ganders.front()->AdapterName()).c_str(),
                 out);
      return DumpExitSuccess;
    }
    return TDumpCapture(std::move(ganders), *options, out, err).Run();
  } catch (const std::exception& error) {
    std::fprintf(err, "ganderdump: %s\n", error.what());
    return DumpExitFailure;
  }
}

}  // namespace gander
