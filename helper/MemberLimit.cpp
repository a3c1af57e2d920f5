#include "helper/MemberLimit.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "helper/CaptureLimits.h"

namespace gander {

namespace {

// A path in a buffer of its own: the helper links no C++ runtime.
struct TPath {
  char Text[PATH_MAX] = {};
};

bool EndsWith(const char* text, size_t length, const char* tail) {
  const size_t tailLength = strlen(tail);
  return length >= tailLength && memcmp(text + length - tailLength, tail, tailLength) == 0;
}

// A build for a system that keeps settings apart from programs (a Debian
// package: /etc/gander) names the file; otherwise it lies in the prefix.
constexpr const char* FixedSettingsPath = GANDER_HELPER_FIXED_SETTINGS;

// The settings file of the install this helper was run from: it must lie
// at PREFIX/libexec/gander/NAME, a place only root can have put it (which
// the caller of CheckMemberLimit has checked), so a copy elsewhere cannot
// choose settings of its own.
bool SettingsPathOf(const char* program, TPath& settings) {
  const char* slash = strrchr(program, '/');
  if (slash == nullptr) {
    return false;
  }
  const size_t directory = static_cast<size_t>(slash - program);
  if (!EndsWith(program, directory, HelperInstallDirectory)) {
    return false;
  }
  const int prefix = static_cast<int>(directory - strlen(HelperInstallDirectory));
  const int written = FixedSettingsPath[0] != '\0'
                          ? snprintf(settings.Text, sizeof settings.Text, "%s", FixedSettingsPath)
                          : snprintf(settings.Text, sizeof settings.Text, "%.*s%s", prefix, program,
                                     HelperSettingsPath);
  return written > 0 && static_cast<size_t>(written) < sizeof settings.Text;
}

enum class TTrust { Trusted, Missing, Untrusted };

// One entry on the way: a directory, or at the end a regular file, root's
// and writable by no one else; no symbolic link.
TTrust JudgeEntry(const char* path, bool last, char* message, size_t size) {
  struct stat status {};
  if (lstat(path, &status) != 0) {
    if (errno == ENOENT) {
      return TTrust::Missing;
    }
    snprintf(message, size, "%s: %s", path, strerror(errno));
    return TTrust::Untrusted;
  }
  if (last ? !S_ISREG(status.st_mode) : !S_ISDIR(status.st_mode)) {
    snprintf(message, size, "%s is not a %s", path, last ? "regular file" : "directory");
    return TTrust::Untrusted;
  }
  if (status.st_uid != 0) {
    snprintf(message, size, "%s belongs to uid %u, not root", path,
             static_cast<unsigned>(status.st_uid));
    return TTrust::Untrusted;
  }
  if ((status.st_mode & 022) != 0) {
    snprintf(message, size, "%s is writable by others than root", path);
    return TTrust::Untrusted;
  }
  return TTrust::Trusted;
}

// Whether only root can change the absolute path: "/", each directory on
// the way and the file itself, as the driver judges the helper's own path
// (base/TrustedPath.h). Missing: every part that is there passed, and the
// rest is not there.
TTrust JudgePath(const char* path, char* message, size_t size) {
  const size_t length = strlen(path);
  TPath partial;
  if (path[0] != '/' || length >= sizeof partial.Text) {
    snprintf(message, size, "%.200s is not an absolute path", path);
    return TTrust::Untrusted;
  }
  for (size_t end = 1;;) {
    memcpy(partial.Text, path, end);
    partial.Text[end] = '\0';
    const bool last = end == length;
    const TTrust trust = JudgeEntry(partial.Text, last, message, size);
    if (trust != TTrust::Trusted || last) {
      return trust;
    }
    const char* next = strchr(path + end + 1, '/');
    end = next != nullptr ? static_cast<size_t>(next - path) : length;
  }
}

// The whole text of the settings file at path, which JudgePath trusted.
bool ReadSettings(const char* path, char* text, size_t& length, char* message, size_t size) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    snprintf(message, size, "cannot read %s: %s", path, strerror(errno));
    return false;
  }
  length = 0;
  ssize_t got = 0;
  while (length <= HelperMaximumSettingsBytes &&
         (got = read(fd, text + length, HelperMaximumSettingsBytes + 1 - length)) > 0) {
    length += static_cast<size_t>(got);
  }
  const int error = errno;
  close(fd);
  if (got < 0) {
    snprintf(message, size, "cannot read %s: %s", path, strerror(error));
    return false;
  }
  if (length > HelperMaximumSettingsBytes) {
    snprintf(message, size, "%s is longer than %zu bytes", path, HelperMaximumSettingsBytes);
    return false;
  }
  return true;
}

