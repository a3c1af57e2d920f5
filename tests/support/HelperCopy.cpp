#include "tests/support/HelperCopy.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "helper/CaptureLimits.h"
#include "helper/MemberLimit.h"
#include "tests/support/TestNetwork.h"

namespace gander {

namespace {

// Makes path and what is missing above it, each root's and mode 0755.
std::string MakeRootDirectories(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    return {};
  }
  if (std::string problem = MakeRootDirectories(path.parent_path()); !problem.empty()) {
    return problem;
  }
  if (mkdir(path.c_str(), 0755) != 0 || chown(path.c_str(), 0, 0) != 0 ||
      chmod(path.c_str(), 0755) != 0) {
    return "cannot make " + path.string();
  }
  return {};
}

}  // namespace

std::string HelperPathUnder(const std::string& prefix) {
  return prefix + HelperInstallDirectory + "/" + HelperProcessName;
}

std::string HelperSettingsUnder(const std::string& prefix) {
  return prefix + HelperSettingsPath;
}

std::string PlaceHelperSettings(const std::string& prefix, const std::string& text) {
  const std::filesystem::path path = HelperSettingsUnder(prefix);
  if (std::string problem = MakeRootDirectories(path.parent_path()); !problem.empty()) {
    return problem;
  }
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << text;
  if (chown(path.c_str(), 0, 0) != 0 || chmod(path.c_str(), 0644) != 0) {
    return "cannot write " + path.string();
  }
  return {};
}

std::string PlaceInstalledHelper(const std::string& source, const std::string& prefix) {
  const std::filesystem::path path = HelperPathUnder(prefix);
  std::string problem = MakeRootDirectories(path.parent_path());
  if (problem.empty()) {
    problem = PlaceHelperCopy(source, path, TestCaptureGroup, 0750, true);
  }
  if (problem.empty()) {
    problem = PlaceHelperSettings(prefix, TestCaptureLimits);
  }
  return problem;
}

std::string SetcapProgram() {
  for (const char* path : {"/usr/sbin/setcap", "/sbin/setcap"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return {};
}

std::string PlaceHelperCopy(const std::string& source, const std::string& path, gid_t group,
                            mode_t mode, bool grant) {
  std::error_code error;
  // A new file, not the old one rewritten: a helper an earlier step
  // started may still run from it (writing it would fail, text file busy).
  std::filesystem::remove(path, error);
  std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) {
    return "cannot copy " + source + " to " + path + ": " + error.message();
  }
  // chown first: changing the owner clears a file capability.
  if (chown(path.c_str(), 0, group) != 0 || chmod(path.c_str(), mode) != 0) {
    return "cannot set owner and mode of " + path;
  }
  if (grant && RunProgram({SetcapProgram(), "cap_net_raw+ep", path}) != 0) {
    return "setcap fails on " + path + ": its file system keeps no extended attributes?";
  }
  return {};
}

std::string MountPrivatePrefix(const std::string& prefix) {
  if (geteuid() != 0) {
    return "needs root";
  }
  if (unshare(CLONE_NEWNS) != 0) {
    return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private: ") + std::strerror(errno);
  }
  if (!std::filesystem::is_directory(prefix)) {
    return prefix + " does not exist";
  }
  if (mount("gander", prefix.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return "tmpfs over " + prefix + ": " + std::strerror(errno);
  }
  return {};
}

std::string TrustedHelperDirectory(TTempDirectory& directory) {
  if (geteuid() != 0) {
    return "needs root to place a helper that root owns";
  }
  directory = TTempDirectory::InTrustedBase();
  if (!directory.Valid() || SetcapProgram().empty()) {
    return "needs setcap and a directory whose every parent only root can write";
  }
  return {};
}

}  // namespace gander
