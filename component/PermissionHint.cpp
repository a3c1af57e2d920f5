// The hints a capture refused by the capture helper gets on Linux: for
// want of permission, the helper and its group; at the bound on a user's
// captures, the bound and its settings file. component/PermissionHintWindows.cpp is the
// Windows counterpart.
#include <errno.h>
#include <grp.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "component/Gander.h"

namespace gander {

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
         " (installed by: sudo make install, or the gander package) and membership in its "
         "group: "
         "sudo usermod -aG " +
         group + " $USER, then log in again";
}

bool IsCaptureLimitFailure(int lastErrorCode) {
  return lastErrorCode == EDQUOT;
}

std::string CaptureLimitHint() {
  return "The capture helper lets each user run only as many captures at once as "
         "captures-per-user in " GANDER_HELPER_SETTINGS
         " allows (root sets it there); end another capture first";
}

}  // namespace gander
