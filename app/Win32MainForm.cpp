/*
 * Runs the Win32 capture window: it builds the controls, drives one TGander and lists a row for
 * each captured frame. Messages enter through WindowProc and Handle, which pass them to the
 * handlers. Frames handed over to the window's thread are stored in FRows; the list learns of them
 * when FlushRows raises its row count, and then asks OnNotify for the text of the cells it draws.
 * Creating the window also creates the controls, FGander1 and the restored settings, so the other
 * methods count on a WM_CREATE that succeeded. On the way out, FGander1 goes before the window.
 */
#include "app/Win32MainForm.h"

#include <commctrl.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "app/FrameColumns.h"
#include "app/Win32SettingsFile.h"
#include "platform/MainThread.h"

namespace gander {

namespace {

// The panel's class: a plain child that passes its controls' notifications
// on to the form, which handles them, as the class library's form did.
constexpr const wchar_t* PanelClassName = L"TPanel";

// WM_TIMER brings one of these ids: the first timer moves stored rows into the list, the second
// renews the counts and the rate.
constexpr UINT_PTR BatchTimer = 1;
constexpr UINT_PTR RefreshTimer = 2;

// Heights in pixels, from which LayOut stacks the panel, the reason line and the list.
constexpr int PanelHeight = 41;
constexpr int ReasonHeight = 18;
// The status bar's fields' right edges; the last one takes the rest.
constexpr int StatusPartEdges[TMainForm::PartCount] = {170, 290, 420, 540, -1};

LPCWSTR ArrowCursor() {
  return MAKEINTRESOURCEW(32512);  // IDC_ARROW, whose macro is the 8-bit one here
}

LRESULT CALLBACK PanelProc(HWND panel, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_COMMAND:
    case WM_NOTIFY:
      // Controls notify their direct parent, which is this panel; without the forwarding the form
      // would not hear of its buttons or the adapter box.
      return SendMessageW(GetParent(panel), message, w, l);
    default:
      return DefWindowProcW(panel, message, w, l);
  }
}

void RegisterClasses(HINSTANCE instance) {
  WNDCLASSEXW panel{};
  panel.cbSize = sizeof panel;
  panel.hInstance = instance;
  panel.hCursor = LoadCursorW(nullptr, ArrowCursor());
  // A class may name a system colour in place of a brush, as the colour's index plus one, so that
  // index 0 is not taken for no brush.
  panel.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  panel.lpfnWndProc = PanelProc;
  panel.lpszClassName = PanelClassName;
  RegisterClassExW(&panel);
}

// Reads the text in the system's ANSI code page. The first conversion, given no buffer, returns
// the length needed, and the second fills the string. Empty text returns early because the
// conversion treats a length of 0 as an error; a failed first call gives an empty string.
std::wstring Widen(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  const int length =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(std::max(length, 0)), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string WindowTextOf(HWND window) {
  const int length = GetWindowTextLengthA(window);
  // One more byte for the terminating null, which GetWindowTextA counts in the buffer's size but
  // not in its result. The reported length can be larger than the text, so the string is then cut
  // to what was copied.
  std::string text(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
  const int got = GetWindowTextA(window, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<size_t>(std::max(got, 0)));
  return text;
}

// count with the user's thousands separator, as the Qt window shows it.
std::string FormatCount(uint64_t count) {
  // The comma stays when the locale's separator cannot be read.
  char separator[8] = ",";
  GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STHOUSAND, separator, sizeof separator);
  const std::string digits = std::to_string(count);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes before a digit when the digits from it to the end are a multiple of three:
    // in 1234567 before the 2 (six left) and the 5 (three left), which gives 1,234,567. The test
    // on i keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      text += separator;
    }
    text += digits[i];
  }
  return text;
}

HWND CreateChild(HWND parent, const wchar_t* className, const wchar_t* text, DWORD style, int x,
                 int y, int width, int height, int id, HFONT font) {
  // For a child window the menu argument carries the control's id, by which GetDlgItem finds it
  // and WM_COMMAND names it.
  HWND child = CreateWindowExW(
      0, className, text, WS_CHILD | WS_VISIBLE | style, x, y, width, height, parent,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
      reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(parent, GWLP_HINSTANCE)), nullptr);
  SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return child;
}

}  // namespace

