// ganderdump's capture files, run as a whole in the private test network:
// frames sent on the veth peer are written with -w (to a file, to a pipe,
// cut with -s, onto a disk that fills up), read back by libpcap, tshark and
// ganderdump -r, and a damaged file read with -r.
#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "component/Gander.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestNetwork.h"
#include "tests/system/DumpProcess.h"

namespace {

using namespace std::chrono_literals;
using TBytes = std::vector<uint8_t>;
using gander_test::TDumpProcess;

struct TRecord {
  uint32_t Captured;
  uint32_t Original;
  TBytes Bytes;
  bool operator==(const TRecord&) const = default;
};

struct TFileRead {
  std::vector<TRecord> Records;
  int SnapLength = -1;
  std::string Error;
};

TFileRead ReadHandle(pcap_t* handle, const char* openError) {
  TFileRead read;
  if (handle == nullptr) {
    read.Error = openError;
    return read;
  }
  read.SnapLength = pcap_snapshot(handle);
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int result;
  while ((result = pcap_next_ex(handle, &header, &data)) == 1) {
    read.Records.push_back({header->caplen, header->len, TBytes(data, data + header->caplen)});
  }
  if (result != PCAP_ERROR_BREAK) {
    read.Error = pcap_geterr(handle);
  }
  pcap_close(handle);
  return read;
}

TFileRead ReadWithLibpcap(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  return ReadHandle(pcap_open_offline(path.c_str(), error), error);
}

TFileRead ReadWithLibpcap(std::string& bytes) {
  char error[PCAP_ERRBUF_SIZE] = {};
  FILE* stream = fmemopen(bytes.data(), bytes.size(), "rb");
  pcap_t* handle = pcap_fopen_offline(stream, error);
  if (handle == nullptr && stream != nullptr) {
    std::fclose(stream);
  }
  return ReadHandle(handle, error);
}

// Frames of the given lengths from the peer to the capture end, each one
// different, with the row ganderdump prints for it.
std::vector<TFrameBytes> TestFrames(std::initializer_list<size_t> lengths) {
  std::vector<TFrameBytes> frames;
  for (const size_t length : lengths) {
    frames.push_back(EthernetFrame(
        TestCaptureMac, TestPeerMac, 0x88B5,
        PatternBytes(length - 14, static_cast<uint8_t>(frames.size() * 17 + length))));
  }
  return frames;
}

std::string RowsOf(const std::vector<TFrameBytes>& frames) {
  // All of them go from the peer to the capture end.
  std::string rows;
  for (size_t i = 0; i < frames.size(); ++i) {
    rows += "02474E-440002 02474E-440001 88B5\n";
  }
  return rows;
}

class TGanderDumpFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    GANDER_SKIP_WITHOUT_TEST_NETWORK();
    ASSERT_TRUE(FDirectory.Valid());
    // Capture started as root writes as nobody, once the adapter is open.
    chmod(FDirectory.Path().c_str(), 0777);
  }

  std::string PathOf(const std::string& name) const { return FDirectory.Path() + "/" + name; }

  // Runs ganderdump with args, sends frames once it captures, and returns
  // its exit status; the program stays for its streams.
  int CaptureWhileSending(TDumpProcess& program, const std::vector<TFrameBytes>& frames) {
    EXPECT_TRUE(program.WaitForError("capturing on")) << program.Err();
    TFrameSender peer(TestPeerInterface);
    for (const TFrameBytes& frame : frames) {
      peer.Send(frame);
    }
    return program.Wait();
  }

  TTempDirectory FDirectory = TTempDirectory::Under(testing::TempDir());
};

