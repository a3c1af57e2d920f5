// Who a program of ours runs as, and the capabilities it holds.
//
// Only the capture helper ever holds a capability. A program of ours that a
// user other than root starts with one (someone ran setcap on it) gives all
// of them up first thing in main(), while it is still single-threaded: a
// capability in a program that loads plugins or reads its environment is a
// way in. A program started as root gives root up once its adapter is open.
#pragma once

#include <sys/types.h>
#if defined(_WIN32)
// Windows has no POSIX user ids; the types keep one interface on both.
using uid_t = unsigned int;
using gid_t = unsigned int;
#endif

#include <cstdio>
#include <expected>
#include <string>

namespace gander {

// Whether the real or the effective user is root.
bool RunningAsRoot();

// For a program not started by root (real user other than 0): sets every
// user and group id to the real ones and clears the effective, permitted,
// inheritable and ambient capabilities, through capset on the calling thread
// only, so call it before any thread starts. Returns whether anything was
// held (the caller warns), or the reason it could not be cleared (the caller
// must not go on). Does nothing for a program started by root.
std::expected<bool, std::string> ClearCapabilitiesUnlessRoot();

// ClearCapabilitiesUnlessRoot, first thing in main(), with its one-line
// warning or error on err, each as "program: ...". False: the program must
// end at once, exit status 1.
bool ClearCapabilitiesAtStart(const char* program, FILE* err);

// The user a program started as root becomes: its ids, looked up by name.
struct TUnprivilegedUser {
  std::string Name;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// Looks the user up; refuses one that does not exist and root itself.
std::expected<TUnprivilegedUser, std::string> FindUnprivilegedUser(const std::string& name);
// The same, by user id.
std::expected<TUnprivilegedUser, std::string> FindUnprivilegedUser(uid_t uid);

// Becomes user: its supplementary groups (initgroups), then setresgid and
// setresuid, which glibc applies to every thread; leaving uid 0 clears every
// capability of every thread. Then checks that all ids are the user's and
// that no capability is left. The error says what failed; the caller must
// not go on.
std::expected<void, std::string> BecomeUser(const TUnprivilegedUser& user);

// Whether the calling thread holds any capability (effective, permitted,
// inheritable; the ambient set lies within the permitted one).
bool HoldsCapabilities();

}  // namespace gander
