// Drives the Win32 GanderTest window under Wine the way a user does, with
// real window messages to its controls from another process, and prints
// what the window shows, read back with window messages too: the status
// line, the buttons, the adapter box, the reason line and the list's rows
// (LVM_GETITEMTEXT into memory of the window's process, as any outside
// tool reads a list view).
//
//   DriveWindow.exe SCENARIO
//
// SCENARIO: "controls" (open, rows, clear while capturing, close, the
// other adapter, close, the settings saved), "settings" (starts over a
// GanderTest.ini written beforehand), "rate" (frames as fast as the
// stand-in gives them; the window's answer time is measured) or "refused"
// (the window cannot be made: the message box's text, then its OK).
//
// At each screenshot point it writes "NAME X Y WIDTH HEIGHT" (the list's
// place on the screen) to the file "checkpoint" and waits for
// "checkpoint.done", which RunUnderWine.sh makes once it took the shot.
// Measurements go to "measurements.txt", so that the printed output stays
// exact.
#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Win32MainForm.h"

using namespace gander;

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::printf("FAILED: %s (error %lu)\n", what.c_str(), GetLastError());
  std::fflush(stdout);
  std::exit(1);
}

// Memory in the window's process that its controls write their answers to.
class TRemoteBuffer {
 public:
  explicit TRemoteBuffer(DWORD processId)
      : FProcess(OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE,
                             processId)) {
    if (FProcess == nullptr) {
      Fail("OpenProcess");
    }
    FAddress = static_cast<char*>(
        VirtualAllocEx(FProcess, nullptr, Size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (FAddress == nullptr) {
      Fail("VirtualAllocEx");
    }
  }
  ~TRemoteBuffer() {
    VirtualFreeEx(FProcess, FAddress, 0, MEM_RELEASE);
    CloseHandle(FProcess);
  }
  TRemoteBuffer(const TRemoteBuffer&) = delete;
  TRemoteBuffer& operator=(const TRemoteBuffer&) = delete;

  static constexpr size_t Size = 4096;
  char* Address() const { return FAddress; }
  void Write(size_t offset, const void* data, size_t size) const {
    if (!WriteProcessMemory(FProcess, FAddress + offset, data, size, nullptr)) {
      Fail("WriteProcessMemory");
    }
  }
  void Read(size_t offset, void* data, size_t size) const {
    if (!ReadProcessMemory(FProcess, FAddress + offset, data, size, nullptr)) {
      Fail("ReadProcessMemory");
    }
  }
  std::string ReadWide(size_t offset, size_t characters) const {
    std::vector<wchar_t> text(characters + 1, L'\0');
    Read(offset, text.data(), characters * sizeof(wchar_t));
    std::string narrow;
    for (size_t i = 0; i < characters && text[i] != L'\0'; ++i) {
      narrow += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    }
    return narrow;
  }

 private:
  HANDLE FProcess;
  char* FAddress = nullptr;
};

constexpr size_t TextOffset = 1024;
constexpr size_t TextCharacters = 1024;

class TWindow {
 public:
  TWindow(HWND form, DWORD processId) : FForm(form), FRemote(processId) {}

  HWND Form() const { return FForm; }
  HWND Control(int id) const {
    HWND direct = GetDlgItem(FForm, id);
    return direct != nullptr ? direct : GetDlgItem(GetDlgItem(FForm, TMainForm::IdPanel1), id);
  }

  void Click(int id) const { SendMessageW(Control(id), BM_CLICK, 0, 0); }
  void ChooseAdapter(int index) const {
    HWND box = Control(TMainForm::IdAdapter);
    SendMessageW(box, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    // What the box tells its owner when the user picks an entry.
    SendMessageW(GetParent(box), WM_COMMAND, MAKEWPARAM(TMainForm::IdAdapter, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(box));
  }
  int RowCount() const {
    return static_cast<int>(SendMessageW(Control(TMainForm::IdListView1), LVM_GETITEMCOUNT, 0, 0));
  }
  std::string Cell(int row, int column) const {
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = reinterpret_cast<LPWSTR>(FRemote.Address() + TextOffset);
    item.cchTextMax = TextCharacters;
    FRemote.Write(0, &item, sizeof item);
    const LRESULT length =
        SendMessageW(Control(TMainForm::IdListView1), LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                     reinterpret_cast<LPARAM>(FRemote.Address()));
    return FRemote.ReadWide(TextOffset, static_cast<size_t>(std::max<LRESULT>(length, 0)));
  }
  std::string Status(int part) const {
    const LRESULT answer =
        SendMessageW(Control(TMainForm::IdStatusBar), SB_GETTEXTW, static_cast<WPARAM>(part),
                     reinterpret_cast<LPARAM>(FRemote.Address() + TextOffset));
    return FRemote.ReadWide(TextOffset, LOWORD(answer));
  }
  std::string Text(int id) const {
    char text[1024] = "";
    GetWindowTextA(Control(id), text, sizeof text);
    return text;
  }
  bool Enabled(int id) const { return IsWindowEnabled(Control(id)) != FALSE; }
  bool Visible(int id) const { return IsWindowVisible(Control(id)) != FALSE; }
  int SelectedAdapter() const {
    return static_cast<int>(SendMessageW(Control(TMainForm::IdAdapter), CB_GETCURSEL, 0, 0));
  }
  int AdapterCount() const {
    return static_cast<int>(SendMessageW(Control(TMainForm::IdAdapter), CB_GETCOUNT, 0, 0));
  }

 private:
  HWND FForm;
  TRemoteBuffer FRemote;
};

struct TFound {
  DWORD ProcessId;
  HWND Form;
};

BOOL CALLBACK FindForm(HWND window, LPARAM l) {
  auto* found = reinterpret_cast<TFound*>(l);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t name[64] = L"";
  GetClassNameW(window, name, 64);
  if (owner == found->ProcessId && std::wcscmp(name, TMainForm::ClassName) == 0 &&
      IsWindowVisible(window)) {
    found->Form = window;
    return FALSE;
  }
  return TRUE;
}

template <class F>
bool WaitFor(F&& done, std::chrono::milliseconds limit) {
  const auto end = TClock::now() + limit;
  while (!done()) {
    if (TClock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

PROCESS_INFORMATION StartWindow() {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  wchar_t command[] = L"GanderTest.exe";
  if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    Fail("CreateProcess GanderTest.exe");
  }
  return process;
}

HWND FindWindowOf(const PROCESS_INFORMATION& process) {
  TFound found{process.dwProcessId, nullptr};
  if (!WaitFor(
          [&] {
            EnumWindows(FindForm, reinterpret_cast<LPARAM>(&found));
            return found.Form != nullptr;
          },
          60s)) {
    Fail("no GanderTest window");
  }
  return found.Form;
}

void Print(const TWindow& window, const char* when) {
  std::printf("%s: state \"%s\", %s, Open %s, Close %s, adapter %d of %d, list %d rows\n", when,
              window.Status(TMainForm::PartState).c_str(),
              window.Status(TMainForm::PartRows).c_str(),
              window.Enabled(TMainForm::IdOpen) ? "enabled" : "disabled",
              window.Enabled(TMainForm::IdClose) ? "enabled" : "disabled", window.SelectedAdapter(),
              window.AdapterCount(), window.RowCount());
  if (window.Visible(TMainForm::IdReason)) {
    std::printf("%s: reason \"%s\"\n", when, window.Text(TMainForm::IdReason).c_str());
  }
  std::fflush(stdout);
}

void PrintRows(const TWindow& window) {
  for (int row = 0; row < window.RowCount(); ++row) {
    std::printf("row %d: %s %s %s\n", row, window.Cell(row, 0).c_str(), window.Cell(row, 1).c_str(),
                window.Cell(row, 2).c_str());
  }
  std::fflush(stdout);
}

// Asks RunUnderWine.sh for a screenshot and waits until it is taken.
void Screenshot(const TWindow& window, const char* name) {
  // Painted before the shot.
  RedrawWindow(window.Form(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  SendMessageW(window.Form(), WM_NULL, 0, 0);
  std::this_thread::sleep_for(300ms);
  RECT list;
  GetWindowRect(window.Control(TMainForm::IdListView1), &list);
  DeleteFileA("checkpoint.done");
  {
    std::ofstream file("checkpoint.new");
    file << name << ' ' << list.left << ' ' << list.top << ' ' << list.right - list.left << ' '
         << list.bottom - list.top << '\n';
  }
  MoveFileExA("checkpoint.new", "checkpoint", MOVEFILE_REPLACE_EXISTING);
  if (!WaitFor([] { return GetFileAttributesA("checkpoint.done") != INVALID_FILE_ATTRIBUTES; },
               60s)) {
    Fail(std::string("no screenshot ") + name);
  }
  DeleteFileA("checkpoint.done");
}

// Waits for GanderTest to end and prints its exit code.
void WaitForExit(const PROCESS_INFORMATION& process) {
  if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
    Fail("GanderTest did not end");
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  std::printf("GanderTest exit %lu\n", code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

void CloseWindowAndWait(const TWindow& window, const PROCESS_INFORMATION& process) {
  PostMessageW(window.Form(), WM_CLOSE, 0, 0);
  WaitForExit(process);
}

void PrintSettingsFile() {
  std::ifstream file("GanderTest.ini");
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::printf("ini: %s\n", line.c_str());
  }
}

void PrintPlace(const TWindow& window) {
  RECT place;
  GetWindowRect(window.Form(), &place);
  std::printf("window at %ld,%ld, %ld by %ld\n", place.left, place.top, place.right - place.left,
              place.bottom - place.top);
}

bool RowsReach(const TWindow& window, int rows) {
  return WaitFor([&] { return window.RowCount() >= rows; }, 30s);
}

int Controls() {
  const PROCESS_INFORMATION process = StartWindow();
  TWindow window(FindWindowOf(process), process.dwProcessId);
  Print(window, "started");
  PrintPlace(window);
  Screenshot(window, "idle");

  window.Click(TMainForm::IdOpen);
  if (!RowsReach(window, 3)) {
    Print(window, "timed out");
    Fail("no rows");
  }
  Print(window, "opened");
  PrintRows(window);
  Screenshot(window, "rows");

  window.Click(TMainForm::IdButton1);
  Print(window, "cleared while capturing");
  Screenshot(window, "cleared");

  window.Click(TMainForm::IdClose);
  Print(window, "closed");
  window.Click(TMainForm::IdClose);
  Print(window, "closed again");

  // The loopback adapter delivers no Ethernet frames: refused on open.
  window.ChooseAdapter(1);
  window.Click(TMainForm::IdOpen);
  Print(window, "opened adapter 1");
  window.Click(TMainForm::IdClose);
  Print(window, "closed adapter 1");

  CloseWindowAndWait(window, process);
  PrintSettingsFile();
  return 0;
}

BOOL CALLBACK FindMessageBox(HWND window, LPARAM l) {
  auto* found = reinterpret_cast<TFound*>(l);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t name[16] = L"";
  GetClassNameW(window, name, 16);
  // Only once it shows, with its text in place.
  if (owner == found->ProcessId && std::wcscmp(name, L"#32770") == 0 && IsWindowVisible(window) &&
      GetWindowTextLengthW(GetDlgItem(window, 0xFFFF)) > 0) {
    found->Form = window;
    return FALSE;
  }
  return TRUE;
}

// The message box GanderTest shows when it cannot start: its title and text
// (the static of id 0xFFFF, as the system lays the box out), then its OK.
int Refused() {
  const PROCESS_INFORMATION process = StartWindow();
  TFound found{process.dwProcessId, nullptr};
  if (!WaitFor(
          [&] {
            EnumWindows(FindMessageBox, reinterpret_cast<LPARAM>(&found));
            return found.Form != nullptr;
          },
          60s)) {
    Fail("no message box");
  }
  char title[256] = "";
  char text[1024] = "";
  GetWindowTextA(found.Form, title, sizeof title);
  GetDlgItemTextA(found.Form, 0xFFFF, text, sizeof text);
  std::printf("message box \"%s\": %s\n", title, text);
  PostMessageW(found.Form, WM_COMMAND, IDOK, 0);
  WaitForExit(process);
  return 0;
}

int Settings() {
  {
    std::ofstream file("GanderTest.ini", std::ios::binary);
    file << "[Coord]\r\nLeft=abc\r\nTop=16\r\nWidth=0x300\r\nHeight=400\r\n"
            "; kept as it is\r\n[Option]\r\nAdapterIndex=-1\r\n";
  }
  const PROCESS_INFORMATION process = StartWindow();
  TWindow window(FindWindowOf(process), process.dwProcessId);
  Print(window, "started");
  PrintPlace(window);
  window.Click(TMainForm::IdOpen);
  Print(window, "opened with none chosen");
  window.ChooseAdapter(0);
  CloseWindowAndWait(window, process);
  PrintSettingsFile();
  // A read-only file keeps what it had; the window still closes.
  SetFileAttributesA("GanderTest.ini", FILE_ATTRIBUTE_READONLY);
  const PROCESS_INFORMATION again = StartWindow();
  TWindow second(FindWindowOf(again), again.dwProcessId);
  second.ChooseAdapter(1);
  CloseWindowAndWait(second, again);
  PrintSettingsFile();
  SetFileAttributesA("GanderTest.ini", FILE_ATTRIBUTE_NORMAL);
  return 0;
}

// The digits of a count as the status line shows it, separators left out.
std::string DigitsOf(const std::string& text) {
  std::string digits;
  std::copy_if(text.begin(), text.end(), std::back_inserter(digits),
               [](char c) { return c >= '0' && c <= '9'; });
  return digits;
}

// Round trip of a message through the window's queue, in milliseconds.
double RoundTripMs(HWND form) {
  const auto start = TClock::now();
  DWORD_PTR result = 0;
  if (SendMessageTimeoutW(form, WM_NULL, 0, 0, SMTO_NORMAL, 30000, &result) == 0) {
    Fail("the window did not answer within 30 s");
  }
  return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

int Rate() {
  const PROCESS_INFORMATION process = StartWindow();
  TWindow window(FindWindowOf(process), process.dwProcessId);
  window.Click(TMainForm::IdOpen);
  const auto start = TClock::now();
  std::vector<double> roundTrips;
  int rows = 0;
  auto lastChange = TClock::now();
  // Until the stand-in has given every frame: no new row for a second.
  while (TClock::now() - lastChange < 1s && TClock::now() - start < 120s) {
    roundTrips.push_back(RoundTripMs(window.Form()));
    const int now = window.RowCount();
    if (now != rows) {
      rows = now;
      lastChange = TClock::now();
    }
    std::this_thread::sleep_for(20ms);
  }
  const double seconds = std::chrono::duration<double>(lastChange - start).count();
  const std::string shownRows = window.Status(TMainForm::PartRows);
  const std::string received = window.Status(TMainForm::PartReceived);
  const std::string dropped = window.Status(TMainForm::PartDropped);
  window.Click(TMainForm::IdClose);
  const int finalRows = window.RowCount();
  Screenshot(window, "after-rate");
  std::sort(roundTrips.begin(), roundTrips.end());
  std::ofstream measurements("measurements.txt");
  measurements << "rows " << finalRows << " in " << seconds << " s ("
               << static_cast<long long>(seconds > 0 ? finalRows / seconds : 0)
               << " rows/s); status: " << shownRows << ", " << received << ", " << dropped
               << "\nround trip of a message while capturing, " << roundTrips.size()
               << " samples: median " << roundTrips[roundTrips.size() / 2] << " ms, worst "
               << roundTrips.back() << " ms\n";
  // Exact whatever the speed: the list shows every row the window counted,
  // and the window answered throughout (within the 30 s limit above).
  std::printf(
      "rows shown match the count: %s\n",
      DigitsOf(window.Status(TMainForm::PartRows)) == std::to_string(finalRows) ? "yes" : "no");
  // Every frame the driver kept reached the list: the run waited until
  // none came any more.
  const long long kept = std::stoll("0" + DigitsOf(received)) - std::stoll("0" + DigitsOf(dropped));
  std::printf("rows equal the frames received less those dropped: %s\n",
              kept == finalRows ? "yes" : "no");
  std::printf("more than a hundred thousand rows: %s\n", finalRows > 100000 ? "yes" : "no");
  CloseWindowAndWait(window, process);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "controls") {
    return Controls();
  }
  if (scenario == "settings") {
    return Settings();
  }
  if (scenario == "rate") {
    return Rate();
  }
  if (scenario == "refused") {
    return Refused();
  }
  std::printf("usage: DriveWindow.exe controls|settings|rate\n");
  return 2;
}
