// Privilege on Windows: no capabilities to clear and no user to become.
// Capture rights come with the driver's installation (Npcap may restrict
// its use to administrators), not with the program, so a program of ours
// runs as whoever started it, start to end.
#include "platform/Privilege.h"

namespace gander {

namespace {

std::string NotOnWindows() {
  return "changing the user is not supported on Windows";
}

}  // namespace

bool RunningAsRoot() {
  return false;
}

std::expected<bool, std::string> ClearCapabilitiesUnlessRoot() {
  return false;
}

bool ClearCapabilitiesAtStart(const char*, FILE*) {
  return true;
}

std::expected<TUnprivilegedUser, std::string> FindUnprivilegedUser(const std::string&) {
  return std::unexpected(NotOnWindows());
}

std::expected<TUnprivilegedUser, std::string> FindUnprivilegedUser(uid_t) {
  return std::unexpected(NotOnWindows());
}

std::expected<void, std::string> BecomeUser(const TUnprivilegedUser&) {
  return std::unexpected(NotOnWindows());
}

bool HoldsCapabilities() {
  return false;
}

}  // namespace gander
