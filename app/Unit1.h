// The main window TMainForm: pick an adapter, open and close capture, one
// row per captured frame, clear the list, live counters and a rate graph in
// the status bar, which starts with what the capture is doing. Built from
// Unit1.ui. The adapter box follows the system's interfaces as
// they come and go, and a capture whose adapter went away ends with its
// reason on the reason line, under the adapter and filter.
//
// Thread rules: UI thread only. Gander1 runs in thread-safe mode, so its
// frames reach Gander1Capture on the UI thread through the hand-off that
// the event loop drains (app/Application.h).
#pragma once

#include <QMainWindow>
#include <QRect>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>

#include "app/CaptureCounters.h"
#include "app/FrameListModel.h"
#include "app/LinkNotifications.h"
#include "app/Settings.h"
#include "app/StatusText.h"
#include "component/Gander.h"

namespace Ui {
class TMainForm;
}

class QLabel;

namespace gander {

class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  // What the status bar's first field says (app/StatusText.h).
  using TCaptureState = gander::TCaptureState;

  // Builds the controls and Gander1, then runs FormCreate. Throws what
  // Gander1's construction throws (EGanderError "No Adpaters", or the
  // loader's reason when the driver library cannot be used). settingsPath
  // is the INI file LoadSettings and SaveSettings use.
  explicit TMainForm(QString settingsPath, QWidget* parent = nullptr);
  // Stops capture before any control goes, so a frame handed off during
  // the stop still finds the list.
  ~TMainForm() override;

  TGander& Gander1() const { return *FGander1; }
  TFrameListModel& Rows() { return FRows; }

  void LoadSettings();
  void SaveSettings();

  // The handlers. Each runs on the UI thread; an exception leaves it with
  // its remaining steps skipped (the connections in the constructor show it).
  void FormCreate();
  void FormClose();
  void cbxAdapterChange();
  // Checks the filter as typed: an expression that does not compile marks
  // the field and the reason line says why; one that does goes to Gander1,
  // which applies it at once while capturing. Idle, a bad one is kept too,
  // so "&Open" says why it cannot start.
  void edtFilterChange();
  void btnOpenClick();
  void btnCloseClick();
  void Button1Click();
  void Gander1Capture(TCustomGander* sender, PETHERNET_HDR header, const char* data);
  // Capture ended by itself, e.g. its adapter went away.
  void Gander1CaptureEnd(TCustomGander* sender);
  // Interfaces came, went or changed: the box shows Gander1's list read
  // again and keeps the user's selection, or typed text, where it can.
  void AdaptersChanged();

  // The texts of app/StatusText.h, which the Win32 window shows too.
  static QString OpenFailureText(const std::string& lastError, int lastErrorCode);
  static QString NoAdapterText(const QString& shown);
  // The reason line for a filter that does not compile, from libpcap's reason.
  static QString FilterErrorText(const std::string& reason);
  static QString CaptureEndText(const std::string& lastError);
  static QString StateText(TCaptureState state, const QString& adapter);

  // The reason line under the adapter and filter: the whole text of why
  // something failed, wrapped to the window's width; empty when hidden.
  QString Reason() const;
  // The client area where the settings put it, kept on a screen with its
  // frame as far as the frame is known yet: what LoadSettings applies.
  QRect RestoredGeometry(const TWindowSettings& settings) const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Watches the native window's first exposure: only then does the window
  // manager's frame have a size.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ConnectHandlers();
  void ShowOpenFailure();
  void ShowReason(const QString& text);
  void ClearReason();
  void SetCaptureState(TCaptureState state);
  // Moves the window just enough to bring its frame, title bar included,
  // onto a screen; a window that is on one stays exactly where it is.
  void KeepFrameOnScreen();
  // The entry of the box whose name its text shows (the chosen one first),
  // or -1 when the text names no adapter, e.g. while one is typed.
  int ShownAdapterIndex() const;
  void MarkFilter(const QString& problem);
  // Gander1's adapters as the box shows them.
  QStringList AdapterItems() const;
  // Watches the kernel's link notifications on the event loop.
  void WatchLinks();
  TCaptureCounts Counts() const;

  std::unique_ptr<Ui::TMainForm> FUi;
  QString FSettingsPath;
  // The reason line's filter complaint while one shows; empty otherwise.
  QString FFilterProblem;
  // The status bar's first field, owned by the status bar.
  QLabel* FState = nullptr;
  // Whether the frame was fitted onto a screen since the window was shown.
  bool FFrameFitted = false;
  // Declared before Gander1 so that it outlives it, and deleted after the
  // list view (see the destructor).
  TFrameListModel FRows;
  std::unique_ptr<TGander> FGander1;
  // After Gander1, whose counts it shows.
  std::unique_ptr<TCaptureCounters> FCounters;
  // None when the kernel gives none: the box then keeps the list it began with.
  std::optional<TLinkNotifications> FLinks;
  // After FLinks: goes before the descriptor it watches is closed.
  std::unique_ptr<QSocketNotifier> FLinkNotifier;
};

}  // namespace gander
