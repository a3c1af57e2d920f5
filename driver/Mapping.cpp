#include "driver/Mapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

namespace gander {

TMapping::~TMapping() {
  Unmap();
}

TMapping::TMapping(TMapping&& other) noexcept
    : FData(std::exchange(other.FData, nullptr)), FSize(std::exchange(other.FSize, 0)) {}

TMapping& TMapping::operator=(TMapping&& other) noexcept {
  if (this != &other) {
    Unmap();
    FData = std::exchange(other.FData, nullptr);
    FSize = std::exchange(other.FSize, 0);
  }
  return *this;
}

std::expected<TMapping, int> TMapping::Map(int fd, size_t length) {
  void* data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    return std::unexpected(errno);
  }
  return TMapping(static_cast<uint8_t*>(data), length);
}

void TMapping::Unmap() noexcept {
  if (FData == nullptr) {
    return;
  }
  // Keeps errno for the C entry that may be failing while this unwinds.
  int savedErrno = errno;
  munmap(FData, FSize);
  FData = nullptr;
  FSize = 0;
  errno = savedErrno;
}

}  // namespace gander
