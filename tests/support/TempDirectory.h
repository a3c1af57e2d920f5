// A directory made for one test, removed with all it holds when its owner
// goes. Move-only.
#pragma once

#include <string>

namespace gander {

class TTempDirectory {
 public:
  TTempDirectory() = default;
  ~TTempDirectory();
  TTempDirectory(TTempDirectory&& other) noexcept;
  TTempDirectory& operator=(TTempDirectory&& other) noexcept;
  TTempDirectory(const TTempDirectory&) = delete;
  TTempDirectory& operator=(const TTempDirectory&) = delete;

  // A new directory of mode 0755 in base; invalid when it cannot be made.
  static TTempDirectory Under(const std::string& base);
  // A new directory of mode 0755 where every directory from it up to "/"
  // belongs to root, only root can write and anyone can search: /run, or
  // else the directory of the test program. Invalid when neither will do.
  static TTempDirectory InTrustedBase();

  bool Valid() const { return !FPath.empty(); }
  const std::string& Path() const { return FPath; }

 private:
  explicit TTempDirectory(std::string path) : FPath(std::move(path)) {}
  void Remove() noexcept;

  std::string FPath;
};

}  // namespace gander
