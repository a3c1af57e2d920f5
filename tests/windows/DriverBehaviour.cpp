// The library's capture over a stand-in Packet.dll beside this program, in
// the ways a real driver can break it. Each argument names one check:
//
//   finish       a burst, Finish part way through: every frame counted,
//                what the driver held delivered, nothing discarded
//   filter-reset the filter set again while frames wait in the driver
//                (Npcap empties its buffer then): still every frame counted
//   hw-filter    the PacketSetHwFilter bits with and without promiscuous
//                mode (the stand-in's StandInHwFilter export)
//   loopback     the loopback adapter refused when its frames are not
//                Ethernet frames, with the reason and Errc::NotEthernet
//   unoffered    what this driver cannot give refused with EOPNOTSUPP and
//                the reason: one direction, a sender without a capture
//
// Prints one line per check, "NAME: ok" or what went wrong; exits 1 when
// any went wrong.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "gander/Capture.h"
#include "gander/Sender.h"

using namespace gander;

namespace {

using namespace std::chrono_literals;

const std::string Ethernet = "\\Device\\NPF_{6A1F0C2E-0000-4000-8000-000000000001}";
const std::string Loopback = "\\Device\\NPF_Loopback";

std::string CountsText(const gander::TStatistics& s) {
  return "received " + std::to_string(s.Received) + ", dropped " + std::to_string(s.Dropped) +
         ", delivered " + std::to_string(s.Delivered) + ", discarded " +
         std::to_string(s.Discarded);
}

// Empty when every frame the driver counted is accounted for.
std::string Unaccounted(const gander::TStatistics& s) {
  if (s.Received == 0 || s.Delivered + s.Discarded != s.Received - s.Dropped) {
    return "frames unaccounted for: " + CountsText(s);
  }
  return {};
}

// Dispatches until at least frames were delivered, or capture ended.
uint64_t DispatchAtLeast(gander::TCapture& capture, uint64_t frames) {
  uint64_t delivered = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (delivered < frames && !capture.Ended() && std::chrono::steady_clock::now() < deadline) {
    capture.Wait(100ms);
    delivered += capture.Dispatch([](const gander::TFrame&) {}, 100);
  }
  return delivered;
}

// Dispatches until capture ended by itself; false after 30 s.
bool DispatchToEnd(gander::TCapture& capture) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!capture.Ended()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    capture.Wait(100ms);
    capture.Dispatch([](const gander::TFrame&) {});
  }
  capture.Dispatch([](const gander::TFrame&) {});
  return true;
}

std::string CheckFinish() {
  gander::TCapture capture(Ethernet);
  DispatchAtLeast(capture, 100);
  capture.Finish();
  if (!DispatchToEnd(capture)) {
    return "capture did not end after Finish: " + CountsText(capture.Statistics());
  }
  const gander::TStatistics counts = capture.Statistics();
  if (capture.EndReason() != "Capture finished") {
    return "ended with \"" + capture.EndReason() + "\"";
  }
  if (counts.Discarded != 0) {
    return "Finish discarded frames: " + CountsText(counts);
  }
  return Unaccounted(counts);
}

std::string CheckFilterReset() {
  gander::TCapture capture(Ethernet);
  DispatchAtLeast(capture, 100);
  capture.SetFilter("");
  DispatchAtLeast(capture, 100);
  capture.SetFilter("");
  capture.Finish();
  if (!DispatchToEnd(capture)) {
    return "capture did not end after Finish: " + CountsText(capture.Statistics());
  }
  return Unaccounted(capture.Statistics());
}

ULONG StandInHwFilter() {
  using THwFilter = ULONG (*)();
  auto get = reinterpret_cast<THwFilter>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("Packet.dll"), "StandInHwFilter")));
  return get != nullptr ? get() : 0;
}

std::string CheckHwFilter() {
  std::string problems;
  for (const bool promiscuous : {true, false}) {
    gander::TCaptureOptions options;
    options.Promiscuous = promiscuous;
    gander::TCapture capture(Ethernet, options);
    // NDIS: PROMISCUOUS; ALL_LOCAL | BROADCAST | MULTICAST | DIRECTED.
    const ULONG expected = promiscuous ? 0x20 : 0x8B;
    const ULONG set = StandInHwFilter();
    if (set != expected) {
      char text[96];
      std::snprintf(text, sizeof text, "%s 0x%02lX, not 0x%02lX; ",
                    promiscuous ? "promiscuous" : "not promiscuous", set, expected);
      problems += text;
    }
    capture.Stop();
  }
  return problems;
}

std::string CheckLoopback() {
  try {
    gander::TCapture capture(Loopback);
    return "the loopback adapter opened";
  } catch (const gander::TError& error) {
    const std::string expected = "Cannot Open Adapter \"" + Loopback +
                                 "\": Wrong medium type (the adapter's frames are not Ethernet "
                                 "frames: medium -1)";
    if (error.code() != gander::Errc::NotEthernet) {
      return "refused with code " + std::to_string(error.code().value());
    }
    return std::string(error.what()) == expected ? ""
                                                 : "refused with: " + std::string(error.what());
  }
}

// Empty when call throws EOPNOTSUPP with expected as its text.
template <class TCall>
std::string RefusedAsUnoffered(const char* what, const std::string& expected, TCall call) {
  try {
    call();
    return std::string(what) + " was not refused; ";
  } catch (const gander::TError& error) {
    if (error.code() != std::make_error_code(std::errc::operation_not_supported) ||
        error.what() != expected) {
      return std::string(what) + " refused with code " + std::to_string(error.code().value()) +
             ": " + error.what() + "; ";
    }
  }
  return {};
}

std::string CheckUnoffered() {
  std::string problems = RefusedAsUnoffered(
      "one direction",
      "Cannot capture one direction only: this packet driver cannot tell received frames from "
      "sent ones",
      [] { gander::TCapture capture(Ethernet, {.Direction = gander::TCaptureDirection::In}); });
  problems += RefusedAsUnoffered(
      "a sender",
      "Cannot send on \"" + Ethernet +
          "\": a sender without a capture is not offered by the Windows build of Gander; open a "
          "TCapture on the adapter and use its Send",
      [] { gander::TSender sender(Ethernet); });
  return problems;
}

struct TCheck {
  const char* Name;
  std::string (*Run)();
};

const TCheck Checks[] = {{"finish", &CheckFinish},
                         {"filter-reset", &CheckFilterReset},
                         {"hw-filter", &CheckHwFilter},
                         {"loopback", &CheckLoopback},
                         {"unoffered", &CheckUnoffered}};

}  // namespace

int main(int argc, char** argv) {
  bool good = true;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    std::string problem = "no such check";
    for (const TCheck& check : Checks) {
      if (name == check.Name) {
        try {
          problem = check.Run();
        } catch (const std::exception& error) {
          problem = std::string("raised: ") + error.what();
        }
      }
    }
    std::printf("%s: %s\n", name.c_str(), problem.empty() ? "ok" : problem.c_str());
    good = good && problem.empty();
  }
  return good ? 0 : 1;
}