TMainForm::TMainForm(HINSTANCE instance, std::wstring settingsPath)
    : FInstance(instance), FSettingsPath(std::move(settingsPath)) {
  RegisterClasses(instance);
  WNDCLASSEXW form{};
  form.cbSize = sizeof form;
  form.lpfnWndProc = WindowProc;
  form.hInstance = instance;
  form.hCursor = LoadCursorW(nullptr, ArrowCursor());
  form.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  form.lpszClassName = ClassName;
  RegisterClassExW(&form);
  // The designed place; LoadSettings puts it where it was left.
  CreateWindowExW(0, ClassName, L"GanderTest", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 193, 109, 500,
                  347, nullptr, nullptr, instance, this);
  // WM_CREATE ran inside CreateWindowExW, so by now the form is complete or the exception is here.
  // It is tested before the handle because it tells the real cause, where the null handle only
  // says that creation failed.
  if (FCreateError) {
    std::rethrow_exception(FCreateError);
  }
  if (FHandle == nullptr) {
    throw std::runtime_error("The window could not be made (error " +
                             std::to_string(GetLastError()) + ")");
  }
  HWND handle = FHandle;
  // The hook posts instead of sending, so the thread that calls it does not wait for the window.
  // It holds a copy of the handle and does not touch the form.
  SetWakeMainThread([handle] { PostMessageW(handle, WM_SYNCHRONIZE, 0, 0); });
  // Hand-offs queued before the hook was in place.
  PostMessageW(handle, WM_SYNCHRONIZE, 0, 0);
}

TMainForm::~TMainForm() {
  // Frames handed off while capture stops still land in FRows; after this
  // no frame comes any more.
  FGander1.reset();
  SetWakeMainThread(nullptr);
  // WM_DESTROY sets FHandle to null, so this destroys the window only when the form goes without
  // having been closed.
  if (FHandle != nullptr) {
    DestroyWindow(FHandle);
  }
  // Deleted after the window, whose controls draw with this font until they are gone.
  if (FFont != nullptr) {
    DeleteObject(FFont);
  }
}

void TMainForm::Show(int showCommand) {
  ShowWindow(FHandle, showCommand);
  // Paints now; otherwise painting waits until the queue holds nothing more urgent.
  UpdateWindow(FHandle);
}

int TMainForm::Run() {
  MSG message;
  BOOL got;
  // GetMessageW answers 0 for WM_QUIT, -1 for a failure and another value for a message. A plain
  // truth test would take the -1 for a message and dispatch what was never filled in.
  while ((got = GetMessageW(&message, nullptr, 0, 0)) != 0) {
    if (got == -1) {
      return 1;
    }
    // Tab between the controls and the buttons' Alt+letter, as on a form.
    if (FHandle != nullptr && IsDialogMessageW(FHandle, &message)) {
      // IsDialogMessageW has already dispatched this message; going on would deliver it twice.
      continue;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

// Keeps a handler's exception from passing into the system code that called the window procedure.
// The handler's remaining steps are skipped, the error is shown and the window goes on. The
// message box runs a message loop of its own, so timers and hand-offs can still reach the form
// while it is open.
template <class F>
void TMainForm::RunHandler(F&& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    MessageBoxA(FHandle, error.what(), "GanderTest", MB_OK | MB_ICONERROR);
  }
}

// WM_NCCREATE brings the form's address as the creation parameter, and the window's user data
// keeps it for the messages that follow. FHandle is set here because Handle needs it before
// CreateWindowExW returns. Messages that come before WM_NCCREATE, or after WM_DESTROY has cleared
// the user data, find no form and get the default handling.
LRESULT CALLBACK TMainForm::WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    auto* form = static_cast<TMainForm*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
    form->FHandle = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<TMainForm*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (form == nullptr) {
    return DefWindowProcW(window, message, w, l);
  }
  return form->Handle(message, w, l);
}

LRESULT TMainForm::Handle(UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_CREATE:
      try {
        // The controls come first: FormCreate fills the adapter box and moves the window, and the
        // WM_SIZE of that move already lays the controls out.
        CreateControls();
        FormCreate();
      } catch (...) {
        // Raised out of CreateWindowEx by the constructor.
        FCreateError = std::current_exception();
        // Makes CreateWindowExW destroy the window and return null.
        return -1;
      }
      return 0;
    case WM_SYNCHRONIZE:
      RunHandler([] { CheckSynchronize(); });
      return 0;
    case WM_SIZE:
      LayOut();
      return 0;
    case WM_COMMAND:
      OnCommand(LOWORD(w), HIWORD(w));
      return 0;
    case WM_NOTIFY:
      return OnNotify(*reinterpret_cast<const NMHDR*>(l));
    case WM_TIMER:
      if (w == BatchTimer) {
        FlushRows();
      } else if (w == RefreshTimer) {
        RefreshCounters();
      }
      return 0;
    case WM_CLOSE:
      // Saving comes before anything is taken down, as it reads the window's place, the list's
      // height and FGander1's adapter index. An error in it is shown and the window still closes.
      RunHandler([this] { FormClose(); });
      // Capture stops before any control goes, so a frame handed off
      // during the stop still finds the row store; no timer asks the
      // component for its counts after that.
      KillTimer(FHandle, BatchTimer);
      KillTimer(FHandle, RefreshTimer);
      FGander1.reset();
      DestroyWindow(FHandle);
      return 0;
    case WM_DESTROY:
      // Messages that follow, such as WM_NCDESTROY, no longer reach the form.
      SetWindowLongPtrW(FHandle, GWLP_USERDATA, 0);
      FHandle = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(FHandle, message, w, l);
  }
}

