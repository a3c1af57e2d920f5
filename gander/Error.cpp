#include "gander/Error.h"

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
    }
    return "Unknown Gander error";
  }
};

}  // namespace

const std::error_category& Category() noexcept {
  static const TCategory category;
  return category;
}

}  // namespace gander
