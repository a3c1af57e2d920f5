// Copies of the capture helper placed the way `make install` places it, or
// the ways it must never be trusted, for tests that run it for real.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/TempDirectory.h"

namespace gander {

// A group no user of the machine has: the tests make a caller a member of
// it or not with setpriv.
inline constexpr gid_t TestCaptureGroup = 64970;
inline constexpr uid_t NobodyUid = 65534;
inline constexpr gid_t NobodyGid = 65534;

// Copies source to path owned by root and group, with mode; with grant it
// also gets CAP_NET_RAW as its file capability. Empty on success, otherwise
// what failed.
std::string PlaceHelperCopy(const std::string& source, const std::string& path, gid_t group,
                            mode_t mode, bool grant);

// The tests' own settings for their copies: many test programs run
// helpers as nobody at once (ctest -j), which a user's bound on captures
// must not refuse; the tests of that bound use uids of their own.
inline constexpr const char* TestCaptureLimits = "captures-per-user unlimited\n";

// Where make install puts the helper under prefix, and its settings file.
std::string HelperPathUnder(const std::string& prefix);
std::string HelperSettingsUnder(const std::string& prefix);

// Writes text as the settings file under prefix, root's and mode 0644, in
// directories made root's 0755. Empty on success, otherwise what failed.
std::string PlaceHelperSettings(const std::string& prefix, const std::string& text);

// The helper as make install places it under prefix (root-owned, group
// TestCaptureGroup, mode 0750, CAP_NET_RAW), with TestCaptureLimits as its
// settings, at HelperPathUnder(prefix). Empty on success, otherwise what
// failed.
std::string PlaceInstalledHelper(const std::string& source, const std::string& prefix);

// In a mount namespace of the calling process's own, a tmpfs over prefix,
// so that the helper can sit at the path the driver runs it from without
// touching the machine's own install. Needs root; the namespace goes with
// the process. Empty on success, otherwise what failed.
std::string MountPrivatePrefix(const std::string& prefix);

// The path of setcap, or empty when the machine has none.
std::string SetcapProgram();

// Makes directory a trusted one to place a helper under, as a test that
// runs the real helper needs; empty when it could, otherwise why not (not
// root, no setcap, no directory whose every parent only root can write),
// for the test's skip.
std::string TrustedHelperDirectory(TTempDirectory& directory);

}  // namespace gander
