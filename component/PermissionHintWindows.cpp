// The hint a capture refused for want of permission gets on Windows, where
// no helper of ours is involved: the driver decides who may capture.
#include <string>

#include "component/Gander.h"

namespace gander {

std::string CapturePermissionHint() {
  return "Capturing needs the packet driver (Npcap) installed, and, where it was installed for "
         "administrators only, a program run as administrator";
}

// No helper of ours bounds a user's captures there.
bool IsCaptureLimitFailure(int /*lastErrorCode*/) {
  return false;
}

std::string CaptureLimitHint() {
  return {};
}

}  // namespace gander
