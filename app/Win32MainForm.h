// The main window on Windows, in plain Win32: pick an adapter, open and
// close capture, one row per captured frame, clear the list, and a status
// line with the capture's state and live counters. The Qt window (Unit1.h)
// is the same form on Linux; the rows, their texts, the settings file's
// text and the status texts are shared with it (app/FrameColumns.h,
// app/SettingsText.h, app/StatusText.h).
//
// Each control has a fixed id (TControlId; the four on Panel1 are its
// children), so that a test drives the window from another process with
// real window messages (BM_CLICK, CB_SETCURSEL with CBN_SELCHANGE) and
// reads it back (LVM_GETITEMCOUNT, LVM_GETITEMTEXT, SB_GETTEXT, WM_GETTEXT).
//
// ListView1 is a virtual list (LVS_OWNERDATA): it holds no rows, only their
// count, and asks for the text of the rows it paints. Frames land in a row
// store and the list hears of them in batches every BatchIntervalMs, so it
// keeps up at any rate.
//
// Thread rules: UI thread only, the thread that runs the message loop.
// Gander1 runs in thread-safe mode: the capture thread's hand-offs wake the
// window with a posted WM_SYNCHRONIZE, whose handler runs CheckSynchronize,
// so OnCapture and OnCaptureEnd run in the window procedure.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "app/FrameRowStore.h"
#include "app/StatusText.h"
#include "component/Gander.h"

namespace gander {

class TMainForm {
 public:
  // The window class, which a test finds the window by.
  static constexpr const wchar_t* ClassName = L"TMainForm";
  // Posted by the capture thread's hand-off; runs CheckSynchronize.
  static constexpr UINT WM_SYNCHRONIZE = WM_APP + 1;
  enum TControlId : int {
    IdPanel1 = 100,
    IdAdapter = 101,  // cbxAdapter
    IdOpen = 102,     // btnOpen
    IdClose = 103,    // btnClose
    IdButton1 = 104,  // "C&lear"
    IdListView1 = 105,
    IdStatusBar = 106,
    IdReason = 107,  // the reason line under the panel
  };
  // The status bar's fields, in order.
  enum TStatusPart : int { PartState, PartRows, PartReceived, PartDropped, PartRate, PartCount };
  static constexpr UINT BatchIntervalMs = 50;
  static constexpr UINT RefreshIntervalMs = 250;

  // Registers the window class, builds the window, its controls and
  // Gander1, and runs FormCreate. Throws what Gander1's construction throws
  // (EGanderError "No Adpaters", or the loader's reason).
  TMainForm(HINSTANCE instance, std::wstring settingsPath);
  // Stops capture before the controls go (the window is destroyed after
  // Gander1), so no frame handed off during the stop meets a dead list.
  ~TMainForm();
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  HWND Handle() const { return FHandle; }
  void Show(int showCommand);

  // Runs the message loop until the window is closed; the exit code.
  int Run();

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l);
  LRESULT Handle(UINT message, WPARAM w, LPARAM l);
  // Runs a handler; an exception it raises is shown in a message box and
  // the program goes on, as the class library's default handler did.
  template <class F>
  void RunHandler(F&& handler);

  void CreateControls();
  void LayOut();
  void FormCreate();
  void FormClose();
  void LoadSettings();
  void SaveSettings();
  void cbxAdapterChange();
  void btnOpenClick();
  void btnCloseClick();
  void Button1Click();
  void Gander1Capture(PETHERNET_HDR header);
  void Gander1CaptureEnd();
  void OnCommand(int id, int code);
  LRESULT OnNotify(const NMHDR& header);

  // Tells the list how many rows there are now.
  void FlushRows();
  void RefreshCounters();
  void StartCounters();
  void StopCounters();
  void SetCaptureState(TCaptureState state);
  void ShowReason(const std::string& text);
  void SetStatusText(int part, const std::string& text);
  HWND Control(int id) const { return GetDlgItem(FHandle, id); }

  HINSTANCE FInstance;
  std::wstring FSettingsPath;
  HWND FHandle = nullptr;
  HFONT FFont = nullptr;
  TFrameRowStore FRows;
  size_t FShownRows = 0;
  // The rate's last reading.
  uint64_t FLastReceived = 0;
  uint64_t FRateNow = 0;
  std::chrono::steady_clock::time_point FSince;
  // What WM_CREATE raised, rethrown by the constructor.
  std::exception_ptr FCreateError;
  std::unique_ptr<TGander> FGander1;
};

}  // namespace gander