TEST_F(TGanderDumpFilesTest, WrittenFileHoldsTheSentFramesAndReadsBackAsTheSameRows) {
  const auto frames = TestFrames({60, 61, 500, 1514, 60, 1000});
  const std::string path = PathOf("capture.pcap");
  const std::string count = std::to_string(frames.size());
  TDumpProcess capture({"-i", TestCaptureInterface, "-c", count, "-w", path});
  ASSERT_EQ(CaptureWhileSending(capture, frames), 0) << capture.Err();
  // With -w, no rows unless --print.
  EXPECT_EQ(capture.Out(), "");
  EXPECT_NE(capture.Err().find("ganderdump: " + count + " frames"), std::string::npos);

  const TFileRead read = ReadWithLibpcap(path);
  EXPECT_EQ(read.Error, "");
  EXPECT_EQ(read.SnapLength, 262144);
  std::vector<TRecord> expected;
  for (const TFrameBytes& frame : frames) {
    const auto length = static_cast<uint32_t>(frame.size());
    expected.push_back({length, length, frame});
  }
  EXPECT_EQ(read.Records, expected);

  TDumpProcess reading({"-r", path});
  EXPECT_EQ(reading.Wait(), 0) << reading.Err();
  EXPECT_EQ(reading.Out(), RowsOf(frames));
  TDumpProcess counted({"-r", path, "-c", "2"});
  EXPECT_EQ(counted.Wait(), 0);
  EXPECT_EQ(counted.Out(), RowsOf({frames[0], frames[1]}));
  TDumpProcess quiet({"-r", path, "-q"});
  EXPECT_EQ(quiet.Wait(), 0);
  EXPECT_EQ(quiet.Out(), count + "\n");

  if (access("/usr/bin/tshark", X_OK) != 0) {
    GTEST_SKIP() << "tshark is not installed: the file was not opened in tshark";
  }
  TDumpProcess tshark(
      {"-r", path, "-T", "fields", "-e", "frame.len", "-e", "frame.cap_len", "-e", "eth.src"}, {},
      TDumpProcess::TOutput::Read, "/usr/bin/tshark");
  EXPECT_EQ(tshark.Wait(), 0) << tshark.Err();
  std::string lines;
  for (const TFrameBytes& frame : frames) {
    lines += std::to_string(frame.size()) + "\t" + std::to_string(frame.size()) +
             "\t02:47:4e:44:00:02\n";
  }
  EXPECT_EQ(tshark.Out(), lines);
}