void TMainForm::CreateControls() {
  // "MS Sans Serif", 11 pixels high, as the form was designed.
  FFont =
      CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                  CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"MS Sans Serif");
  HWND panel = CreateChild(FHandle, PanelClassName, L"", WS_CLIPCHILDREN, 0, 0, 500, PanelHeight,
                           IdPanel1, FFont);
  // Tab and Alt+letter reach the controls on it.
  SetWindowLongPtrW(panel, GWL_EXSTYLE,
                    GetWindowLongPtrW(panel, GWL_EXSTYLE) | WS_EX_CONTROLPARENT);
  // The drop-down part's height is the list it opens.
  CreateChild(panel, WC_COMBOBOXW, L"", CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP, 8,
              8, 234, 200, IdAdapter, FFont);
  CreateChild(panel, WC_BUTTONW, L"&Open", BS_PUSHBUTTON | WS_TABSTOP, 248, 8, 75, 25, IdOpen,
              FFont);
  CreateChild(panel, WC_BUTTONW, L"&Close", BS_PUSHBUTTON | WS_TABSTOP, 328, 8, 75, 25, IdClose,
              FFont);
  CreateChild(panel, WC_BUTTONW, L"C&lear", BS_PUSHBUTTON | WS_TABSTOP, 408, 8, 75, 25, IdButton1,
              FFont);
  HWND reason = CreateChild(FHandle, WC_STATICW, L"", SS_LEFTNOWORDWRAP | SS_NOPREFIX, 8,
                            PanelHeight, 480, ReasonHeight, IdReason, FFont);
  // CreateChild makes its windows visible, but this line has nothing to say until ShowReason gives
  // it a text.
  ShowWindow(reason, SW_HIDE);
  // With LVS_OWNERDATA the list holds only a row count and asks for each cell's text through
  // LVN_GETDISPINFOW, so captured rows are not copied into the control.
  HWND list = CreateChild(FHandle, WC_LISTVIEWW, L"",
                          WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA | LVS_SHOWSELALWAYS,
                          0, PanelHeight, 500, 220, IdListView1, FFont);
  ListView_SetExtendedListViewStyle(list, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
  for (int column = 0; column < ColumnCount; ++column) {
    std::wstring title(FrameColumnTitles[column].begin(), FrameColumnTitles[column].end());
    LVCOLUMNW entry{};
    entry.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    entry.cx = FrameColumnWidths[column];
    entry.pszText = title.data();
    entry.iSubItem = column;
    SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column),
                 reinterpret_cast<LPARAM>(&entry));
  }
  // Place and size stay 0 because a status bar sets itself along the bottom edge when it gets
  // WM_SIZE.
  HWND status =
      CreateChild(FHandle, STATUSCLASSNAMEW, L"", SBARS_SIZEGRIP, 0, 0, 0, 0, IdStatusBar, FFont);
  SendMessageW(status, SB_SETPARTS, PartCount, reinterpret_cast<LPARAM>(StatusPartEdges));

  FGander1 = std::make_unique<TGander>(nullptr);
  FGander1->SetAdapterIndex(-1);
  // Frames then arrive on the window's thread, so the handlers use FRows and the controls without
  // a lock.
  FGander1->SetThreadSafe(true);
  FGander1->SetOnCapture(
      [this](TCustomGander*, PETHERNET_HDR header, const char*) { Gander1Capture(header); });
  FGander1->SetOnCaptureEnd(
      [this](TCustomGander*) { RunHandler([this] { Gander1CaptureEnd(); }); });
  // This and RefreshCounters write to the status bar and ask FGander1, so both must exist by now.
  SetCaptureState(TCaptureState::Idle);
  RefreshCounters();
}