// The captures each user may run, from the settings file of this install;
// false, with why in message, when the helper cannot tell.
bool CapturesPerUser(TPath& settings, uint32_t& limit, char* message, size_t size) {
  TPath program;
  const ssize_t length = readlink("/proc/self/exe", program.Text, sizeof program.Text - 1);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof program.Text - 1) {
    snprintf(message, size, "cannot tell where this program lies");
    return false;
  }
  program.Text[length] = '\0';
  if (JudgePath(program.Text, message, size) != TTrust::Trusted) {
    return false;
  }
  if (!SettingsPathOf(program.Text, settings)) {
    snprintf(message, size, "%s is not installed as PREFIX%s/%s, so it has no settings file",
             program.Text, HelperInstallDirectory, HelperProcessName);
    return false;
  }
  switch (JudgePath(settings.Text, message, size)) {
    case TTrust::Missing:
      limit = HelperDefaultCapturesPerUser;
      return true;
    case TTrust::Untrusted:
      return false;
    case TTrust::Trusted:
      break;
  }
  static char text[HelperMaximumSettingsBytes + 1];
  size_t textLength = 0;
  if (!ReadSettings(settings.Text, text, textLength, message, size)) {
    return false;
  }
  const TCaptureLimitsParse parse = ParseCaptureLimits(text, textLength);
  if (parse.BadLine != 0) {
    snprintf(message, size, "%s, line %u: %s", settings.Text, parse.BadLine, parse.Problem);
    return false;
  }
  limit = parse.CapturesPerUser;
  return true;
}

// Whether /proc shows this process every other process of its user: with
// hidepid it hides those it may not trace, and a helper, not dumpable, is
// one of them.
bool ProcShowsEveryProcess() {
  FILE* mounts = fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) {
    return false;
  }
  bool found = false;
  bool hides = false;
  static char line[4096];
  while (fgets(line, sizeof line, mounts) != nullptr) {
    // "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS ... - TYPE SOURCE SUPEROPTIONS"
    char mountPoint[16] = {};
    if (sscanf(line, "%*s %*s %*s %*s %15s", mountPoint) != 1 || strcmp(mountPoint, "/proc") != 0) {
      continue;
    }
    const char* super = strstr(line, " - proc ");
    if (super == nullptr) {
      continue;
    }
    // The last mount on /proc is the one seen.
    found = true;
    const char* hidepid = strstr(super, "hidepid=");
    hides = hidepid != nullptr && strncmp(hidepid, "hidepid=0", 9) != 0 &&
            strncmp(hidepid, "hidepid=off", 11) != 0;
  }
  fclose(mounts);
  return found && !hides;
}

// The value after "\nKEY:\t" in a /proc status text, or nullptr.
const char* StatusField(const char* status, const char* key) {
  char pattern[32];
  snprintf(pattern, sizeof pattern, "\n%s:\t", key);
  const char* at = strstr(status, pattern);
  return at != nullptr ? at + strlen(pattern) : nullptr;
}

