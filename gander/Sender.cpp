/*
 * Sends single Ethernet frames through a Linux packet socket tied to one adapter. The constructor
 * reads the adapter's state, refuses what is not one Ethernet adapter, then opens and binds the
 * socket that Send later writes to. A descriptor of -1 marks a sender that holds no socket, which
 * is how moves, Close and Send agree on who must close it.
 */
#include "gander/Sender.h"

#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/Ethernet.h"
#include "base/Retry.h"
#include "platform/AdapterState.h"

namespace gander {

namespace {

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// Gander captures and sends on Ethernet adapters, one at a time; the sentence
// says so for "any" and for adapters of other media, as opening a capture
// does.
void CheckEthernetAdapter(const std::string& adapter, const TAdapterState& state) {
  const std::string text = "Cannot send on " + Quoted(adapter) + ": ";
  // Tested before the general case below, as both have index 0: "any" would otherwise be reported
  // as a missing adapter.
  if (state.Index == 0 && adapter == "any") {
    throw TError(Errc::NotEthernet,
                 text +
                     "Gander sends on Ethernet adapters, one at a time, and \"any\" is not "
                     "one but all at once");
  }
  if (state.Index == 0) {
    throw TError(Errc::NoSuchAdapter, text + "No such adapter");
  }
  if (!state.Ethernet) {
    throw TError(Errc::NotEthernet, text +
                                        "the adapter's frames are not Ethernet frames: Gander "
                                        "sends on Ethernet adapters, one at a time");
  }
}

// A packet socket of protocol 0: the kernel hands it no frame, so it only
// sends.
int OpenSendSocket(const std::string& adapter, unsigned index) {
  const std::string text = "Cannot send on " + Quoted(adapter);
  const int socket = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    const int error = errno;
    // Either errno is reported as EPERM, so callers have one code to test for a missing right.
    if (error == EPERM || error == EACCES) {
      throw TError(std::make_error_code(std::errc::operation_not_permitted),
                   text +
                       ": Operation not permitted. Sending needs CAP_NET_RAW or root; the capture "
                       "helper's group grants capture only");
    }
    throw TError(error, text);
  }
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = 0;
  // Binding to the index fixes the outgoing adapter, which is why Send can call send() without an
  // address.
  address.sll_ifindex = static_cast<int>(index);
  if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first because close() may overwrite errno.
    const int error = errno;
    ::close(socket);
    throw TError(error, text);
  }
  return socket;
}

}  // namespace

TSender::TSender(const std::string& adapter) : FAdapter(adapter) {
  const TAdapterState state = ReadAdapterState(adapter);
  // Checked before the socket is opened, so a wrong name is reported as such even to a caller
  // without the right to send.
  CheckEthernetAdapter(adapter, state);
  FSocket = OpenSendSocket(adapter, state.Index);
}

TSender::~TSender() {
  Close();
}

TSender::TSender(TSender&& other) noexcept
    : FAdapter(std::move(other.FAdapter)),
      FSocket(std::exchange(other.FSocket, -1)),
      FOwner(other.FOwner) {}

TSender& TSender::operator=(TSender&& other) noexcept {
  if (this != &other) {
    // Frees this sender's own socket, which the assignment below would otherwise leak.
    Close();
    FAdapter = std::move(other.FAdapter);
    FSocket = std::exchange(other.FSocket, -1);
    FOwner = other.FOwner;
  }
  return *this;
}

void TSender::Close() noexcept {
  if (FSocket >= 0) {
    ::close(FSocket);
    FSocket = -1;
  }
}

void TSender::Send(std::span<const std::byte> frame) {
  // Comes before the descriptor test, so another thread gets WrongThread even on a moved-away
  // sender.
  if (std::this_thread::get_id() != FOwner) {
    throw TError(Errc::WrongThread,
                 "Send called on another thread than the one that made the sender, its owner");
  }
  if (FSocket < 0) {
    throw TError(std::make_error_code(std::errc::bad_file_descriptor),
                 "Cannot send: no sender (it was moved away)");
  }
  const std::string text = "Cannot send the frame on " + Quoted(FAdapter);
  // With a 14-byte header, 13 bytes are refused and 14 pass, with an empty payload.
  if (frame.size() < EthernetHeaderLength) {
    throw TError(std::make_error_code(std::errc::invalid_argument),
                 text + ": " + std::to_string(frame.size()) +
                     " bytes are shorter than an Ethernet header (" +
                     std::to_string(EthernetHeaderLength) + ")");
  }
  const ssize_t sent = RetryOnEintr([&] { return ::send(FSocket, frame.data(), frame.size(), 0); });
  if (sent < 0) {
    throw TError(errno, text);
  }
  // A partial count is an error too: a second send() would start a new frame, not continue this
  // one.
  if (static_cast<size_t>(sent) != frame.size()) {
    throw TError(EMSGSIZE, text);
  }
}

}  // namespace gander
