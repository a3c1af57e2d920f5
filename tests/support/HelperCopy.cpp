#include "tests/support/HelperCopy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "tests/support/TestNetwork.h"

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
