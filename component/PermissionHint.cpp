// The hint a capture refused for want of permission gets on Linux: the
// capture helper and its group. component/PermissionHintWindows.cpp is the
// Windows counterpart.
#include <grp.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "component/Gander.h"

namespace {

// The group that may run the helper: the installed helper's own, so the
// hint is right whatever GROUP it was installed with; before it is
// installed, the group this build was configured for (make install GROUP=).
std::string HelperGroup() {
  struct stat status {};
  if (stat(GANDER_HELPER_PATH, &status) == 0) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (getgrgid_r(status.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
      return found->gr_name;
    }
  }
  return GANDER_GROUP;
}

}  // namespace

std::string CapturePermissionHint() {
  const std::string group = HelperGroup();
  return "Capturing without root needs the capture helper " GANDER_HELPER_PATH
         " (installed by: sudo make install) and membership in its group: "
         "sudo usermod -aG " +
         group + " $USER, then log in again";
}
