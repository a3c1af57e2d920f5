// Binding of the system's Packet.dll on Windows: the counterpart of
// capture/Packet32.cpp, which binds libPacket.so with dlopen.
#include <windows.h>

#include <string>
#include <string_view>

#include "capture/Packet32.h"
#include "capture/PacketStandIns.h"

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

// Windows has no secure-execution mode to honour. A plain name is looked
// for in the executable's directory and in System32 only: the ordinary
// search goes on to the current directory and PATH, where anyone who can
// write there would plant the library a capture loads.
bool LoadPacketDriver(const char* libraryName, TDriverSearch) {
  const std::string name = libraryName;
  HMODULE library = LoadLibraryExA(
      name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) {
    const std::string reason = SystemErrorText(GetLastError());
    // Npcap installed without its WinPcap-compatible mode keeps Packet.dll
    // in System32\Npcap, off that search; its guide has programs look
    // there too.
    char system[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(system, MAX_PATH);
    if (name.find_first_of("\\/") == std::string::npos && length > 0 && length < MAX_PATH) {
      library = LoadLibraryExA((std::string(system, length) + "\\Npcap\\" + name).c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    if (library == nullptr) {
      return UseStandIns(name + ": cannot be loaded (" + reason + ")");
    }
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
