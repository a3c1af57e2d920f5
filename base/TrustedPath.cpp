#include "base/TrustedPath.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/ExecutableDirectory.h"

namespace gander {

namespace {

std::string OwnerText(TTrustedOwners owners) {
  return owners.Privileged == 0 ? "root" : "root or uid " + std::to_string(owners.Privileged);
}

std::string KindReason(const std::string& path, const struct stat& status) {
  if (S_ISLNK(status.st_mode)) {
    return path + " is a symbolic link";
  }
  if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
    return path + " is neither a regular file nor a directory";
  }
  return {};
}

std::string WriterReason(const std::string& path, const struct stat& status) {
  if ((status.st_mode & S_IWOTH) != 0) {
    // The sticky bit only stops others from renaming what they do not own;
    // they still add files of their own.
    return path + ((status.st_mode & S_ISVTX) != 0 ? " is writable by others (sticky)"
                                                   : " is writable by others");
  }
  if ((status.st_mode & S_IWGRP) != 0) {
    return path + " is writable by its group";
  }
  return {};
}

// "/a/b" -> "/a", "/a" -> "/"; "/" has no parent.
std::string ParentDirectory(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ErrnoText(int error) {
  return std::strerror(error);
}

}  // namespace

TTrustedOwners ProcessTrustedOwners() {
  const uid_t effective = geteuid();
  return TTrustedOwners{effective != getuid() ? effective : 0};
}

bool InSecureExecution() {
  return getauxval(AT_SECURE) != 0;
}

std::string UntrustedEntryReason(const std::string& path, const struct stat& status,
                                 TTrustedOwners owners) {
  if (std::string reason = KindReason(path, status); !reason.empty()) {
    return reason;
  }
  if (!owners.Trusts(status.st_uid)) {
    return path + " is owned by uid " + std::to_string(status.st_uid) + ", not " +
           OwnerText(owners);
  }
  return WriterReason(path, status);
}

std::string UntrustedDirectoryReason(const std::string& directory, TTrustedOwners owners) {
  if (!directory.starts_with('/')) {
    return directory + " is not an absolute path";
  }
  std::string path = directory;
  while (path.size() > 1 && path.ends_with('/')) {
    path.pop_back();
  }
  for (;;) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
      return path + ": " + ErrnoText(errno);
    }
    if (!S_ISLNK(status.st_mode) && !S_ISDIR(status.st_mode)) {
      return path + " is not a directory";
    }
    if (std::string reason = UntrustedEntryReason(path, status, owners); !reason.empty()) {
      return reason;
    }
    if (path == "/") {
      return {};
    }
    path = ParentDirectory(path);
  }
}

std::string TTrustedFile::ProcPath() const {
  return "/proc/self/fd/" + std::to_string(FFile.Get());
}

std::expected<TTrustedFile, TFileRefusal> OpenTrustedFile(const std::string& path,
                                                          TTrustedOwners owners) {
  if (!path.starts_with('/')) {
    return std::unexpected(TFileRefusal{false, path + " is not an absolute path"});
  }
  // O_NONBLOCK: a FIFO in the file's place must not hang the program.
  TTrustedFile file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.Fd() < 0) {
    const int error = errno;
    if (error == ENOENT) {
      return std::unexpected(TFileRefusal{true, path + ": " + ErrnoText(error), error});
    }
    return std::unexpected(TFileRefusal{
        false, error == ELOOP ? path + " is a symbolic link" : path + ": " + ErrnoText(error),
        error});
  }
  // What was opened is judged, not what the name points to by now.
  struct stat status {};
  if (fstat(file.Fd(), &status) != 0) {
    return std::unexpected(TFileRefusal{false, path + ": " + ErrnoText(errno)});
  }
  std::string reason = S_ISREG(status.st_mode) ? UntrustedEntryReason(path, status, owners)
                                               : path + " is not a regular file";
  if (reason.empty()) {
    reason = UntrustedDirectoryReason(ParentDirectory(path), owners);
  }
  if (!reason.empty()) {
    return std::unexpected(TFileRefusal{false, std::move(reason)});
  }
  return file;
}

std::expected<std::string, std::string> ExecutableDirectory() {
  std::string reason;
  std::string directory = ReadExecutableDirectory(reason);
  if (directory.empty()) {
    return std::unexpected(std::move(reason));
  }
  return directory;
}

}  // namespace gander
