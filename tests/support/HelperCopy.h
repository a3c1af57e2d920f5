// Copies of the capture helper placed the way `make install` places it, or
// the ways it must never be trusted, for tests that run it for real.
#pragma once

#include <sys/types.h>

#include <string>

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

// The path of setcap, or empty when the machine has none.
std::string SetcapProgram();
