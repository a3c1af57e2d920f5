// Rings of files as a reader watching their directory sees them: every
// file that appears under its own name is already complete, both for a
// ring by size written at full rate and for files by time, which start on
// multiples of the interval and are named by strftime(3).
#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/FileDescriptor.h"
#include "gander/Error.h"
#include "gander/SaveFileWriter.h"
#include "tests/support/TempDirectory.h"

namespace gander {

namespace {

using namespace std::chrono_literals;

// Frames libpcap reads from path, or -1 where it finds the file damaged or
// cut short.
int FramesIn(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_open_offline(path.c_str(), error);
  if (handle == nullptr) {
    return -1;
  }
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int frames = 0;
  int result;
  while ((result = pcap_next_ex(handle, &header, &data)) == 1) {
    ++frames;
  }
  pcap_close(handle);
  return result == PCAP_ERROR_BREAK ? frames : -1;
}

// Reads every file the moment a name that is not hidden appears in the
// directory (made, moved there or closed after writing), at full rate,
// until stopped; keeps what it found for each name the first time.
class TWatcher {
 public:
  explicit TWatcher(const std::string& directory)
      : FDirectory(directory), FInotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    FWatch = inotify_add_watch(FInotify.Get(), directory.c_str(),
                               IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    FThread = std::thread([this] { Watch(); });
  }
  ~TWatcher() { Stop(); }

  bool Valid() const { return FInotify.Valid() && FWatch >= 0; }

  // Takes the events still queued, then ends the watch.
  std::map<std::string, int> Stop() {
    FStopping = true;
    if (FThread.joinable()) {
      FThread.join();
    }
    return FSeen;
  }

 private:
  void Watch() {
    for (bool last = false; !last;) {
      last = FStopping.load();
      pollfd ready{FInotify.Get(), POLLIN, 0};
      poll(&ready, 1, 10);
      alignas(inotify_event) char buffer[64 * 1024];
      for (ssize_t length; (length = read(FInotify.Get(), buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < length;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          const std::string name = event->len > 0 ? event->name : "";
          if (!name.empty() && name[0] != '.' && !FSeen.contains(name)) {
            FSeen[name] = FramesIn(FDirectory + "/" + name);
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    }
  }

  std::string FDirectory;
  TFileDescriptor FInotify;
  int FWatch = -1;
  std::atomic<bool> FStopping{false};
  std::map<std::string, int> FSeen;
  std::thread FThread;
};

std::vector<uint8_t> FrameBytes(uint32_t sequence) {
  std::vector<uint8_t> bytes(200);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i + sequence);
  }
  return bytes;
}

gander::TFrame Frame(const std::vector<uint8_t>& bytes, gander::TClock::time_point time) {
  return {.Bytes = {reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()},
          .OriginalLength = static_cast<uint32_t>(bytes.size()),
          .Time = time};
}

std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TSaveFileRotationTest : public testing::TestWithParam<gander::TSaveFileFormat> {
 protected:
  void SetUp() override { ASSERT_TRUE(FDirectory.Valid()); }
  std::string PathOf(const std::string& name) const { return FDirectory.Path() + "/" + name; }

  // Each name the watcher saw, with the frames it found there then, is the
  // file as it is once the writer is done: no file appeared short.
  void ExpectEachSeenComplete(const std::map<std::string, int>& seen) {
    ASSERT_FALSE(seen.empty());
    for (const auto& [name, frames] : seen) {
      EXPECT_GT(frames, 0) << name << " appeared empty or damaged";
      EXPECT_EQ(frames, FramesIn(PathOf(name))) << name << " appeared before it was complete";
    }
  }

  TTempDirectory FDirectory = TTempDirectory::Under(testing::TempDir());
};

INSTANTIATE_TEST_SUITE_P(Formats, TSaveFileRotationTest,
                         testing::Values(gander::TSaveFileFormat::Pcap,
                                         gander::TSaveFileFormat::Pcapng),
                         [](const auto& info) {
                           return info.param == gander::TSaveFileFormat::Pcap ? "Pcap" : "Pcapng";
                         });

TEST_P(TSaveFileRotationTest, AWatcherNeverSeesAFileOfTheRingBeforeItIsComplete) {
  TWatcher watcher(FDirectory.Path());
  ASSERT_TRUE(watcher.Valid());
  constexpr uint32_t Frames = 20000;
  {
    // About 90 frames a file: some 220 files, as fast as they can be written.
    gander::TSaveFileWriter writer(
        {.Path = PathOf("ring"), .FileBytes = 20000, .Format = GetParam()});
    const auto now = gander::TClock::now();
    for (uint32_t i = 0; i < Frames; ++i) {
      writer.Write(Frame(FrameBytes(i), now));
    }
    writer.Close();
  }
  const auto seen = watcher.Stop();
  ExpectEachSeenComplete(seen);
  // Every file was seen, none is left hidden, and together they hold every frame.
  const std::vector<std::string> names = Names(FDirectory.Path());
  EXPECT_EQ(names.size(), seen.size());
  int total = 0;
  for (const std::string& name : names) {
    EXPECT_NE(name[0], '.') << name;
    total += FramesIn(PathOf(name));
  }
  EXPECT_EQ(total, static_cast<int>(Frames));
}

// Frames a tenth of a second apart over 10 s from now, in intervals of 3 s:
// the files start on multiples of 3 s since 1970, whenever the writer
// started, and take their names from the interval's start.
TEST_P(TSaveFileRotationTest, FilesByTimeStartOnMultiplesOfTheIntervalNamedByStrftime) {
  setenv("TZ", "UTC", 1);
  tzset();
  TWatcher watcher(FDirectory.Path());
  ASSERT_TRUE(watcher.Valid());
  std::map<std::string, int> expected;
  {
    gander::TSaveFileWriter writer(
        {.Path = PathOf("cap-%H%M%S"), .FileSeconds = 3, .Format = GetParam()});
    const auto start = gander::TClock::now();
    for (int i = 0; i < 100; ++i) {
      const auto time = start + i * 100ms;
      writer.Write(Frame(FrameBytes(static_cast<uint32_t>(i)), time));
      const time_t seconds = std::chrono::system_clock::to_time_t(time);
      const time_t intervalStart = seconds - seconds % 3;
      char name[32];
      std::strftime(name, sizeof name, "cap-%H%M%S", std::gmtime(&intervalStart));
      ++expected[name];
    }
    writer.Close();
  }
  const auto seen = watcher.Stop();
  ExpectEachSeenComplete(seen);
  std::map<std::string, int> found;
  for (const std::string& name : Names(FDirectory.Path())) {
    found[name] = FramesIn(PathOf(name));
  }
  EXPECT_EQ(found, expected);
  EXPECT_GE(expected.size(), 4u);
}

TEST(SaveFileRotationRefusalTest, AByTimeRingOfACountOfFilesIsRefused) {
  TTempDirectory directory = TTempDirectory::Under(testing::TempDir());
  EXPECT_THROW(
      gander::TSaveFileWriter(
          {.Path = directory.Path() + "/x", .FileBytes = 1000, .FileCount = 3, .FileSeconds = 60}),
      gander::TError);
  EXPECT_TRUE(Names(directory.Path()).empty());
}

}  // namespace

}  // namespace gander
