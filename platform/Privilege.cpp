#include "platform/Privilege.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace gander {

namespace {

std::string Failure(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The raw syscalls: libcap is not needed for "all" and "none".
bool ReadCapabilities(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool ClearAllCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0) {
    return false;
  }
  // Gone with the permitted set already; cleared by name for older kernels'
  // sake and to say so.
  return prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0 || errno == EINVAL;
}

}  // namespace

bool RunningAsRoot() {
  return getuid() == 0 || geteuid() == 0;
}

bool HoldsCapabilities() {
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (!ReadCapabilities(data)) {
    return true;  // cannot tell: assume the worst
  }
  for (const __user_cap_data_struct& word : data) {
    if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0) {
      return true;
    }
  }
  return false;
}

std::expected<bool, std::string> ClearCapabilitiesUnlessRoot() {
  const uid_t uid = getuid();
  if (uid == 0) {
    return false;
  }
  // A set-user-id or set-group-id start is undone too: the program runs as
  // the user who started it and nothing else.
  const gid_t gid = getgid();
  if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
    return std::unexpected(Failure("cannot give up the set-id start"));
  }
  if (!HoldsCapabilities()) {
    return false;
  }
  if (!ClearAllCapabilities() || HoldsCapabilities()) {
    return std::unexpected(Failure("cannot clear the capabilities"));
  }
  return true;
}

bool ClearCapabilitiesAtStart(const char* program, FILE* err) {
  const auto cleared = ClearCapabilitiesUnlessRoot();
  if (!cleared) {
    std::fprintf(err, "%s: %s; not going on with them\n", program, cleared.error().c_str());
    return false;
  }
  if (*cleared) {
    std::fprintf(err,
                 "%s: warning: started with capabilities, which only the capture helper should "
                 "hold; all of them cleared\n",
                 program);
  }
  return true;
}

std::expected<TUnprivilegedUser, std::string> FindUnprivilegedUser(const std::string& name) {
  std::vector<char> text(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int error = getpwnam_r(name.c_str(), &entry, text.data(), text.size(), &found);
  if (found == nullptr) {
    return std::unexpected("no user \"" + name + "\"" +
                           (error != 0 ? std::string(": ") + std::strerror(error) : ""));
  }
  if (found->pw_uid == 0) {
    return std::unexpected("user \"" + name + "\" is root; name an unprivileged user");
  }
  return TUnprivilegedUser{name, found->pw_uid, found->pw_gid};
}

std::expected<TUnprivilegedUser, std::string> FindUnprivilegedUser(uid_t uid) {
  std::vector<char> text(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int error = getpwuid_r(uid, &entry, text.data(), text.size(), &found);
  if (found == nullptr) {
    return std::unexpected("no user with id " + std::to_string(uid) +
                           (error != 0 ? std::string(": ") + std::strerror(error) : ""));
  }
  if (found->pw_uid == 0) {
    return std::unexpected("user id 0 is root; name an unprivileged user");
  }
  return TUnprivilegedUser{found->pw_name, found->pw_uid, found->pw_gid};
}

std::expected<void, std::string> BecomeUser(const TUnprivilegedUser& user) {
  if (initgroups(user.Name.c_str(), user.Gid) != 0) {
    return std::unexpected(Failure("cannot take the groups of \"" + user.Name + "\""));
  }
  if (setresgid(user.Gid, user.Gid, user.Gid) != 0) {
    return std::unexpected(Failure("cannot become group " + std::to_string(user.Gid)));
  }
  if (setresuid(user.Uid, user.Uid, user.Uid) != 0) {
    return std::unexpected(Failure("cannot become user \"" + user.Name + "\""));
  }
  uid_t uids[3];
  gid_t gids[3];
  if (getresuid(&uids[0], &uids[1], &uids[2]) != 0 ||
      getresgid(&gids[0], &gids[1], &gids[2]) != 0) {
    return std::unexpected(Failure("cannot read back the user and group ids"));
  }
  for (int i = 0; i < 3; ++i) {
    if (uids[i] != user.Uid || gids[i] != user.Gid) {
      return std::unexpected("still not user \"" + user.Name + "\" after the change");
    }
  }
  if (HoldsCapabilities()) {
    return std::unexpected("capabilities left after becoming \"" + user.Name + "\"");
  }
  return {};
}

}  // namespace gander
