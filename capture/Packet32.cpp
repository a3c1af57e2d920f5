#include "capture/Packet32.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/TrustedPath.h"
#include "capture/DriverSearch.h"
#include "capture/PacketStandIns.h"

namespace gander {

namespace {

// A library handle that is closed unless it is kept.
class TLibrary {
 public:
  explicit TLibrary(const char* name) : FHandle(dlopen(name, RTLD_NOW)) {}
  TLibrary(const TLibrary&) = delete;
  TLibrary& operator=(const TLibrary&) = delete;
  ~TLibrary() {
    if (FHandle != nullptr) {
      dlclose(FHandle);
    }
  }

  void* Handle() const { return FHandle; }

  // The table's entries point into the library from now on, possibly until
  // the program ends (even in other static destructors), so it stays loaded.
  void Keep() { FHandle = nullptr; }

 private:
  void* FHandle;
};

// Why a library file was passed over, for the user who wonders why the one
// beside the program was not used.
std::string RefusalText(const std::string& path, const std::string& reason) {
  return path + " was not loaded into a program with raised privilege: " + reason +
         " (such a program loads the driver only from where no other user can change it, e.g. "
         "/usr/local/lib)";
}

// The loader's own text, or a plain one when it has none to give.
std::string LoaderError(const std::string& fallback) {
  const char* text = dlerror();
  return text != nullptr ? text : fallback;
}

template <typename TEntry>
bool Resolve(const TLibrary& library, const char* name, TEntry& entry, std::string& error) {
  dlerror();
  void* symbol = dlsym(library.Handle(), name);
  if (symbol == nullptr) {
    error = LoaderError(std::string("undefined symbol: ") + name);
    return false;
  }
  entry = reinterpret_cast<TEntry>(symbol);
  return true;
}

// In table order; stops at the first entry missing.
bool ResolveAll(const TLibrary& library, TPacketEntries& e, std::string& error) {
  return true
#define GANDER_PACKET_ENTRY(Name, Result, ...) &&Resolve(library, #Name, e.Name, error)
#include "driver/PacketEntries.def"
#undef GANDER_PACKET_ENTRY
      ;
}

// The optional entries the library has: both lending ones or neither, half
// a way to lend being none.
TPacketExtraEntries ResolveExtraEntries(const TLibrary& library) {
  static_assert(std::is_same_v<decltype(TPacketExtraEntries::PacketLendFrames),
                               decltype(&::PacketLendFrames)> &&
                std::is_same_v<decltype(TPacketExtraEntries::PacketReturnFrames),
                               decltype(&::PacketReturnFrames)> &&
                std::is_same_v<decltype(TPacketExtraEntries::PacketSetMinToCopy),
                               decltype(&::PacketSetMinToCopy)> &&
                std::is_same_v<decltype(TPacketExtraEntries::PacketOpenAdapterRings),
                               decltype(&::PacketOpenAdapterRings)>);
  TPacketExtraEntries extras;
  std::string missing;
  if (!Resolve(library, "PacketLendFrames", extras.PacketLendFrames, missing) ||
      !Resolve(library, "PacketReturnFrames", extras.PacketReturnFrames, missing)) {
    extras.PacketLendFrames = nullptr;
    extras.PacketReturnFrames = nullptr;
  }
  if (!Resolve(library, "PacketSetMinToCopy", extras.PacketSetMinToCopy, missing)) {
    extras.PacketSetMinToCopy = nullptr;
  }
  if (!Resolve(library, "PacketOpenAdapterRings", extras.PacketOpenAdapterRings, missing)) {
    extras.PacketOpenAdapterRings = nullptr;
  }
  return extras;
}

}  // namespace

// Constant-initialised to the stand-ins, so a call made before the loader
// has run (from another unit's static initialiser) fails instead of crashing.
constinit TPacketEntries Packet32 = StandInEntries();

namespace {

// Fills the table from the library dlopen() finds under dlopenName; on any
// failure fills it with the stand-ins and records why, after refusal when
// there is one. shownName is the name the error texts give.
bool Bind(const std::string& dlopenName, const std::string& shownName, const std::string& refusal) {
  const std::string prefix = refusal.empty() ? "" : refusal + "; ";
  dlerror();
  TLibrary library(dlopenName.c_str());
  if (library.Handle() == nullptr) {
    // The loader names what it was given, and "/proc/self/fd/5" tells the
    // user nothing.
    return UseStandIns(prefix + (dlopenName == shownName
                                     ? LoaderError(shownName + ": cannot be loaded")
                                     : shownName + ": " + LoaderError("cannot be loaded")));
  }
  TPacketEntries entries{};
  std::string error;
  if (!ResolveAll(library, entries, error)) {
    // Never a table half of real entries and half of stand-ins.
    return UseStandIns(prefix + error);
  }
  const TPacketExtraEntries extras = ResolveExtraEntries(library);
  library.Keep();
  UseDriverEntries(entries, extras);
  return true;
}

bool BindTrustedFile(const std::string& path) {
  auto file = OpenTrustedFile(path, ProcessTrustedOwners());
  if (!file) {
    return UseStandIns(RefusalText(path, file.error().Reason));
  }
  // The descriptor, not the name: the file judged is the file loaded.
  return Bind(file->ProcPath(), path, "");
}

// A plain name: the file of that name beside the executable when it passes
// the trust check, otherwise the loader's own search, which in
// secure-execution mode skips LD_LIBRARY_PATH and $ORIGIN run paths: the
// system's library directories and an absolute run path (an installed
// package's lib directory, which root alone may change).
bool BindBesideExecutableOrSystem(const std::string& name) {
  const auto directory = ExecutableDirectory();
  if (!directory) {
    return Bind(name, name, "the executable's directory is unknown (" + directory.error() + ")");
  }
  const std::string path = *directory + "/" + name;
  auto file = OpenTrustedFile(path, ProcessTrustedOwners());
  if (file) {
    return Bind(file->ProcPath(), path, "");
  }
  return Bind(name, name, file.error().Missing ? "" : RefusalText(path, file.error().Reason));
}

// A plain name, outside secure-execution mode: from the directories the
// program's user (LD_LIBRARY_PATH) or its builder (its run path, which the
// package it was built against gives it) named, by path. The loader's own
// search would go on to the system's directories, where another install's
// copy may lie; only a program without a run path is left to it.
bool BindFromNamedDirectories(const std::string& name) {
  std::vector<std::string> directories = SearchPathDirectories(std::getenv("LD_LIBRARY_PATH"));
  const std::vector<std::string> runPath = OwnRunPath();
  directories.insert(directories.end(), runPath.begin(), runPath.end());
  if (const std::string path = FirstHolding(directories, name); !path.empty()) {
    return Bind(path, path, "");
  }
  if (runPath.empty()) {
    return Bind(name, name, "");
  }
  std::string named;
  for (const std::string& directory : runPath) {
    named += (named.empty() ? "" : ", ") + directory;
  }
  return UseStandIns(name + " is in none of the directories the program's run path names (" +
                     named +
                     "), where the Gander it was built with keeps it; a copy elsewhere belongs to "
                     "another install and is not loaded");
}

}  // namespace

bool LoadPacketDriver(const char* libraryName) {
  return LoadPacketDriver(libraryName,
                          InSecureExecution() ? TDriverSearch::Trusted : TDriverSearch::Ordinary);
}

bool LoadPacketDriver(const char* libraryName, TDriverSearch search) {
  const std::string name = libraryName;
  if (search == TDriverSearch::Ordinary) {
    return name.find('/') != std::string::npos ? Bind(name, name, "")
                                               : BindFromNamedDirectories(name);
  }
  if (name.find('/') != std::string::npos) {
    return BindTrustedFile(name);
  }
  return BindBesideExecutableOrSystem(name);
}

namespace {
// The driver is bound before main() runs, as every later call expects.
[[maybe_unused]] const bool DriverLoaded = LoadPacketDriver();
}  // namespace

bool GetWindowsFamily() {
  return false;
}

}  // namespace gander
