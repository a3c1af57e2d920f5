#include "app/Win32SettingsFile.h"

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace gander {

namespace {

// Closes a file handle once, on every path out.
class TFileHandle {
 public:
  explicit TFileHandle(HANDLE handle) : FHandle(handle) {}
  ~TFileHandle() {
    if (FHandle != INVALID_HANDLE_VALUE) {
      CloseHandle(FHandle);
    }
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  HANDLE Get() const { return FHandle; }

 private:
  HANDLE FHandle;
};

// The whole text of a plain file, or nothing when it is missing, unreadable,
// not a disk file or larger than a settings file ever is.
std::optional<std::string> ReadFileText(const std::wstring& path) {
  const TFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (file.Get() == INVALID_HANDLE_VALUE || GetFileType(file.Get()) != FILE_TYPE_DISK ||
      !GetFileSizeEx(file.Get(), &size) || size.QuadPart < 0 ||
      static_cast<unsigned long long>(size.QuadPart) > MaxSettingsFileSize) {
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!text.empty() &&
      (!ReadFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr) ||
       got != text.size())) {
    return std::nullopt;
  }
  return text;
}

bool WriteAll(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
}

// Writes text into a new file beside path and moves it over path.
bool ReplaceFile(const std::wstring& path, const std::string& text) {
  const std::wstring copy = path + L".new" + std::to_wstring(GetCurrentProcessId());
  {
    const TFileHandle file(CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.Get() == INVALID_HANDLE_VALUE) {
      return false;
    }
    if (!WriteAll(file.Get(), text) || !FlushFileBuffers(file.Get())) {
      DeleteFileW(copy.c_str());
      return false;
    }
  }
  if (!MoveFileExW(copy.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(copy.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::wstring SettingsFilePath() {
  const std::wstring name = L"GanderTest.ini";
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return name;
    }
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? name : path.substr(0, slash + 1) + name;
}

TWindowSettings ReadWindowSettings(const std::wstring& path) {
  const auto text = ReadFileText(path);
  return text ? ReadSettingsText(*text) : TWindowSettings{};
}

bool WriteWindowSettings(const std::wstring& path, const TWindowSettings& s) {
  std::string oldText;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // Read-only means read-only: the save is lost, as the user asked.
    if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY |
                       FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      return false;
    }
    auto old = ReadFileText(path);
    if (!old) {
      return false;
    }
    oldText = std::move(*old);
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    return false;
  }
  return ReplaceFile(path, UpdateSettingsText(oldText, s));
}

}  // namespace gander
