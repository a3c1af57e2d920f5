// A file descriptor with exactly one owner; closed when the owner goes.
#pragma once

namespace gander {

class TFileDescriptor {
 public:
  TFileDescriptor() = default;
  explicit TFileDescriptor(int fd) noexcept : FFd(fd) {}
  ~TFileDescriptor();
  TFileDescriptor(TFileDescriptor&& other) noexcept;
  TFileDescriptor& operator=(TFileDescriptor&& other) noexcept;
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;

  int Get() const noexcept { return FFd; }
  bool Valid() const noexcept { return FFd >= 0; }
  // Hands the descriptor to a new owner (a stdio stream), -1 if none.
  int Release() noexcept {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }

 private:
  void Close() noexcept;

  int FFd = -1;
};

}  // namespace gander
