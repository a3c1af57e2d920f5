// gander::TSender over the real kernel in the private test network: the
// frames it sends arrive on the far side byte for byte and in order, and
// every refusal says why with the code gander/Error.h gives it, a process
// without CAP_NET_RAW included.
#include "gander/Sender.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gander/Capture.h"
#include "tests/support/Serving.h"
#include "tests/support/TestNetwork.h"

namespace gander {

namespace {

using namespace std::chrono_literals;

constexpr uint16_t TestType = 0x88B5;  // local experimental

std::span<const std::byte> BytesOf(const TFrameBytes& frame) {
  return std::as_bytes(std::span(frame));
}

// The frame's code and text, or nothing when it did not throw.
template <class TCall>
std::optional<gander::TError> ErrorOf(TCall call) {
  try {
    call();
  } catch (const gander::TError& error) {
    return error;
  }
  return std::nullopt;
}

bool Contains(const char* text, const std::string& part) {
  return std::string(text).find(part) != std::string::npos;
}

class TSenderTest : public testing::Test {
 protected:
  void SetUp() override { GANDER_SKIP_WITHOUT_TEST_NETWORK(); }
};

// Frames of every size from the header alone to the MTU arrive as sent, in
// order: nothing padded, cut or added.
TEST_F(TSenderTest, FramesSentArriveExactlyAndInOrder) {
  gander::TCapture capture(TestCaptureInterface, {.Filter = "ether proto 0x88b5"});
  gander::TSender sender(TestPeerInterface);
  EXPECT_EQ(sender.AdapterName(), TestPeerInterface);
  std::vector<TFrameBytes> sent;
  for (const size_t payload : {size_t{0}, size_t{1}, size_t{46}, size_t{47}, size_t{1500}}) {
    TFrameBytes frame = EthernetFrame(TestCaptureMac, TestPeerMac, TestType,
                                      PatternBytes(payload, static_cast<uint8_t>(payload)), 0);
    sender.Send(BytesOf(frame));
    sent.push_back(std::move(frame));
  }
  std::vector<TFrameBytes> seen;
  ASSERT_TRUE(RepeatUntil([&] { return seen.size() >= sent.size(); },
                          [&] {
                            if (capture.Wait(100ms)) {
                              capture.Dispatch([&](const gander::TFrame& frame) {
                                const auto* bytes =
                                    reinterpret_cast<const uint8_t*>(frame.Bytes.data());
                                seen.emplace_back(bytes, bytes + frame.Bytes.size());
                              });
                            }
                          }));
  EXPECT_EQ(seen, sent);
}

// Names that are no Ethernet adapter are refused with the code and the
// sentence that says why.
TEST_F(TSenderTest, WhatIsNoEthernetAdapterIsRefusedWithTheReason) {
  struct TCase {
    std::string Adapter;
    gander::Errc Code;
    std::string Says;
  };
  std::vector<TCase> cases = {
      {"any", gander::Errc::NotEthernet, "Ethernet adapters, one at a time"},
      {"gndnone", gander::Errc::NoSuchAdapter, "No such adapter"},
      {"", gander::Errc::NoSuchAdapter, "No such adapter"},
      {std::string(40, 'x'), gander::Errc::NoSuchAdapter, "No such adapter"},
  };
  if (AddTunInterface("gndtun2")) {
    cases.push_back(
        {"gndtun2", gander::Errc::NotEthernet, "frames are not Ethernet frames: Gander sends"});
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Adapter);
    const auto error = ErrorOf([&] { gander::TSender sender(c.Adapter); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.Code);
    EXPECT_TRUE(Contains(error->what(), c.Says)) << error->what();
    EXPECT_TRUE(Contains(error->what(), "\"" + c.Adapter + "\"")) << error->what();
  }
}

// Each rule of Send's is checked and reported with its code.
TEST_F(TSenderTest, SendRefusesWhatItCannotSend) {
  gander::TSender sender(TestPeerInterface);
  const TFrameBytes header = EthernetFrame(TestCaptureMac, TestPeerMac, TestType, {}, 0);
  const TFrameBytes runt(header.begin(), header.end() - 1);
  const TFrameBytes overMtu =
      EthernetFrame(TestCaptureMac, TestPeerMac, TestType, PatternBytes(1501, 3), 0);
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    std::error_code Code;
  };
  const TCase cases[] = {
      {"shorter than a header", [&] { sender.Send(BytesOf(runt)); },
       std::make_error_code(std::errc::invalid_argument)},
      {"empty", [&] { sender.Send({}); }, std::make_error_code(std::errc::invalid_argument)},
      {"over the MTU", [&] { sender.Send(BytesOf(overMtu)); },
       std::make_error_code(std::errc::message_size)},
      {"on another thread",
       [&] {
         std::optional<gander::TError> error;
         std::thread([&] { error = ErrorOf([&] { sender.Send(BytesOf(header)); }); }).join();
         if (error) {
           throw *error;
         }
       },
       gander::Errc::WrongThread},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto error = ErrorOf(c.Call);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.Code) << error->what();
  }
  // The sender goes on after every refusal.
  EXPECT_NO_THROW(sender.Send(BytesOf(header)));

  gander::TSender moved(std::move(sender));
  EXPECT_NO_THROW(moved.Send(BytesOf(header)));
  const auto error = ErrorOf([&] { sender.Send(BytesOf(header)); });  // NOLINT: moved from
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), std::make_error_code(std::errc::bad_file_descriptor));
}

// A process without CAP_NET_RAW (a member of the capture helper's group, at
// best) may not send: EPERM, and the text says what sending needs.
TEST_F(TSenderTest, WithoutCapNetRawSendingIsRefusedClearly) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2]{};
    if (syscall(SYS_capset, &header, none) != 0) {
      _exit(10);
    }
    const auto error = ErrorOf([] { gander::TSender sender(TestPeerInterface); });
    if (!error) {
      _exit(11);
    }
    if (error->code() != std::make_error_code(std::errc::operation_not_permitted)) {
      _exit(12);
    }
    const bool says = Contains(error->what(), "needs CAP_NET_RAW or root") &&
                      Contains(error->what(), "grants capture only") &&
                      Contains(error->what(), TestPeerInterface);
    _exit(says ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: capset failed, 11: opened, 12: another code, 13: another text";
}

}  // namespace

}  // namespace gander
