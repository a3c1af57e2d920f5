// Whether a file may be loaded into a program that runs with more privilege
// than the user who started it.
//
// Such a program (set-user-ID, or given a capability with setcap) runs in
// secure-execution mode: the dynamic loader then ignores LD_LIBRARY_PATH and
// a $ORIGIN RUNPATH, because whoever can write the directories they name
// could run code with the privilege. A file loaded by path must pass the same
// test: the file and every directory from it up to "/" belong to a trusted
// owner and are writable by no one else. Any group or other write bit fails,
// so a sticky directory such as /tmp fails too.
//
// Thread rules: none of these keep state; call them from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>

#include "base/FileDescriptor.h"

namespace gander {

// Root and, for a set-user-ID program, the user it runs as: the one the
// privilege comes from. Never the user who started a setcap program, who
// runs it as themselves and could otherwise plant code that runs with the
// capability.
struct TTrustedOwners {
  uid_t Privileged = 0;

  bool Trusts(uid_t owner) const { return owner == 0 || owner == Privileged; }
};

// The trusted owners of the running process.
TTrustedOwners ProcessTrustedOwners();

// Whether the running process is in secure-execution mode (AT_SECURE).
bool InSecureExecution();

// Why an entry with this lstat() or fstat() status cannot be trusted, e.g.
// "/tmp is writable by others"; empty when it can. path only names it in the
// text. Only directories and regular files can be trusted.
std::string UntrustedEntryReason(const std::string& path, const struct stat& status,
                                 TTrustedOwners owners);

// Why the absolute directory, or one above it, cannot be trusted; empty when
// none of them fails. A symbolic link on the way fails.
std::string UntrustedDirectoryReason(const std::string& directory, TTrustedOwners owners);

// A file opened for reading after it passed the trust check. Move-only; the
// descriptor closes with the object.
class TTrustedFile {
 public:
  explicit TTrustedFile(int fd) noexcept : FFile(fd) {}

  int Fd() const noexcept { return FFile.Get(); }
  // "/proc/self/fd/N": the opened file itself for dlopen(), whatever
  // happens to its name from now on.
  std::string ProcPath() const;

 private:
  TFileDescriptor FFile;
};

struct TFileRefusal {
  bool Missing = false;  // no file of that name at all
  std::string Reason;    // why it was not opened, naming the file
  int OpenError = 0;     // the errno when it could not be opened, else 0
};

// Opens the absolute path without following a symbolic link in its last
// part, then checks what it opened and the directories above it.
std::expected<TTrustedFile, TFileRefusal> OpenTrustedFile(const std::string& path,
                                                          TTrustedOwners owners);

// The absolute directory of the running executable (base/ExecutableDirectory.h),
// or why it is unknown.
std::expected<std::string, std::string> ExecutableDirectory();

}  // namespace gander