// Stacks the panel, the reason line while it shows, and the list, which gets the height left above
// the status bar. With a client height of 347, the reason showing and a status bar of 20, the list
// starts at 41 + 18 = 59 and is 347 - 59 - 20 = 268 high. Sizes that would turn negative in a very
// small window are held at 0.
void TMainForm::LayOut() {
  RECT client;
  GetClientRect(FHandle, &client);
  const int width = client.right - client.left;
  HWND status = Control(IdStatusBar);
  // The bar works out its own place and ignores the numbers sent; its height is read only after
  // that.
  SendMessageW(status, WM_SIZE, 0, 0);
  RECT statusRect;
  GetWindowRect(status, &statusRect);
  const int statusHeight = statusRect.bottom - statusRect.top;
  MoveWindow(Control(IdPanel1), 0, 0, width, PanelHeight, TRUE);
  int top = PanelHeight;
  HWND reason = Control(IdReason);
  if (IsWindowVisible(reason)) {
    MoveWindow(reason, 8, top, std::max(width - 16, 0), ReasonHeight, TRUE);
    top += ReasonHeight;
  }
  // ListView1 fills the rest of the client area.
  MoveWindow(Control(IdListView1), 0, top, width,
             std::max(static_cast<int>(client.bottom) - top - statusHeight, 0), TRUE);
}

void TMainForm::FormCreate() {
  HWND box = GetDlgItem(Control(IdPanel1), IdAdapter);
  const TStringList& adapters = FGander1->Adapters();
  for (int i = 0; i < adapters.Count(); ++i) {
    // The box is made without CBS_SORT and keeps this order, so an index in the box is also the
    // adapter's index in FGander1.
    SendMessageA(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(adapters.Strings(i).c_str()));
  }
  LoadSettings();
  // Setting the selection from code sends no CBN_SELCHANGE, so the restored choice is passed on
  // here. No selection reads as CB_ERR, which is -1, the value for no adapter.
  FGander1->SetAdapterIndex(static_cast<int>(SendMessageW(box, CB_GETCURSEL, 0, 0)));
}

void TMainForm::FormClose() {
  SaveSettings();
}

void TMainForm::LoadSettings() {
  const TWindowSettings settings = ReadWindowSettings(FSettingsPath);
  // The settings hold a size where RECT wants edges: Left 193 and Width 500 give a right edge of
  // 693.
  RECT place{settings.Left, settings.Top, settings.Left + settings.Width,
             settings.Top + settings.Height};
  // A window left on a screen that is gone comes back onto the primary one.
  if (MonitorFromRect(&place, MONITOR_DEFAULTTONULL) == nullptr) {
    // Taking off its own corner puts the rectangle at 0, 0, the primary screen's corner, with its
    // size kept. One that overlaps a screen even in part is not moved.
    OffsetRect(&place, -place.left, -place.top);
  }
  SetWindowPos(FHandle, nullptr, place.left, place.top, place.right - place.left,
               place.bottom - place.top, SWP_NOZORDER | SWP_NOACTIVATE);
  // The list's height is read but the layout takes it back over, since the
  // list fills the client area.
  HWND box = GetDlgItem(Control(IdPanel1), IdAdapter);
  const int count = static_cast<int>(SendMessageW(box, CB_GETCOUNT, 0, 0));
  const int index = settings.AdapterIndex;
  // With three adapters 0 to 2 are taken; a saved 3, from a time with more adapters, or a saved -1
  // selects nothing.
  SendMessageW(box, CB_SETCURSEL, index >= 0 && index < count ? index : -1, 0);
}

void TMainForm::SaveSettings() {
  TWindowSettings settings;
  RECT place;
  // The outer frame in screen coordinates, which is also what SetWindowPos takes in LoadSettings,
  // so the window does not shift by its frame at each start.
  GetWindowRect(FHandle, &place);
  settings.Left = place.left;
  settings.Top = place.top;
  settings.Width = place.right - place.left;
  settings.Height = place.bottom - place.top;
  RECT list;
  GetWindowRect(Control(IdListView1), &list);
  settings.ListViewHeight = list.bottom - list.top;
  // Taken from FGander1 and not from the box, so that an adapter chosen by typing its name is
  // saved too.
  settings.AdapterIndex = FGander1->AdapterIndex();
  // A failed write loses the settings silently; the window still closes.
  WriteWindowSettings(FSettingsPath, settings);
}

