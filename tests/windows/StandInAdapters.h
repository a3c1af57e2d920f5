// What both stand-in Packet.dlls list: two adapters, their names as today's
// driver lays them out (8-bit names, each ended by a NUL, one more NUL,
// then a description per adapter the same way) or, wide, as drivers before
// WinPcap 4 gave them (16-bit names, no descriptions).
#pragma once

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace gander {

namespace standin {

inline const char* const Names[] = {"\\Device\\NPF_{6A1F0C2E-0000-4000-8000-000000000001}",
                                    "\\Device\\NPF_Loopback"};
inline const char* const Descriptions[] = {"Gander stand-in Ethernet adapter",
                                           "Adapter for loopback"};
inline constexpr int AdapterCount = 2;

// The index of the adapter named name, -1 for none.
inline int AdapterIndex(const char* name) {
  for (int i = 0; i < AdapterCount; ++i) {
    if (name != nullptr && std::strcmp(name, Names[i]) == 0) {
      return i;
    }
  }
  return -1;
}

inline std::vector<char> NameList(bool wide) {
  std::vector<char> list;
  auto add = [&list, wide](const std::string& text) {
    for (char c : text) {
      list.push_back(c);
      if (wide) {
        list.push_back('\0');
      }
    }
  };
  const std::string unit(1, '\0');  // one NUL character, widened by add
  for (const char* name : Names) {
    add(name);
    add(unit);
  }
  add(unit);
  if (!wide) {
    for (const char* description : Descriptions) {
      add(description);
      add(unit);
    }
    add(unit);
  }
  return list;
}

// PacketGetAdapterNames as the driver answers it: sizes in bytes; a buffer
// too small gets FALSE and the bytes needed.
inline BOOLEAN CopyNames(const std::vector<char>& list, PCHAR pStr, PULONG BufferSize) {
  if (BufferSize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (pStr == nullptr || *BufferSize < list.size()) {
    *BufferSize = static_cast<ULONG>(list.size());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(pStr, list.data(), list.size());
  *BufferSize = static_cast<ULONG>(list.size());
  return TRUE;
}

// Keeps the bits PacketSetHwFilter set for StandInHwFilter
// (StandInSharedEntries.cpp).
void NoteHwFilter(ULONG bits);

}  // namespace standin

}  // namespace gander
