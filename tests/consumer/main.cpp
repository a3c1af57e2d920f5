// A program of another project that captures through Gander: it lists the
// adapters (which loads libPacket.so, found through the package alone) and
// captures on an adapter (lo by default) the UDP datagrams it sends itself,
// with a filter (compiled by libpcap). Run it as root in a network of its
// own: Consumer_test.sh gives it a namespace whose only adapter is lo.
// Exits 0 once a datagram of its own came back as a frame. It has functions
// and classes of its own named as Gander's inner ones are (OwnNames.h), which
// link beside Gander's because Gander keeps its names in namespace gander.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gander/Error.h>
#include <gander/component/Gander.h>
// After Gander's headers (PcapBeside.cpp has them the other way round).
#include <pcap/pcap.h>

#include "OwnNames.h"

namespace {

constexpr uint16_t Port = 47998;
constexpr int MaxDatagrams = 50;

bool SendDatagram() {
  const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (socket < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(Port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char text[] = "consumer";
  const bool sent = sendto(socket, text, sizeof text, 0, reinterpret_cast<sockaddr*>(&address),
                           sizeof address) == sizeof text;
  close(socket);
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string adapter = argc > 1 ? argv[1] : "lo";
  if (!OwnNamesAreOwn()) {
    std::fputs("consumer: a name of the program's own ran Gander's definition\n", stderr);
    return 1;
  }
  try {
    gander::TGander component(nullptr);
    std::printf("adapters: %s\n", component.Adapters().CommaText().c_str());
    // No UI thread here: frames come on the capture thread.
    component.SetThreadSafe(false);
    component.SetAdapterName(adapter);
    component.SetFilter("udp dst port " + std::to_string(Port));
    std::atomic<int> frames{0};
    component.SetOnCapture(
        [&frames](gander::TCustomGander*, gander::PETHERNET_HDR header, const char*) {
          if (ntohs(header->EtherType) == 0x0800) {
            frames.fetch_add(1);
          }
        });
    component.Open();
    if (!component.Active()) {
      std::fprintf(stderr, "consumer: cannot capture on %s: %s\n", adapter.c_str(),
                   component.LastError().c_str());
      return 1;
    }
    // Bounded: at most MaxDatagrams, a tenth of a second apart.
    for (int sent = 0; sent < MaxDatagrams && frames.load() == 0; ++sent) {
      if (!SendDatagram()) {
        throw gander::TError(errno, "sending to 127.0.0.1");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    component.Close();
    std::printf("captured %d frame(s) of our own on %s\n", frames.load(), adapter.c_str());
    return frames.load() > 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "consumer: %s\n", error.what());
    return 1;
  }
}