// Whether the process pid is a live helper of user. One that cannot be
// read but is there counts: nothing shows it is not one.
bool IsLiveHelperOf(const char* pid, uid_t user) {
  char path[sizeof "/proc//status" + NAME_MAX];
  snprintf(path, sizeof path, "/proc/%s/status", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno != ENOENT && errno != ESRCH;
  }
  // Name, State and Uid come within the first lines.
  char status[2048];
  status[0] = '\n';
  const ssize_t got = read(fd, status + 1, sizeof status - 2);
  close(fd);
  if (got <= 0) {
    return got < 0 && errno != ESRCH;
  }
  status[got + 1] = '\0';
  const char* name = StatusField(status, "Name");
  const char* state = StatusField(status, "State");
  const char* uid = StatusField(status, "Uid");
  const size_t nameLength = strlen(HelperProcessName);
  if (name == nullptr || strncmp(name, HelperProcessName, nameLength) != 0 ||
      name[nameLength] != '\n') {
    return false;
  }
  if (state != nullptr && (*state == 'Z' || *state == 'X')) {
    return false;
  }
  char* end = nullptr;
  const unsigned long real = uid != nullptr ? strtoul(uid, &end, 10) : 0;
  return uid == nullptr || end == uid || real == user;
}

bool IsProcessNumber(const char* name) {
  if (*name == '\0') {
    return false;
  }
  for (const char* at = name; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') {
      return false;
    }
  }
  return true;
}

// The live helpers of user other than this one, counted up to enough;
// -1 when /proc cannot be listed.
long CountOtherHelpers(uid_t user, uint32_t enough) {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) {
    return -1;
  }
  char self[32];
  snprintf(self, sizeof self, "%d", static_cast<int>(getpid()));
  long count = 0;
  while (const dirent* entry = readdir(processes)) {
    if (IsProcessNumber(entry->d_name) && strcmp(entry->d_name, self) != 0 &&
        IsLiveHelperOf(entry->d_name, user) && ++count >= static_cast<long>(enough)) {
      break;
    }
  }
  closedir(processes);
  return count;
}

}  // namespace

void NameThisProcess() {
  prctl(PR_SET_NAME, HelperProcessName);
}

int CheckMemberLimit(uint32_t captures, char* message, size_t size) {
  const uid_t user = getuid();
  if (user == 0) {
    return 0;
  }
  TPath settings;
  uint32_t limit = 0;
  char why[512] = {};
  if (!CapturesPerUser(settings, limit, why, sizeof why)) {
    snprintf(message, size, "cannot tell how many captures a user may run: %s", why);
    return EDQUOT;
  }
  if (limit == HelperUnlimitedCaptures) {
    return 0;
  }
  if (limit > 0 && !ProcShowsEveryProcess()) {
    snprintf(message, size,
             "cannot count this user's captures: /proc is mounted with hidepid, which hides "
             "them (%s may say captures-per-user unlimited)",
             settings.Text);
    return EDQUOT;
  }
  const long running = limit > 0 ? CountOtherHelpers(user, limit) : 0;
  if (running < 0) {
    snprintf(message, size, "cannot count this user's captures: cannot list /proc");
    return EDQUOT;
  }
  if (limit == 0) {
    snprintf(message, size, "members may not capture: captures-per-user is 0 in %s", settings.Text);
    return EDQUOT;
  }
  if (static_cast<uint64_t>(running) >= limit) {
    snprintf(message, size,
             "uid %u runs %u capture%s already, as many as captures-per-user %u in %s allows",
             static_cast<unsigned>(user), limit, limit == 1 ? "" : "s", limit, settings.Text);
    return EDQUOT;
  }
  if (static_cast<uint64_t>(running) + captures > limit) {
    snprintf(message, size,
             "uid %u runs %ld capture%s already and asks for %u rings, more than "
             "captures-per-user %u in %s allows",
             static_cast<unsigned>(user), running, running == 1 ? "" : "s", captures, limit,
             settings.Text);
    return EDQUOT;
  }
  return 0;
}

}  // namespace gander