// An expression judges a file's frames as it judges a live capture's:
// frames it rejects are neither printed nor counted.
TEST_F(TGanderDumpFilesTest, AnExpressionPicksTheFramesOfAFile) {
  const auto frames = TestFrames({60, 61, 500, 1514, 60, 1000});
  const std::string path = PathOf("capture.pcap");
  TDumpProcess capture(
      {"-i", TestCaptureInterface, "-c", std::to_string(frames.size()), "-w", path});
  ASSERT_EQ(CaptureWhileSending(capture, frames), 0) << capture.Err();
  const struct {
    std::vector<std::string> Expression;
    std::string Rows;
  } cases[] = {
      {{"less", "100"}, RowsOf({frames[0], frames[1], frames[4]})},
      {{"greater", "1000"}, RowsOf({frames[3], frames[5]})},
      {{"ether", "proto", "0x88b5"}, RowsOf(frames)},
      {{"arp"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-r", path};
    args.insert(args.end(), c.Expression.begin(), c.Expression.end());
    TDumpProcess reading(args);
    EXPECT_EQ(reading.Wait(), 0) << reading.Err();
    EXPECT_EQ(reading.Out(), c.Rows) << c.Expression[0];
  }
  TDumpProcess bad({"-r", path, "tcp", "prot", "80"});
  EXPECT_EQ(bad.Wait(), 1);
  EXPECT_NE(bad.Err().find("Bad filter \"tcp prot 80\""), std::string::npos) << bad.Err();
}

TEST_F(TGanderDumpFilesTest, StandardOutputTakesTheFileAndPrintAddsRowsToFiles) {
  const auto frames = TestFrames({60, 1514, 200});
  TDumpProcess capture({"-i", TestCaptureInterface, "-c", "3", "-w", "-"});
  ASSERT_EQ(CaptureWhileSending(capture, frames), 0) << capture.Err();
  std::string bytes = capture.Out();
  const TFileRead read = ReadWithLibpcap(bytes);
  EXPECT_EQ(read.Error, "");
  ASSERT_EQ(read.Records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read.Records[i].Bytes, frames[i]);
  }

  TDumpProcess printing({"-i", TestCaptureInterface, "-c", "3", "-w", PathOf("p.pcap"), "--print"});
  ASSERT_EQ(CaptureWhileSending(printing, frames), 0) << printing.Err();
  EXPECT_EQ(printing.Out(), RowsOf(frames));
  EXPECT_EQ(ReadWithLibpcap(PathOf("p.pcap")).Records.size(), 3u);
}

TEST_F(TGanderDumpFilesTest, SnapLengthCutsTheFramesInTheFile) {
  const auto frames = TestFrames({60, 100, 1514});
  const std::string path = PathOf("cut.pcap");
  TDumpProcess capture({"-i", TestCaptureInterface, "-c", "3", "-w", path, "-s", "64"});
  ASSERT_EQ(CaptureWhileSending(capture, frames), 0) << capture.Err();
  // libpcap's reader would cut longer records itself: the size shows what
  // was written.
  EXPECT_EQ(std::filesystem::file_size(path), 24u + 3 * 16 + 60 + 64 + 64);
  const TFileRead read = ReadWithLibpcap(path);
  EXPECT_EQ(read.SnapLength, 64);
  ASSERT_EQ(read.Records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto length = static_cast<uint32_t>(frames[i].size());
    const uint32_t kept = std::min<uint32_t>(length, 64);
    EXPECT_EQ(read.Records[i],
              (TRecord{kept, length, TBytes(frames[i].begin(), frames[i].begin() + kept)}));
  }
}

TEST_F(TGanderDumpFilesTest, ADamagedFilePrintsTheRowsBeforeTheDamageThenFails) {
  const auto frames = TestFrames({60, 60, 60});
  const std::string path = PathOf("whole.pcap");
  TDumpProcess capture({"-i", TestCaptureInterface, "-c", "3", "-w", path});
  ASSERT_EQ(CaptureWhileSending(capture, frames), 0) << capture.Err();
  // Into the third record's frame: header 24, records of 16 + 60.
  std::filesystem::resize_file(path, 24 + 2 * 76 + 30);
  TDumpProcess reading({"-r", path});
  EXPECT_EQ(reading.Wait(), 1);
  EXPECT_EQ(reading.Out(), RowsOf({frames[0], frames[1]}));
  EXPECT_NE(reading.Err().find("ganderdump: " + path + ": truncated dump file"), std::string::npos)
      << reading.Err();

  TDumpProcess missing({"-r", PathOf("none.pcap")});
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_NE(missing.Err().find(PathOf("none.pcap") + ": "), std::string::npos);
}

TEST_F(TGanderDumpFilesTest, AFileThatCannotBeWrittenStopsCaptureWithItsReason) {
  const std::string path = PathOf("no/such/dir.pcap");
  TDumpProcess capture({"-i", TestCaptureInterface, "-w", path});
  EXPECT_EQ(capture.Wait(), 1);
  EXPECT_NE(capture.Err().find("ganderdump: cannot write " + path + ": No such file or directory"),
            std::string::npos)
      << capture.Err();
  EXPECT_EQ(capture.Err().find("capturing on"), std::string::npos) << capture.Err();
}

// A disk that fills while capturing: a small tmpfs in a mount namespace of
// the program's own, the file copied out once it ended.
TEST_F(TGanderDumpFilesTest, AFullDiskStopsCaptureWithAnErrorAndLeavesAReadableFile) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "a private tmpfs needs root and unshare";
  }
  const std::string disk = PathOf("disk");
  std::filesystem::create_directory(disk);
  const std::string script =
      "mount -t tmpfs -o size=2m,mode=1777 tmpfs \"$1\" || exit 77; \"$2\" "
      "-i \"$3\" -w \"$1/full.pcap\"; status=$?; cp \"$1/full.pcap\" "
      "\"$4\"; exit $status";
  // unshare runs the script, which runs ganderdump with the arguments after it.
  TDumpProcess capture({TestCaptureInterface, PathOf("copy.pcap")},
                       {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", disk});
  ASSERT_TRUE(capture.WaitForError("capturing on")) << capture.Err();
  const auto frames = TestFrames({1514});
  TFrameSender peer(TestPeerInterface);
  // 2 MB hold about 1,300 of these; the program ends when it finds no room.
  for (int i = 0; i < 4000 && peer.TrySend(frames[0]) == 0; ++i) {
    if (i % 100 == 0) {
      std::this_thread::sleep_for(1ms);
    }
  }
  const int status = capture.Wait();
  if (status == 77) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << capture.Err();
  }
  EXPECT_EQ(status, 1) << capture.Err();
  EXPECT_NE(capture.Err().find("ganderdump: cannot write " + disk +
                               "/full.pcap: No space left on device"),
            std::string::npos)
      << capture.Err();
  const TFileRead read = ReadWithLibpcap(PathOf("copy.pcap"));
  EXPECT_EQ(read.Error, "");
  EXPECT_GT(read.Records.size(), 100u);
  for (const TRecord& record : read.Records) {
    EXPECT_EQ(record.Bytes, frames[0]);
  }
}

}  // namespace