void TMainForm::OnCommand(int id, int code) {
  switch (id) {
    case IdAdapter:
      if (code == CBN_SELCHANGE || code == CBN_EDITCHANGE) {
        RunHandler([this] { cbxAdapterChange(); });
      }
      break;
    case IdOpen:
      if (code == BN_CLICKED) {
        RunHandler([this] { btnOpenClick(); });
      }
      break;
    case IdClose:
      if (code == BN_CLICKED) {
        RunHandler([this] { btnCloseClick(); });
      }
      break;
    case IdButton1:
      if (code == BN_CLICKED) {
        RunHandler([this] { Button1Click(); });
      }
      break;
    default:
      break;
  }
}

void TMainForm::cbxAdapterChange() {
  HWND box = GetDlgItem(Control(IdPanel1), IdAdapter);
  // The selection is asked before the text: at CBN_SELCHANGE the edit field still shows the former
  // entry, while CB_GETCURSEL already gives the new one.
  int index = static_cast<int>(SendMessageW(box, CB_GETCURSEL, 0, 0));
  // Typed text selects the adapter it names exactly, case and all, or none.
  if (index < 0) {
    const std::string text = WindowTextOf(box);
    const TStringList& adapters = FGander1->Adapters();
    // Stops at the first match, so the earlier of two equal names counts. Without a match the
    // index stays -1, and btnOpenClick then refuses to open.
    for (int i = 0; i < adapters.Count() && index < 0; ++i) {
      if (adapters.Strings(i) == text) {
        index = i;
      }
    }
  }
  FGander1->SetAdapterIndex(index);
}

void TMainForm::btnOpenClick() {
  HWND panel = Control(IdPanel1);
  if (FGander1->AdapterIndex() < 0) {
    // The box shows no adapter: capturing on any other would mislead.
    ShowReason(NoAdapterText(WindowTextOf(GetDlgItem(panel, IdAdapter))));
    SetCaptureState(TCaptureState::Idle);
  } else {
    FGander1->Open();
    // The empty text after a successful Open also hides the reason an earlier try left behind.
    ShowReason(FGander1->Active()
                   ? std::string()
                   : OpenFailureText(FGander1->LastError(), FGander1->LastErrorCode()));
    SetCaptureState(FGander1->Active() ? TCaptureState::Capturing : TCaptureState::Idle);
    if (FGander1->Active()) {
      StartCounters();
    }
  }
  // Done whatever the outcome: after a failed try, too, the user presses Close to get the Open
  // button back.
  EnableWindow(GetDlgItem(panel, IdOpen), FALSE);
  EnableWindow(GetDlgItem(panel, IdClose), TRUE);
}

void TMainForm::btnCloseClick() {
  // Closed before StopCounters, whose last RefreshCounters would work out a new rate over the 0 if
  // the component were still active.
  FGander1->Close();
  StopCounters();
  SetCaptureState(TCaptureState::Idle);
  HWND panel = Control(IdPanel1);
  EnableWindow(GetDlgItem(panel, IdOpen), TRUE);
  EnableWindow(GetDlgItem(panel, IdClose), FALSE);
}

void TMainForm::Button1Click() {
  FRows.Clear();
  // Lowers the list's row count at once; with capture stopped, no timer would do it.
  FlushRows();
  RefreshCounters();
}

// Copies the first row.size() bytes of the frame, so header must point to at least that many. The
// list is not told here: FlushRows does that on its timer, and a burst of frames costs one update
// instead of one for each frame.
void TMainForm::Gander1Capture(PETHERNET_HDR header) {
  TFrameHeaderBytes row;
  std::memcpy(row.data(), header, row.size());
  FRows.Append(row);
}

// Leaves the buttons as btnCloseClick does, but shows the state as ended and gives the reason.
void TMainForm::Gander1CaptureEnd() {
  StopCounters();
  HWND panel = Control(IdPanel1);
  EnableWindow(GetDlgItem(panel, IdOpen), TRUE);
  EnableWindow(GetDlgItem(panel, IdClose), FALSE);
  SetCaptureState(TCaptureState::Ended);
  ShowReason(CaptureEndText(FGander1->LastError()));
}

