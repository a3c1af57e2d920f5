// A shared memory mapping of a file descriptor with exactly one owner;
// unmapped when the owner goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

namespace gander {

class TMapping {
 public:
  TMapping() = default;
  ~TMapping();
  TMapping(TMapping&& other) noexcept;
  TMapping& operator=(TMapping&& other) noexcept;
  TMapping(const TMapping&) = delete;
  TMapping& operator=(const TMapping&) = delete;

  // Maps length bytes of fd for reading and writing; the error is an errno.
  static std::expected<TMapping, int> Map(int fd, size_t length);

  uint8_t* Data() const noexcept { return FData; }
  size_t Size() const noexcept { return FSize; }

 private:
  TMapping(uint8_t* data, size_t size) noexcept : FData(data), FSize(size) {}
  void Unmap() noexcept;

  uint8_t* FData = nullptr;
  size_t FSize = 0;
};

}  // namespace gander
