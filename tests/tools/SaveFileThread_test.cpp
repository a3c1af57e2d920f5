// ganderdump's capture file on a thread of its own: the files it writes are
// byte for byte those of the library's writer called directly, whatever the
// queue's shape (none: no thread), with a snapshot length and across a ring
// of files; a slow file makes Write wait and loses nothing; a write that
// fails ends the taking, says why once and counts what never reached the
// file; the thread only where the process may use enough CPUs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gander/Error.h"
#include "gander/SaveFileWriter.h"
#include "tests/support/TempDirectory.h"
#include "tools/SaveFileThread.h"

namespace gander {

namespace {

using namespace std::chrono_literals;

// Numbered frames of lengths that vary from 60 to 1514 bytes, each with
// bytes and a time of its own.
class TNumberedFrames {
 public:
  explicit TNumberedFrames(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      std::vector<std::byte> bytes(60 + (i * 397) % 1455);
      for (size_t at = 0; at < bytes.size(); ++at) {
        bytes[at] = static_cast<std::byte>(at * 7 + i);
      }
      std::memcpy(bytes.data(), &i, sizeof i);
      FBytes.push_back(std::move(bytes));
    }
  }

  size_t Count() const { return FBytes.size(); }

  gander::TFrame Frame(size_t i) const {
    return {.Bytes = FBytes[i],
            .OriginalLength = static_cast<uint32_t>(FBytes[i].size() + i % 3),
            .Time = gander::TClock::time_point(std::chrono::seconds(1700000000) +
                                               std::chrono::microseconds(i * 1001))};
  }

