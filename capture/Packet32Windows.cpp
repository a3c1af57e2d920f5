// Binding of the system's Packet.dll on Windows: the counterpart of
// capture/Packet32.cpp, which binds libPacket.so with dlopen.
#include <windows.h>

#include <cerrno>

#include <string>
#include <string_view>
#include <vector>

#include "capture/Packet32.h"
#include "capture/PacketStandIns.h"

namespace gander {

namespace {

// The system's text for a GetLastError() code, e.g. "error 126: The
// specified module could not be found."
std::string SystemErrorText(DWORD code) {
  char text[512] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return "error " + std::to_string(code) + (message.empty() ? "" : ": " + message);
}

// Npcap, today's driver, exports neither of these; nothing here calls them,
// so a driver without them is still whole (each then keeps its failing
// stand-in). Every other entry must be there.
bool MayBeMissing(const char* name) {
  return std::string_view(name) == "PacketWaitPacket" ||
         std::string_view(name) == "PacketResetAdapter";
}

template <typename TEntry>
bool Resolve(HMODULE library, const std::string& shownName, const char* name, TEntry& entry,
             std::string& error) {
  FARPROC symbol = GetProcAddress(library, name);
  if (symbol == nullptr) {
    if (MayBeMissing(name)) {
      entry = PacketStandIn(entry);
      return true;
    }
    const DWORD code = GetLastError();
    error = shownName + ": undefined symbol: " + name + " (" + SystemErrorText(code) + ")";
    return false;
  }
  // GetProcAddress hands every entry out as FARPROC; the declaration says
  // what it is.
  entry = reinterpret_cast<TEntry>(reinterpret_cast<void*>(symbol));
  return true;
}

// In table order; stops at the first entry missing.
bool ResolveAll(HMODULE library, const std::string& shownName, TPacketEntries& e,
                std::string& error) {
  return true
#define GANDER_PACKET_ENTRY(Name, Result, ...) &&Resolve(library, shownName, #Name, e.Name, error)
#include "capture/PacketEntriesWin32.def"
#undef GANDER_PACKET_ENTRY
      ;
}

}  // namespace

// Constant-initialised to the stand-ins, so a call made before the loader
// has run (from another unit's static initialiser) fails instead of crashing.
constinit TPacketEntries Packet32 = StandInEntries();

bool LoadPacketDriver(const char* libraryName) {
  return LoadPacketDriver(libraryName, TDriverSearch::Ordinary);
}

namespace {

// The directory of a path, without its last backslash; empty when it has
// none.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string ExecutableDirectory() {
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return length > 0 && length < MAX_PATH ? DirectoryOf(std::string(path, length)) : std::string();
}

std::string SystemDirectory() {
  char path[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryA(path, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::string(path, length) : std::string();
}

// Where a plain name is looked for, in order: beside the executable, then
// Npcap's own directory (where Npcap keeps Packet.dll unless installed in
// WinPcap-compatible mode, and which its guide has programs search before
// System32, so that beside an old WinPcap the newer driver is the one
// loaded), then System32. Never the current directory or PATH, where
// anyone who can write there would plant the library a capture loads.
std::vector<std::string> Candidates(const std::string& name) {
  if (name.find_first_of("\\/") != std::string::npos) {
    return {name};
  }
  std::vector<std::string> paths;
  for (const std::string& directory :
       {ExecutableDirectory(), SystemDirectory() + "\\Npcap", SystemDirectory()}) {
    if (!directory.empty() && directory != "\\Npcap") {
      paths.push_back(directory + "\\" + name);
    }
  }
  return paths;
}

// Loads one file by its path; what it needs in turn comes from its own
// directory and System32. Windows before 8 without update KB2533623 knows
// no LOAD_LIBRARY_SEARCH_* flag and refuses them as an invalid parameter:
// there the older flag that has the library's directory searched first.
HMODULE LoadFile(const std::string& path) {
  HMODULE library = LoadLibraryExA(path.c_str(), nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    library = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return library;
}

}  // namespace

// Windows has no secure-execution mode to honour: every search is the one
// above.
bool LoadPacketDriver(const char* libraryName, TDriverSearch) {
  const std::string name = libraryName;
  HMODULE library = nullptr;
  std::string reason = "not found";
  for (const std::string& path : Candidates(name)) {
    library = LoadFile(path);
    if (library != nullptr) {
      break;
    }
    reason = SystemErrorText(GetLastError());
  }
  if (library == nullptr) {
    return UseStandIns(name + ": cannot be loaded (" + reason + ")");
  }
  TPacketEntries entries = StandInEntries();
  std::string error;
  if (!ResolveAll(library, name, entries, error)) {
    // Never a table half of real entries and half of stand-ins.
    FreeLibrary(library);
    return UseStandIns(error);
  }
  // The table's entries point into the library from now on, possibly until
  // the program ends, so it stays loaded.
  UseDriverEntries(entries);
  return true;
}

// Npcap and WinPcap empty their buffer on every program and buffer size,
// open their loopback adapter too, and keep their reasons in
// GetLastError(). Without promiscuous mode, the frames the host itself
// receives, as libpcap asks for them.
TPacketDriverTraits PacketDriverTraits = {true, true,
                                          NDIS_PACKET_TYPE_ALL_LOCAL | NDIS_PACKET_TYPE_DIRECTED |
                                              NDIS_PACKET_TYPE_BROADCAST |
                                              NDIS_PACKET_TYPE_MULTICAST};

namespace {

// The POSIX number a caller tests for a driver's reason. libpcap takes a
// failed receive with ERROR_GEN_FAILURE or ERROR_DEVICE_REMOVED as the
// adapter gone; Npcap fails a read with STATUS_DEVICE_REMOVED once it has
// handed out what the detached adapter held.
int PosixNumberOf(DWORD code) {
  switch (code) {
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEV_NOT_EXIST:
      return ENODEV;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return 0;
  }
}

}  // namespace

std::string PacketFailureReason() {
  const DWORD code = GetLastError();
  errno = PosixNumberOf(code);
  return code == ERROR_SUCCESS ? std::string() : " (" + SystemErrorText(code) + ")";
}

// Asks the system's version record, its size field set first as the call
// requires (148 bytes: OSVERSIONINFOA); the 9x family reports platform 1.
bool GetWindowsFamily() {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  static_assert(sizeof(OSVERSIONINFOA) == 148);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Deprecated for its lie about versions after 8.1; the platform it reports
  // is still right, and the 9x family had nothing newer to ask.
  const BOOL asked = GetVersionExA(&version);
#pragma GCC diagnostic pop
  return asked != FALSE && version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
}

namespace {
// The driver is bound before main() runs, as every later call expects.
[[maybe_unused]] const bool DriverLoaded = LoadPacketDriver();
}  // namespace

}  // namespace gander
