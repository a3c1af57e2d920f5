#include "tests/support/TempDirectory.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/TrustedPath.h"

namespace gander {

namespace {

// Every directory from path up to "/" lets anyone through: an unprivileged
// user must reach what the test puts there.
bool SearchableByAll(std::filesystem::path path) {
  for (;;) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) {
      return false;
    }
    if (path == path.root_path()) {
      return true;
    }
    path = path.parent_path();
  }
}

}  // namespace

TTempDirectory::~TTempDirectory() {
  Remove();
}

TTempDirectory::TTempDirectory(TTempDirectory&& other) noexcept
    : FPath(std::exchange(other.FPath, {})) {}

TTempDirectory& TTempDirectory::operator=(TTempDirectory&& other) noexcept {
  if (this != &other) {
    Remove();
    FPath = std::exchange(other.FPath, {});
  }
  return *this;
}

TTempDirectory TTempDirectory::Under(const std::string& base) {
  std::string pattern = base + "/gander-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return {};
  }
  TTempDirectory directory(pattern);
  if (chmod(pattern.c_str(), 0755) != 0) {
    return {};
  }
  return directory;
}

TTempDirectory TTempDirectory::InTrustedBase() {
  std::vector<std::string> bases = {"/run"};
  if (const auto own = ExecutableDirectory()) {
    bases.push_back(*own);
  }
  for (const std::string& base : bases) {
    if (UntrustedDirectoryReason(base, TTrustedOwners{}).empty() && SearchableByAll(base)) {
      if (TTempDirectory directory = Under(base); directory.Valid()) {
        return directory;
      }
    }
  }
  return {};
}

void TTempDirectory::Remove() noexcept {
  if (!FPath.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
    FPath.clear();
  }
}

}  // namespace gander