 private:
  std::vector<std::vector<std::byte>> FBytes;
};

std::string FileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct TShapeCase {
  const char* Name;
  TSaveFileQueueShape Shape;
  uint32_t SnapLength;
  uint64_t FileBytes;  // a ring of files; 0: one file
  uint32_t FileCount;
};

class TSaveFileThreadShapeTest : public testing::TestWithParam<TShapeCase> {
 protected:
  TTempDirectory FDirectory = TTempDirectory::Under(testing::TempDir());
};

// The writer called directly is the reference: the thread must only move
// where the writing happens, never what is written.
TEST_P(TSaveFileThreadShapeTest, WritesTheFilesTheWriterWritesDirectly) {
  ASSERT_TRUE(FDirectory.Valid());
  const TShapeCase& shape = GetParam();
  const TNumberedFrames frames(3000);
  const auto options = [&](const std::string& name) {
    return gander::TSaveFileOptions{.Path = FDirectory.Path() + "/" + name,
                                    .SnapLength = shape.SnapLength,
                                    .FileBytes = shape.FileBytes,
                                    .FileCount = shape.FileCount};
  };
  gander::TSaveFileWriter direct(options("direct.pcap"));
  TSaveFileThread threaded(options("threaded.pcap"), nullptr, shape.Shape);
  for (size_t i = 0; i < frames.Count(); ++i) {
    direct.Write(frames.Frame(i));
    ASSERT_TRUE(threaded.Write(frames.Frame(i))) << i;
  }
  direct.Close();
  threaded.Close();
  EXPECT_EQ(threaded.Unwritten(), 0u);
  const uint32_t files = shape.FileBytes == 0 ? 1 : shape.FileCount;
  for (uint32_t i = 0; i < files; ++i) {
    const std::string a = FileBytes(gander::RingFileName(options("direct.pcap").Path, i, files));
    const std::string b = FileBytes(gander::RingFileName(options("threaded.pcap").Path, i, files));
    EXPECT_GT(a.size(), 24u) << "file " << i;
    EXPECT_TRUE(a == b) << "file " << i << ": " << a.size() << " bytes directly, " << b.size()
                        << " through the thread";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TSaveFileThreadShapeTest,
    testing::Values(
        // A hand-over for every frame, with one buffer in the queue.
        TShapeCase{"OneFramePerBuffer", {.Buffers = 2, .BufferBytes = 1}, 262144, 0, 0},
        TShapeCase{"SmallBuffers", {.Buffers = 3, .BufferBytes = 5000}, 262144, 0, 0},
        TShapeCase{"Default", {}, 262144, 0, 0},
        TShapeCase{"NoThread", {.Buffers = 0}, 262144, 0, 0},
        TShapeCase{"NoThreadRingOfFiles", {.Buffers = 0}, 262144, 400000, 4},
        TShapeCase{"SnapLength", {.Buffers = 2, .BufferBytes = 4096}, 100, 0, 0},
        TShapeCase{"RingOfFiles", {.Buffers = 4, .BufferBytes = 8192}, 262144, 400000, 4}),
    [](const testing::TestParamInfo<TShapeCase>& info) { return std::string(info.param.Name); });

// A FIFO read in small, slow steps: the file takes frames far more slowly
// than they come, so the queue is full most of the time.
TEST(TSaveFileThreadTest, AFullQueueMakesWriteWaitAndLosesNoFrame) {
  TTempDirectory directory = TTempDirectory::Under(testing::TempDir());
  ASSERT_TRUE(directory.Valid());
  const std::string path = directory.Path() + "/slow.fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const TNumberedFrames frames(2000);
  std::string read;
  std::atomic<bool> written{false};
  std::thread slowReader([&] {
    char chunk[4096];
    for (;;) {
      const ssize_t got = ::read(reader, chunk, sizeof chunk);
      if (got > 0) {
        read.append(chunk, static_cast<size_t>(got));
        std::this_thread::sleep_for(100us);
      } else if (got == 0 && written.load()) {
        return;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  {
    TSaveFileThread file({.Path = path}, nullptr, {.Buffers = 2, .BufferBytes = 8192});
    for (size_t i = 0; i < frames.Count(); ++i) {
      ASSERT_TRUE(file.Write(frames.Frame(i))) << i;
    }
    file.Close();
    EXPECT_EQ(file.Unwritten(), 0u);
  }
  written = true;
  slowReader.join();
  close(reader);

  const std::string reference = directory.Path() + "/reference.pcap";
  gander::TSaveFileWriter direct({.Path = reference});
  for (size_t i = 0; i < frames.Count(); ++i) {
    direct.Write(frames.Frame(i));
  }
  direct.Close();
  EXPECT_TRUE(read == FileBytes(reference)) << read.size() << " bytes read";
}

// A FIFO with a reader that the test sends away, after which every write
// fails (EPIPE, with SIGPIPE ignored while the object lives).
class TGoneReaderFifo {
 public:
  TGoneReaderFifo() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    FSignalSet = sigaction(SIGPIPE, &ignore, &FBefore) == 0;
    if (FDirectory.Valid() && mkfifo(FPath.c_str(), 0600) == 0) {
      FReader = open(FPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
  }
  ~TGoneReaderFifo() {
    CloseReader();
    if (FSignalSet) {
      sigaction(SIGPIPE, &FBefore, nullptr);
    }
  }
  TGoneReaderFifo(const TGoneReaderFifo&) = delete;
  TGoneReaderFifo& operator=(const TGoneReaderFifo&) = delete;

  bool Ready() const { return FSignalSet && FReader >= 0; }
  const std::string& Path() const { return FPath; }
  void CloseReader() {
    if (FReader >= 0) {
      close(std::exchange(FReader, -1));
    }
  }

 private:
  TTempDirectory FDirectory = TTempDirectory::Under(testing::TempDir());
  std::string FPath = FDirectory.Path() + "/gone.fifo";
  struct sigaction FBefore {};
  bool FSignalSet = false;
  int FReader = -1;
};

class TSaveFileThreadFailureTest : public testing::TestWithParam<size_t> {};

// A FIFO whose reader goes away: every write after it fails (EPIPE).
TEST_P(TSaveFileThreadFailureTest, AFailedWriteEndsTheTakingAndCloseSaysWhy) {
  const bool threaded = GetParam() != 0;
  TGoneReaderFifo fifo;
  ASSERT_TRUE(fifo.Ready());
  const std::string& path = fifo.Path();
  std::atomic<int> failures{0};
  TSaveFileThread file({.Path = path}, [&] { ++failures; },
                       {.Buffers = GetParam(), .BufferBytes = 4096});
  fifo.CloseReader();
  const TNumberedFrames frames(50);
  uint64_t taken = 0;
  // Bounded: the writer learns of the failure at its first write.
  for (size_t i = 0; i < 100000 && file.Write(frames.Frame(i % frames.Count())); ++i) {
    ++taken;
  }
  EXPECT_FALSE(file.Write(frames.Frame(0))) << "taken after the failure";
  try {
    file.Close();
    ADD_FAILURE() << "Close did not say the writing failed";
  } catch (const gander::TError& error) {
    EXPECT_EQ(error.code().value(), EPIPE) << error.what();
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
  }
  EXPECT_THROW(file.Close(), gander::TError) << "a second Close";
  // The writer thread says it once; without it, the failing Write's false.
  EXPECT_EQ(failures.load(), threaded ? 1 : 0);
  // None reached the reader, which had gone: with the thread, frames taken
  // after the failure are counted as never written (those the library's
  // writer held when it failed are not); without it, none are taken.
  if (threaded) {
    EXPECT_GT(file.Unwritten(), 0u);
    EXPECT_LE(file.Unwritten(), taken);
  } else {
    EXPECT_EQ(file.Unwritten(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTheThread, TSaveFileThreadFailureTest,
                         testing::Values(size_t{2}, size_t{0}),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return std::string(info.param != 0 ? "WriterThread" : "NoThread");
                         });

// The process's affinity decides, as nproc counts: a thread of the test
// restricted to the first CPUs it may use.
TEST(TSaveFileThreadTest, TheWriterThreadNeedsEnoughCpus) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const auto shapeOnCpus = [&](int count) {
    TSaveFileQueueShape shape;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
          CPU_SET(cpu, &some);
          ++taken;
        }
      }
      ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
      shape = SaveFileQueueShapeForThisMachine();
    }).join();
    return shape.Buffers;
  };
  EXPECT_EQ(shapeOnCpus(1), 0u);
  EXPECT_EQ(shapeOnCpus(WriterThreadLeastCpus - 1), 0u);
  if (static_cast<unsigned>(CPU_COUNT(&all)) >= WriterThreadLeastCpus) {
    EXPECT_EQ(shapeOnCpus(WriterThreadLeastCpus), TSaveFileQueueShape().Buffers);
  }
}

}  // namespace

// The blocks of a pcapng file that say where a frame came from, as the
// file holds them: enhanced packet blocks and interface statistics.
struct TPcapngRead {
  struct TPacket {
    uint32_t Interface;
    uint64_t Nanoseconds;
    std::string Bytes;
  };
  size_t Interfaces = 0;
  std::vector<TPacket> Packets;
  std::vector<uint32_t> StatisticsOf;  // the interface of each statistics block
  bool Whole = true;
};

TPcapngRead ReadPcapng(const std::string& path) {
  const std::string bytes = FileBytes(path);
  TPcapngRead read;
  const auto word = [&](size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
  };
  for (size_t at = 0; at + 12 <= bytes.size();) {
    const uint32_t type = word(at);
    const uint32_t length = word(at + 4);
    if (length < 12 || length % 4 != 0 || at + length > bytes.size()) {
      read.Whole = false;
      return read;
    }
    if (type == 1) {
      ++read.Interfaces;
    } else if (type == 5) {
      read.StatisticsOf.push_back(word(at + 8));
    } else if (type == 6) {
      read.Packets.push_back({.Interface = word(at + 8),
                              .Nanoseconds = uint64_t{word(at + 12)} << 32 | word(at + 16),
                              .Bytes = bytes.substr(at + 28, word(at + 20))});
    }
    at += length;
  }
  return read;
}

std::string BytesOf(const gander::TFrame& frame) {
  return {reinterpret_cast<const char*>(frame.Bytes.data()), frame.Bytes.size()};
}

uint64_t NanosecondsOf(const gander::TFrame& frame) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(frame.Time.time_since_epoch()).count());
}

gander::TSaveFileOptions InterfacesFile(const std::string& path, size_t interfaces) {
  gander::TSaveFileOptions options{.Path = path, .Format = gander::TSaveFileFormat::Pcapng};
  for (size_t i = 0; i < interfaces; ++i) {
    options.Interfaces.push_back({.Name = "if" + std::to_string(i)});
  }
  return options;
}

class TSaveFileThreadInterfacesTest : public testing::TestWithParam<TShapeCase> {
 protected:
  TTempDirectory FDirectory = TTempDirectory::Under(testing::TempDir());
};

// Three interfaces, each written by a thread of its own at once: every
// frame reaches the file once, as a frame of its interface, and each
// interface's frames in the order its thread wrote them.
TEST_P(TSaveFileThreadInterfacesTest, EachInterfaceKeepsItsFramesAndTheirOrder) {
  ASSERT_TRUE(FDirectory.Valid());
  constexpr size_t Interfaces = 3;
  const TNumberedFrames frames(3000);
  const std::string path = FDirectory.Path() + "/three.pcapng";
  {
    TSaveFileThread file(InterfacesFile(path, Interfaces), nullptr, GetParam().Shape);
    ASSERT_EQ(file.Lanes(), Interfaces);
    std::vector<std::thread> takers;
    std::atomic<size_t> refused{0};
    for (uint32_t interface = 0; interface < Interfaces; ++interface) {
      takers.emplace_back([&, interface] {
        for (size_t i = interface; i < frames.Count(); i += Interfaces) {
          if (!file.Write(frames.Frame(i), interface)) {
            ++refused;
          }
        }
      });
    }
    for (std::thread& taker : takers) {
      taker.join();
    }
    EXPECT_EQ(refused.load(), 0u);
    file.Close();
    EXPECT_EQ(file.Unwritten(), 0u);
  }
  const TPcapngRead read = ReadPcapng(path);
  ASSERT_TRUE(read.Whole);
  EXPECT_EQ(read.Interfaces, Interfaces);
  ASSERT_EQ(read.Packets.size(), frames.Count());
  std::vector<size_t> next(Interfaces);
  for (uint32_t interface = 0; interface < Interfaces; ++interface) {
    next[interface] = interface;
  }
  for (size_t at = 0; at < read.Packets.size(); ++at) {
    const auto& packet = read.Packets[at];
    ASSERT_LT(packet.Interface, Interfaces) << at;
    const size_t i = next[packet.Interface];
    ASSERT_LT(i, frames.Count()) << at;
    EXPECT_EQ(packet.Bytes, BytesOf(frames.Frame(i)))
        << "frame " << at << ", interface " << packet.Interface;
    EXPECT_EQ(packet.Nanoseconds, NanosecondsOf(frames.Frame(i))) << at;
    next[packet.Interface] += Interfaces;
  }
}

// Two lanes of one interface (two rings of one capture), each written by
// a thread of its own: every frame reaches the file once, all of them as
// frames of that interface, each lane's in its order.
TEST_P(TSaveFileThreadInterfacesTest, LanesOfOneInterfaceWriteItsFramesOnce) {
  ASSERT_TRUE(FDirectory.Valid());
  const TNumberedFrames frames(2000);
  const std::string path = FDirectory.Path() + "/lanes.pcapng";
  {
    TSaveFileThread file(InterfacesFile(path, 2), nullptr, GetParam().Shape, {1, 1});
    ASSERT_EQ(file.Lanes(), 2u);
    std::vector<std::thread> takers;
    for (uint32_t lane = 0; lane < 2; ++lane) {
      takers.emplace_back([&, lane] {
        for (size_t i = lane; i < frames.Count(); i += 2) {
          EXPECT_TRUE(file.Write(frames.Frame(i), lane));
        }
      });
    }
    for (std::thread& taker : takers) {
      taker.join();
    }
    file.Close();
  }
  const TPcapngRead read = ReadPcapng(path);
  ASSERT_TRUE(read.Whole);
  ASSERT_EQ(read.Packets.size(), frames.Count());
  std::vector<size_t> next = {0, 1};
  for (const auto& packet : read.Packets) {
    EXPECT_EQ(packet.Interface, 1u);
    // Each frame carries its number first; its parity says its lane.
    size_t number = 0;
    ASSERT_GE(packet.Bytes.size(), sizeof number);
    std::memcpy(&number, packet.Bytes.data(), sizeof number);
    const size_t lane = number % 2;
    ASSERT_LT(next[lane], frames.Count());
    EXPECT_EQ(packet.Bytes, BytesOf(frames.Frame(next[lane])));
    next[lane] += 2;
  }
}

TEST(TSaveFileThreadTest, ALaneOfAnInterfaceTheFileDoesNotListIsRefused) {
  TTempDirectory directory = TTempDirectory::Under(testing::TempDir());
  ASSERT_TRUE(directory.Valid());
  EXPECT_THROW(
      TSaveFileThread(InterfacesFile(directory.Path() + "/two.pcapng", 2), nullptr, {}, {0, 2}),
      std::out_of_range);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TSaveFileThreadInterfacesTest,
    testing::Values(TShapeCase{"OneFramePerBuffer", {.Buffers = 2, .BufferBytes = 1}, 262144, 0, 0},
                    TShapeCase{"SmallBuffers", {.Buffers = 3, .BufferBytes = 5000}, 262144, 0, 0},
                    TShapeCase{"Default", {}, 262144, 0, 0},
                    TShapeCase{"NoThread", {.Buffers = 0}, 262144, 0, 0}),
    [](const testing::TestParamInfo<TShapeCase>& info) { return std::string(info.param.Name); });

// What was handed over together is written by time, the interfaces'
// frames merged; within an interface its own order holds even where its
// times go back (a clock set back). One thread writes both interfaces here,
// all of one and then all of the other, so only the merge orders them.
TEST(TSaveFileThreadTest, FramesHandedOverTogetherAreMergedByTime) {
  TTempDirectory directory = TTempDirectory::Under(testing::TempDir());
  ASSERT_TRUE(directory.Valid());
  const std::string path = directory.Path() + "/merged.pcapng";
  const TNumberedFrames frames(8);
  // Interface 0: frames 0, 2, 4, 6 then 1 (its clock set back); interface 1:
  // frames 3, 5, 7.
  const std::vector<std::pair<uint32_t, size_t>> written = {{0, 0}, {0, 2}, {0, 4}, {0, 6},
                                                            {0, 1}, {1, 3}, {1, 5}, {1, 7}};
  {
    TSaveFileThread file(InterfacesFile(path, 2), nullptr, {});
    for (const auto& [interface, i] : written) {
      ASSERT_TRUE(file.Write(frames.Frame(i), interface));
    }
    file.SetCounts(0, {.Received = 5, .Dropped = 0, .Delivered = 5});
    file.SetCounts(1, {.Received = 4, .Dropped = 1, .Delivered = 3});
    file.Close();
  }
  const TPcapngRead read = ReadPcapng(path);
  ASSERT_TRUE(read.Whole);
  const std::vector<std::pair<uint32_t, size_t>> inFile = {{0, 0}, {0, 2}, {1, 3}, {0, 4},
                                                           {1, 5}, {0, 6}, {0, 1}, {1, 7}};
  ASSERT_EQ(read.Packets.size(), inFile.size());
  for (size_t at = 0; at < inFile.size(); ++at) {
    EXPECT_EQ(read.Packets[at].Interface, inFile[at].first) << at;
    EXPECT_EQ(read.Packets[at].Bytes, BytesOf(frames.Frame(inFile[at].second))) << at;
  }
  EXPECT_EQ(read.StatisticsOf, (std::vector<uint32_t>{0, 1}));
}

// An interface the file does not list is the caller's fault, said at once.
TEST(TSaveFileThreadTest, AnInterfaceTheFileDoesNotListIsRefused) {
  TTempDirectory directory = TTempDirectory::Under(testing::TempDir());
  ASSERT_TRUE(directory.Valid());
  const TNumberedFrames frames(1);
  for (const size_t buffers : {size_t{0}, size_t{2}}) {
    TSaveFileThread file(InterfacesFile(directory.Path() + "/two.pcapng", 2), nullptr,
                         {.Buffers = buffers});
    EXPECT_THROW(file.Write(frames.Frame(0), 2), std::out_of_range) << buffers << " buffers";
    file.Close();
  }
}

// A write that fails with two interfaces writing at once: both taking
// threads learn of it, and what never reached the file is counted for the
// interface whose frames it was.
TEST(TSaveFileThreadTest, AFailedWriteEndsBothInterfacesAndCountsEachOnesLoss) {
  TGoneReaderFifo fifo;
  ASSERT_TRUE(fifo.Ready());
  const std::string& path = fifo.Path();
  TSaveFileThread file(InterfacesFile(path, 2), nullptr, {.Buffers = 3, .BufferBytes = 4096});
  fifo.CloseReader();
  const TNumberedFrames frames(50);
  uint64_t taken[2] = {0, 0};
  std::vector<std::thread> takers;
  for (uint32_t interface = 0; interface < 2; ++interface) {
    takers.emplace_back([&, interface] {
      // Bounded: the writer learns of the failure at its first write.
      for (size_t i = 0; i < 100000 && file.Write(frames.Frame(i % frames.Count()), interface);
           ++i) {
        ++taken[interface];
      }
    });
  }
  for (std::thread& taker : takers) {
    taker.join();
  }
  EXPECT_THROW(file.Close(), gander::TError);
  EXPECT_EQ(file.Unwritten(0) + file.Unwritten(1), file.Unwritten());
  EXPECT_GT(file.Unwritten(), 0u);
  EXPECT_LE(file.Unwritten(0), taken[0]);
  EXPECT_LE(file.Unwritten(1), taken[1]);
}

}  // namespace gander
