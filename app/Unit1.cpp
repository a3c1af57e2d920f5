#include "app/Unit1.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QFont>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QWindow>

#include <algorithm>
#include <utility>

#include "app/Messages.h"
#include "app/Settings.h"
#include "app/WindowPlacement.h"
#include "ui_Unit1.h"

namespace gander {

namespace {

// The screens' areas free of panels and docks, the primary screen first.
QList<QRect> AvailableScreenAreas() {
  QList<QRect> areas;
  if (const QScreen* primary = QGuiApplication::primaryScreen()) {
    areas << primary->availableGeometry();
  }
  for (const QScreen* screen : QGuiApplication::screens()) {
    if (screen != QGuiApplication::primaryScreen()) {
      areas << screen->availableGeometry();
    }
  }
  return areas;
}

}  // namespace

TMainForm::TMainForm(QString settingsPath, QWidget* parent)
    : QMainWindow(parent),
      FUi(std::make_unique<Ui::TMainForm>()),
      FSettingsPath(std::move(settingsPath)) {
  FUi->setupUi(this);
  QFont font(QStringLiteral("Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  setFont(font);

  // Adapter names are case-sensitive: completing or matching typed text
  // without case could pick another adapter than the one typed.
  FUi->cbxAdapter->completer()->setCaseSensitivity(Qt::CaseSensitive);
  FUi->ListView1->SetModel(&FRows);
  for (int column = 0; column < TFrameListModel::ColumnCount; ++column) {
    FUi->ListView1->Header()->resizeSection(column, FrameColumnWidths[column]);
  }

  FGander1 = std::make_unique<TGander>(nullptr);
  FGander1->SetAdapterIndex(-1);
  FGander1->SetThreadSafe(true);
  FGander1->SetOnCapture([this](TCustomGander* sender, PETHERNET_HDR header, const char* data) {
    Gander1Capture(sender, header, data);
  });
  FGander1->SetOnCaptureEnd(
      [this](TCustomGander* sender) { RunHandler([this, sender] { Gander1CaptureEnd(sender); }); });

  // First in the status bar, so the state is the first thing read there.
  FState = new QLabel(statusBar());
  FState->setObjectName(QStringLiteral("lblState"));
  statusBar()->addWidget(FState);
  SetCaptureState(TCaptureState::Idle);
  FCounters = std::make_unique<TCaptureCounters>(statusBar(), [this] { return Counts(); });
  connect(&FRows, &QAbstractItemModel::modelReset, FCounters.get(), &TCaptureCounters::Refresh);

  FormCreate();
  ConnectHandlers();
  WatchLinks();
}

TMainForm::~TMainForm() {
  // Frames handed off while capture stops still land in FRows; after this
  // no frame comes any more.
  FGander1.reset();
  // The view goes before the model it shows.
  delete FUi->ListView1;
}

void TMainForm::ConnectHandlers() {
  // Connected after FormCreate, so restoring the selection is no change.
  connect(FUi->cbxAdapter, &QComboBox::currentIndexChanged, this,
          [this] { RunHandler([this] { cbxAdapterChange(); }); });
  // Typing into the box changes the selection as well.
  connect(FUi->cbxAdapter, &QComboBox::editTextChanged, this,
          [this] { RunHandler([this] { cbxAdapterChange(); }); });
  connect(FUi->edtFilter, &QLineEdit::textChanged, this,
          [this] { RunHandler([this] { edtFilterChange(); }); });
  connect(FUi->btnOpen, &QPushButton::clicked, this,
          [this] { RunHandler([this] { btnOpenClick(); }); });
  connect(FUi->btnClose, &QPushButton::clicked, this,
          [this] { RunHandler([this] { btnCloseClick(); }); });
  connect(FUi->Button1, &QPushButton::clicked, this,
          [this] { RunHandler([this] { Button1Click(); }); });
}

void TMainForm::LoadSettings() {
  const TWindowSettings settings = ReadWindowSettings(FSettingsPath);
  // The native window is made now rather than when shown, so the platform
  // can say how wide a frame it puts around it; one that learns that only
  // once the window is mapped says none, and the frame is fitted then.
  create();
  windowHandle()->installEventFilter(this);
  const QRect place = RestoredGeometry(settings);
  // The client area, as saved: a window manager places it exactly (Qt asks
  // for static gravity), where a frame position would be taken before the
  // frame exists and move the window by the frame's size at every start.
  setGeometry(place);
  // The layout takes the list's height back over, since it fills the
  // client area.
  FUi->ListView1->resize(FUi->ListView1->width(),
                         std::clamp(settings.ListViewHeight, 0, place.height()));
  const int index = settings.AdapterIndex;
  FUi->cbxAdapter->setCurrentIndex(index >= 0 && index < FUi->cbxAdapter->count() ? index : -1);
  FUi->edtFilter->setText(QString::fromStdString(settings.Filter));
}

QRect TMainForm::RestoredGeometry(const TWindowSettings& settings) const {
  const QMargins frame = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
  return FitWindowToScreens(settings.Left, settings.Top, settings.Width, settings.Height,
                            minimumSizeHint(), frame, AvailableScreenAreas());
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (!FFrameFitted && watched == windowHandle() && event->type() == QEvent::Expose &&
      windowHandle()->isExposed()) {
    FFrameFitted = true;
    KeepFrameOnScreen();
  }
  return QMainWindow::eventFilter(watched, event);
}

void TMainForm::KeepFrameOnScreen() {
  const QRect now = geometry();
  const QRect fitted =
      FitWindowToScreens(now.x(), now.y(), now.width(), now.height(), minimumSizeHint(),
                         windowHandle()->frameMargins(), AvailableScreenAreas());
  if (fitted != now) {
    setGeometry(fitted);
  }
}

void TMainForm::SaveSettings() {
  TWindowSettings settings;
  // The client area, which LoadSettings restores as it is.
  const QRect place = geometry();
  settings.Left = place.x();
  settings.Top = place.y();
  settings.Width = place.width();
  settings.Height = place.height();
  settings.ListViewHeight = FUi->ListView1->height();
  settings.AdapterIndex = ShownAdapterIndex();
  settings.Filter = FUi->edtFilter->text().toStdString();
  // A failed write loses the settings silently; the window still closes.
  WriteWindowSettings(FSettingsPath, settings);
}

void TMainForm::WatchLinks() {
  auto links = TLinkNotifications::Open();
  if (!links) {
    return;
  }
  FLinks.emplace(std::move(*links));
  FLinkNotifier =
      std::make_unique<QSocketNotifier>(FLinks->Descriptor(), QSocketNotifier::Read, this);
  connect(FLinkNotifier.get(), &QSocketNotifier::activated, this, [this] {
    // A burst of changes (a hundred interfaces made) reads the list once.
    if (FLinks->TakeAll()) {
      RunHandler([this] { AdaptersChanged(); });
    }
  });
}

QStringList TMainForm::AdapterItems() const {
  const TStringList& adapters = FGander1->Adapters();
  QStringList items;
  for (int i = 0; i < adapters.Count(); ++i) {
    items << QString::fromLocal8Bit(adapters.Strings(i));
  }
  return items;
}

void TMainForm::FormCreate() {
  FUi->cbxAdapter->addItems(AdapterItems());
  LoadSettings();
  FGander1->SetAdapterIndex(FUi->cbxAdapter->currentIndex());
  edtFilterChange();
}

void TMainForm::FormClose() {
  SaveSettings();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  RunHandler([this] { FormClose(); });
  event->accept();
}

int TMainForm::ShownAdapterIndex() const {
  const QComboBox* box = FUi->cbxAdapter;
  const QString text = box->currentText();
  // The chosen entry first: two names the display cannot tell apart (bytes
  // that are not UTF-8) then keep the one chosen.
  if (box->currentIndex() >= 0 && box->itemText(box->currentIndex()) == text) {
    return box->currentIndex();
  }
  return box->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
}

void TMainForm::cbxAdapterChange() {
  FGander1->SetAdapterIndex(ShownAdapterIndex());
}

void TMainForm::edtFilterChange() {
  const std::string expression = FUi->edtFilter->text().toStdString();
  const std::string problem = FilterCompileError(expression);
  MarkFilter(problem.empty() ? QString() : FilterErrorText(problem));
  // While capturing, the running filter stays until the text compiles.
  if (problem.empty() || !FGander1->Active()) {
    FGander1->SetFilter(expression);
  }
}

QString TMainForm::FilterErrorText(const std::string& reason) {
  return QStringLiteral("Bad filter: ") + QString::fromStdString(reason);
}

void TMainForm::MarkFilter(const QString& problem) {
  // Marked as Wireshark marks its filter bar: a red field.
  FUi->edtFilter->setStyleSheet(
      problem.isEmpty() ? QString() : QStringLiteral("QLineEdit { background: #ffb0b0; }"));
  if (!problem.isEmpty()) {
    ShowReason(problem);
  } else if (!FFilterProblem.isEmpty() && Reason() == FFilterProblem) {
    ClearReason();
  }
  FFilterProblem = problem;
}

void TMainForm::btnOpenClick() {
  if (FGander1->AdapterIndex() < 0) {
    // The box shows no adapter: capturing on any other would mislead.
    ShowReason(NoAdapterText(FUi->cbxAdapter->currentText()));
    SetCaptureState(TCaptureState::Idle);
  } else {
    FGander1->Open();
    ShowOpenFailure();
    SetCaptureState(FGander1->Active() ? TCaptureState::Capturing : TCaptureState::Idle);
    if (FGander1->Active()) {
      FCounters->Start();
    }
  }
  FUi->btnOpen->setEnabled(false);
  FUi->btnClose->setEnabled(true);
}

void TMainForm::ShowOpenFailure() {
  if (FGander1->Active()) {
    ClearReason();
    return;
  }
  ShowReason(OpenFailureText(FGander1->LastError(), FGander1->LastErrorCode()));
}

void TMainForm::ShowReason(const QString& text) {
  FUi->lblReason->setText(text);
  FUi->lblReason->setVisible(!text.isEmpty());
}

void TMainForm::ClearReason() {
  ShowReason(QString());
}

QString TMainForm::Reason() const {
  return FUi->lblReason->text();
}

void TMainForm::SetCaptureState(TCaptureState state) {
  FState->setText(
      StateText(state, QString::fromLocal8Bit(FGander1 ? FGander1->AdapterName() : "")));
}

QString TMainForm::StateText(TCaptureState state, const QString& adapter) {
  return QString::fromLocal8Bit(CaptureStateText(state, adapter.toLocal8Bit().toStdString()));
}

QString TMainForm::OpenFailureText(const std::string& lastError, int lastErrorCode) {
  return QString::fromLocal8Bit(gander::OpenFailureText(lastError, lastErrorCode));
}

QString TMainForm::NoAdapterText(const QString& shown) {
  return QString::fromLocal8Bit(gander::NoAdapterText(shown.toLocal8Bit().toStdString()));
}

void TMainForm::AdaptersChanged() {
  const bool selected = FGander1->AdapterIndex() >= 0;
  FGander1->RefreshAdapters();
  const QStringList items = AdapterItems();
  QComboBox* box = FUi->cbxAdapter;
  QStringList shown;
  for (int i = 0; i < box->count(); ++i) {
    shown << box->itemText(i);
  }
  if (items == shown) {
    return;
  }
  const QString text = box->currentText();
  {
    const QSignalBlocker quiet(box);
    box->clear();
    box->addItems(items);
    // The selected adapter where it now is, or none once it went away.
    box->setCurrentIndex(FGander1->AdapterIndex());
    if (!selected) {
      box->setEditText(text);
    }
  }
  // Typed text may name an adapter that just came.
  cbxAdapterChange();
}

void TMainForm::Gander1CaptureEnd(TCustomGander*) {
  FCounters->Stop();
  FUi->btnOpen->setEnabled(true);
  FUi->btnClose->setEnabled(false);
  SetCaptureState(TCaptureState::Ended);
  ShowReason(CaptureEndText(FGander1->LastError()));
}

QString TMainForm::CaptureEndText(const std::string& lastError) {
  return QString::fromLocal8Bit(gander::CaptureEndText(lastError));
}

void TMainForm::btnCloseClick() {
  FGander1->Close();
  FCounters->Stop();
  SetCaptureState(TCaptureState::Idle);
  FUi->btnOpen->setEnabled(true);
  FUi->btnClose->setEnabled(false);
}

TCaptureCounts TMainForm::Counts() const {
  const TCaptureStatistics driver = FGander1->Statistics();
  return {FRows.StoredRows(), driver.Received, driver.Dropped, FGander1->Active()};
}

void TMainForm::Button1Click() {
  FRows.Clear();
}

void TMainForm::Gander1Capture(TCustomGander*, PETHERNET_HDR header, const char*) {
  FRows.Append(reinterpret_cast<const uint8_t*>(header));
}

}  // namespace gander