LRESULT TMainForm::OnNotify(const NMHDR& header) {
  if (header.idFrom != IdListView1 || header.code != LVN_GETDISPINFOW) {
    return 0;
  }
  // NMHDR is the first member of NMLVDISPINFOW, so the header's address is that of the whole
  // structure. The const is cast off because the answer goes into the buffer that the item points
  // to.
  auto& item = const_cast<LVITEMW&>(reinterpret_cast<const NMLVDISPINFOW&>(header).item);
  if ((item.mask & LVIF_TEXT) == 0 || item.pszText == nullptr || item.cchTextMax <= 0) {
    return 0;
  }
  const size_t row = static_cast<size_t>(item.iItem);
  std::array<char, FrameColumnTextLength> buffer;
  // A row outside the store, for instance one just cleared, gets empty text. The sign is tested on
  // iItem itself, since a negative number turns into a huge one as size_t.
  const std::string_view text = item.iItem >= 0 && row < FRows.Size()
                                    ? FrameColumnText(FRows[row], item.iSubItem, buffer)
                                    : std::string_view();
  // cchTextMax includes the terminating null: a buffer of 260 takes at most 259 characters, and
  // longer text is cut.
  const size_t length = std::min(text.size(), static_cast<size_t>(item.cchTextMax - 1));
  std::copy_n(text.begin(), length, item.pszText);
  item.pszText[length] = L'\0';
  return 0;
}

void TMainForm::FlushRows() {
  // The list counts rows in int; rows beyond that stay stored but unshown.
  const size_t rows = std::min(FRows.Size(), static_cast<size_t>(INT_MAX));
  // A timer tick without new rows leaves the list alone and causes no repainting.
  if (rows == FShownRows) {
    return;
  }
  // Rows only ever grow between clears: the rows on screen stay as they are.
  const DWORD flags = rows > FShownRows ? LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL : 0;
  ListView_SetItemCountEx(Control(IdListView1), static_cast<int>(rows), flags);
  FShownRows = rows;
  // The count beside the list moves with it.
  SetStatusText(PartRows, "Rows: " + FormatCount(FRows.Size()));
}

void TMainForm::StartCounters() {
  // The first rate is measured from this count and time, so frames received earlier do not enter
  // it.
  FLastReceived = FGander1->Statistics().Received;
  FSince = std::chrono::steady_clock::now();
  FRateNow = 0;
  SetTimer(FHandle, BatchTimer, BatchIntervalMs, nullptr);
  SetTimer(FHandle, RefreshTimer, RefreshIntervalMs, nullptr);
  RefreshCounters();
}

void TMainForm::StopCounters() {
  KillTimer(FHandle, BatchTimer);
  KillTimer(FHandle, RefreshTimer);
  // Shows the rows stored since the last tick, which no timer would bring into the list any more.
  FlushRows();
  FRateNow = 0;
  RefreshCounters();
}

void TMainForm::RefreshCounters() {
  const TCaptureStatistics counts = FGander1->Statistics();
  if (FGander1->Active()) {
    const auto now = std::chrono::steady_clock::now();
    // Divides by the time really passed, since WM_TIMER comes late when the queue is busy. A count
    // that goes from 1000 to 1600 in half a second gives 1200. The new reading then becomes the
    // base for the next one, so the rate tells of the last interval and not of the whole capture.
    FRateNow = FramesPerSecond(FLastReceived, counts.Received, now - FSince);
    FLastReceived = counts.Received;
    FSince = now;
  }
  SetStatusText(PartRows, "Rows: " + FormatCount(FRows.Size()));
  SetStatusText(PartReceived, "Received: " + FormatCount(counts.Received));
  SetStatusText(PartDropped, "Dropped: " + FormatCount(counts.Dropped));
  SetStatusText(PartRate, "Rate: " + FormatCount(FRateNow) + " frames/s");
}

void TMainForm::SetCaptureState(TCaptureState state) {
  SetStatusText(PartState, CaptureStateText(state, FGander1->AdapterName()));
}

void TMainForm::ShowReason(const std::string& text) {
  HWND reason = Control(IdReason);
  SetWindowTextW(reason, Widen(text).c_str());
  const bool visible = !text.empty();
  // The layout changes only when the line appears or goes away; a new text in a line already
  // showing moves nothing.
  if (visible != (IsWindowVisible(reason) != FALSE)) {
    ShowWindow(reason, visible ? SW_SHOW : SW_HIDE);
    LayOut();
  }
}

void TMainForm::SetStatusText(int part, const std::string& text) {
  // The widened text lives until this statement ends, which is enough because SendMessageW returns
  // only after the bar has handled it; a posted message would find the text gone.
  SendMessageW(Control(IdStatusBar), SB_SETTEXTW, static_cast<WPARAM>(part),
               reinterpret_cast<LPARAM>(Widen(text).c_str()));
}

}  // namespace gander
