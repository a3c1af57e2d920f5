#include "gander/Sender.h"

#include <cerrno>

namespace gander {

// Packet.dll sends through an open adapter, which there is a capture: the
// Windows build sends through TCapture::Send only.
TSender::TSender(const std::string& adapter) : FAdapter(adapter) {
  throw TError(std::make_error_code(std::errc::operation_not_supported),
               "Cannot send on \"" + adapter +
                   "\": a sender without a capture is not offered by the Windows build of "
                   "Gander; open a TCapture on the adapter and use its Send");
}

TSender::~TSender() = default;

TSender::TSender(TSender&& other) noexcept
    : FAdapter(std::move(other.FAdapter)), FSocket(other.FSocket), FOwner(other.FOwner) {}

TSender& TSender::operator=(TSender&& other) noexcept {
  FAdapter = std::move(other.FAdapter);
  FOwner = other.FOwner;
  return *this;
}

void TSender::Close() noexcept {}

void TSender::Send(std::span<const std::byte>) {
  throw TError(std::make_error_code(std::errc::operation_not_supported),
               "Cannot send: the Windows build of Gander sends through TCapture::Send only");
}

}  // namespace gander
