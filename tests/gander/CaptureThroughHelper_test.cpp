// gander::TCapture in a process without CAP_NET_RAW, which captures through
// the capture helper: a direction and a snapshot length hold there too.
// Each case runs in a child with a mount namespace of its own, where the
// helper sits at its installed path on a private tmpfs, so nothing of the
// machine's own install is touched or used.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "gander/Capture.h"
#include "tests/support/HelperCopy.h"
#include "tests/support/Serving.h"
#include "tests/support/TestNetwork.h"

namespace gander {

namespace {

using namespace std::chrono_literals;

constexpr uint16_t TestType = 0x88B5;  // local experimental

// In the calling process: a private mount namespace with the helper at
// its installed path. Empty on success, otherwise what failed.
std::string PlaceHelperPrivately() {
  if (std::string problem = MountPrivatePrefix(GANDER_INSTALL_PREFIX); !problem.empty()) {
    return problem;
  }
  if (HelperPathUnder(GANDER_INSTALL_PREFIX) != GANDER_HELPER_PATH) {
    return "the helper is not installed under " GANDER_INSTALL_PREFIX;
  }
  return PlaceInstalledHelper(GANDER_HELPER_PROGRAM, GANDER_INSTALL_PREFIX);
}

// Gives every capability up, so that the driver can only capture through
// the helper: a packet socket is refused from then on.
bool DropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2]{};
  if (syscall(SYS_capset, &header, none) != 0) {
    return false;
  }
  const int probe = socket(AF_PACKET, SOCK_RAW, 0);
  if (probe >= 0) {
    close(probe);
    return false;
  }
  return errno == EPERM;
}

// Runs body in a child that captures through the helper (its senders made
// before it gave its capabilities up); body returns what went wrong, empty
// when nothing did. Returns that, or why the child could not run it.
std::string InChildThroughHelper(
    const std::function<std::string(const TFrameSender& peer, const TFrameSender& self)>& body) {
  int report[2];
  if (pipe(report) != 0) {
    return std::string("pipe: ") + std::strerror(errno);
  }
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    std::string problem = PlaceHelperPrivately();
    if (problem.empty()) {
      try {
        const TFrameSender peer(TestPeerInterface);
        const TFrameSender self(TestCaptureInterface);
        problem = DropCapabilities() ? body(peer, self) : "cannot give CAP_NET_RAW up";
      } catch (const std::exception& error) {
        problem = std::string("raised: ") + error.what();
      }
    }
    const ssize_t written = write(report[1], problem.data(), problem.size());
    _exit(written == static_cast<ssize_t>(problem.size()) ? 0 : 1);
  }
  close(report[1]);
  std::string text;
  char chunk[512];
  for (ssize_t got; (got = read(report[0], chunk, sizeof chunk)) != 0;) {
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      break;
    }
    text.append(chunk, static_cast<size_t>(got));
  }
  close(report[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child ended with status " + std::to_string(status) + ": " + text;
  }
  return text;
}

TFrameBytes Numbered(uint8_t sequence, const TMacAddress& destination, const TMacAddress& source,
                     size_t length) {
  TFrameBytes payload = PatternBytes(length - 14, sequence);
  payload[0] = sequence;
  return EthernetFrame(destination, source, TestType, payload);
}

class TCaptureThroughHelperTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    GANDER_SKIP_WITHOUT_TEST_NETWORK();
    if (geteuid() != 0 || TestNetworkInUserNamespace()) {
      GTEST_SKIP() << "needs root to place the helper that root owns";
    }
    if (SetcapProgram().empty()) {
      GTEST_SKIP() << "needs setcap (libcap2-bin)";
    }
  }

  bool Queued() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Forms, TCaptureThroughHelperTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Queued" : "Callback"; });

// Incoming frames only, cut to 64 bytes: the frames the adapter sent are
// neither delivered nor counted, the long ones are cut and keep their
// length, and the counts add up.
TEST_P(TCaptureThroughHelperTest, ADirectionAndASnapshotLengthHoldThroughTheHelper) {
  constexpr uint32_t Snap = 64;
  constexpr uint8_t Each = 5;
  const bool queued = Queued();
  const std::string problem = InChildThroughHelper(
      [queued](const TFrameSender& peer, const TFrameSender& self) -> std::string {
        std::mutex lock;
        std::string wrong;
        uint64_t seen = 0;
        const gander::TCapture::TFrameHandler record = [&](const gander::TFrame& frame) {
          std::lock_guard guard(lock);
          const auto sequence = std::to_integer<uint8_t>(frame.Bytes[14]);
          ++seen;
          if (sequence >= 100) {
            wrong += "an outgoing frame was delivered; ";
          } else if (frame.Bytes.size() != Snap || frame.OriginalLength != 200u + sequence) {
            wrong += "frame " + std::to_string(sequence) + " has " +
                     std::to_string(frame.Bytes.size()) + " of " +
                     std::to_string(frame.OriginalLength) + " bytes; ";
          } else if (frame.Direction != gander::TFrameDirection::Inbound) {
            wrong += "frame " + std::to_string(sequence) + " is not inbound; ";
          }
        };
        const gander::TCaptureOptions options{.Filter = "ether proto 0x88b5",
                                              .Direction = gander::TCaptureDirection::In,
                                              .SnapLength = Snap};
        gander::TCapture capture = queued ? gander::TCapture(TestCaptureInterface, options)
                                          : gander::TCapture(TestCaptureInterface, record, options);
        for (uint8_t i = 0; i < Each; ++i) {
          peer.Send(Numbered(i, TestCaptureMac, TestPeerMac, 200 + i));
          self.Send(Numbered(100 + i, TestPeerMac, TestCaptureMac, 200));
        }
        const auto deliverUntil = [&](const auto& done) {
          return RepeatUntil(done, [&] {
            if (!queued) {
              std::this_thread::sleep_for(1ms);
            } else if (capture.Wait(100ms)) {
              capture.Dispatch(record);
            }
          });
        };
        if (!deliverUntil([&] { return capture.Statistics().Received >= Each; })) {
          return "the driver never counted the frames";
        }
        capture.Finish();
        if (!deliverUntil([&] { return capture.Ended(); })) {
          return "capture never finished";
        }
        capture.Stop();
        const gander::TStatistics counts = capture.Statistics();
        std::lock_guard guard(lock);
        if (counts.Received != Each || counts.Delivered != Each || seen != Each ||
            counts.Delivered + counts.Discarded != counts.Received - counts.Dropped) {
          wrong += "counts: received " + std::to_string(counts.Received) + " dropped " +
                   std::to_string(counts.Dropped) + " delivered " +
                   std::to_string(counts.Delivered) + " discarded " +
                   std::to_string(counts.Discarded) + " seen " + std::to_string(seen);
        }
        return wrong;
      });
  EXPECT_EQ(problem, "");
}

}  // namespace

}  // namespace gander
