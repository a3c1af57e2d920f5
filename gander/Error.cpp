#include "gander/Error.h"

#include <utility>

namespace gander {

namespace {

class TCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "gander"; }
  std::string message(int code) const override {
    switch (static_cast<Errc>(code)) {
      case Errc::BadFilter:
        return "Bad filter";
      case Errc::NoDriver:
        return "Packet driver library not available";
      case Errc::NoSuchAdapter:
        return "No such adapter";
      case Errc::BadFile:
        return "Not a readable capture file";
      case Errc::WrongThread:
        return "Called on the wrong thread";
      case Errc::CaptureEnded:
        return "Capture has ended";
      case Errc::DriverRefused:
        return "The packet driver refused";
      case Errc::NotEthernet:
        return "Not an Ethernet adapter";
    }
    return "Unknown Gander error";
  }
};

}  // namespace

TError::TError(std::error_code code, std::string message)
    : std::system_error(code), FMessage(std::move(message)) {}

TError::TError(Errc code, std::string message)
    : TError(make_error_code(code), std::move(message)) {}

TError::TError(int code, const std::string& message)
    : TError(std::error_code(code, std::generic_category()),
             message + ": " + std::generic_category().message(code)) {}

const char* TError::what() const noexcept {
  return FMessage.c_str();
}

const std::error_category& Category() noexcept {
  static const TCategory category;
  return category;
}

}  // namespace gander
