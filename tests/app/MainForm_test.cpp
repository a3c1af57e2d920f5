// The main window against the scripted driver: what FormCreate restores,
// what each handler does to the buttons, the status line and the list, and
// the cases a real kernel cannot be made to produce (refused opens, no
// adapters, frames still arriving while the window goes).
#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/Application.h"
#include "app/CaptureCounters.h"
#include "app/FrameListView.h"
#include "app/Messages.h"
#include "app/Settings.h"
#include "app/Unit1.h"
#include "capture/bpf.h"
#include "tests/app/ScriptedWindow.h"
#include "tests/support/FakeDriver.h"
#include "tests/support/RecordBuilder.h"

using namespace gander;

Q_DECLARE_METATYPE(TWindowSettings)

namespace {

using namespace std::string_literals;

using TBytes = std::vector<uint8_t>;

// A frame whose source address ends in sequence.
TBytes Frame(uint8_t sequence, uint16_t etherType) {
  TBytes frame(60, 0xEE);
  const uint8_t destination[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  const uint8_t source[6] = {0x02, 0x00, 0x00, 0x00, 0x00, sequence};
  std::memcpy(frame.data(), destination, 6);
  std::memcpy(frame.data() + 6, source, 6);
  frame[12] = etherType >> 8;
  frame[13] = etherType & 0xFF;
  return frame;
}

constexpr int Patience = 10000;  // ms; far beyond any expected wait, only catches a hang

}  // namespace

class TMainFormTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TEventLoopHandOff> FHandOff;
  std::unique_ptr<TScriptedWindowSetup> FSetup;

  QString SettingsPath() const { return FSetup->SettingsPath(); }

  static QPushButton* Button(TMainForm& form, const char* name) {
    return form.findChild<QPushButton*>(QString::fromLatin1(name));
  }
  static QComboBox* Adapters(TMainForm& form) {
    return form.findChild<QComboBox*>(QStringLiteral("cbxAdapter"));
  }
  static QLineEdit* Filter(TMainForm& form) {
    return form.findChild<QLineEdit*>(QStringLiteral("edtFilter"));
  }
  static bool Marked(TMainForm& form) { return !Filter(form)->styleSheet().isEmpty(); }
  static TFrameListView* List(TMainForm& form) {
    return form.findChild<TFrameListView*>(QStringLiteral("ListView1"));
  }
  static QLabel* Counter(TMainForm& form, const char* name) {
    return form.findChild<QLabel*>(QString::fromLatin1(name));
  }
  static QString CounterText(TMainForm& form, const char* name) {
    QLabel* label = Counter(form, name);
    return label != nullptr ? label->text() : QStringLiteral("(no %1)").arg(name);
  }
  static QString Cell(TMainForm& form, int row, int column) {
    QAbstractItemModel* model = List(form)->Model();
    return model->index(row, column).data().toString();
  }

 private slots:
  void initTestCase() {
    FHandOff = std::make_unique<TEventLoopHandOff>();
    // Counter texts with separators whatever the machine's locale.
    QLocale::setDefault(QLocale::c());
  }
  void cleanupTestCase() { FHandOff.reset(); }

  void init() {
    FSetup = std::make_unique<TScriptedWindowSetup>();
    QVERIFY(FSetup->Dir.isValid());
  }

  void cleanup() { FSetup.reset(); }

  // At the designed width the controls are where the form was drawn.
  void ControlsAsDesigned() {
    TMainForm form(SettingsPath());
    form.resize(500, 347);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.windowTitle(), QStringLiteral("GanderTest"));
    QCOMPARE(form.font().pixelSize(), 11);
    struct TPlace {
      const char* Name;
      QRect Geometry;
      const char* Text;
    };
    const TPlace places[] = {{"btnOpen", {248, 8, 75, 25}, "&Open"},
                             {"btnClose", {328, 8, 75, 25}, "&Close"},
                             {"Button1", {408, 8, 75, 25}, "C&lear"}};
    for (const TPlace& place : places) {
      QPushButton* button = Button(form, place.Name);
      QVERIFY2(button != nullptr, place.Name);
      QCOMPARE(button->geometry(), place.Geometry);
      QCOMPARE(button->text(), QString::fromLatin1(place.Text));
      QVERIFY(button->isEnabled());
      QCOMPARE(button->parentWidget()->objectName(), QStringLiteral("Panel1"));
    }
    QCOMPARE(Adapters(form)->geometry(), QRect(8, 8, 234, 21));
    QVERIFY(Adapters(form)->isEditable());
    QCOMPARE(form.findChild<QWidget*>(QStringLiteral("Panel1"))->height(), 69);
    QLineEdit* filter = Filter(form);
    QVERIFY(filter != nullptr);
    QCOMPARE(filter->parentWidget()->objectName(), QStringLiteral("Panel1"));
    QCOMPARE(filter->placeholderText(), QStringLiteral("capture filter, e.g. arp or tcp port 80"));
    QCOMPARE(filter->text(), QString());

    TFrameListView* list = List(form);
    QVERIFY(list != nullptr);
    QCOMPARE(list->Model(), &form.Rows());
    QCOMPARE(list->Header()->sectionSize(0), 100);
    QCOMPARE(list->Header()->sectionSize(1), 100);
    // The last column takes the width the others leave.
    QVERIFY(list->Header()->sectionSize(2) >= 50);
    QCOMPARE(list->Header()->model()->headerData(0, Qt::Horizontal).toString(),
             QStringLiteral("Source"));
    QCOMPARE(form.Gander1().ThreadSafe(), true);
  }

  // A report list: whole rows selected, nothing to edit, no tree indent.
  void ListSelectsWholeRowsAndEditsNothing() {
    TMainForm form(SettingsPath());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    FSetup->Driver.PushRecords(RecordsOf({Frame(1, 0x0800), Frame(2, 0x86DD)}));
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(form.Rows().rowCount(), 2, Patience);
    TFrameListView* list = List(form);
    const QList<TFrameListView::TCell> cells = list->CellsToPaint(list->viewport()->rect());
    QVERIFY(!cells.isEmpty());
    QCOMPARE(cells.front().Rect.left(), 0);
    // A click on the last column and a double click select the whole row.
    const QRect protocol = cells[2].Rect;
    QCOMPARE(cells[2].Column, 2);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, protocol.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, protocol.center());
    QCOMPARE(list->Selection().Ranges(), (std::vector<TRowRange>{{0, 0}}));
    QVERIFY(list->findChild<QLineEdit*>() == nullptr);
    QTest::mouseClick(Button(form, "btnClose"), Qt::LeftButton);
  }

  void FirstRunWithoutFile() {
    TMainForm form(SettingsPath());
    QCOMPARE(form.pos(), QPoint(0, 0));
    QCOMPARE(form.size(), QSize(640, 480));
    QCOMPARE(Adapters(form)->count(), 3);
    QCOMPARE(Adapters(form)->itemText(2), QStringLiteral("lo"));
    QCOMPARE(Adapters(form)->currentIndex(), 0);
    QCOMPARE(form.Gander1().AdapterIndex(), 0);
    QCOMPARE(form.Gander1().AdapterName(), "eth0"s);
  }

  void SavedAdapterIndex_data() {
    QTest::addColumn<int>("saved");
    QTest::addColumn<int>("selected");
    QTest::newRow("none") << -1 << -1;
    QTest::newRow("last") << 2 << 2;
    QTest::newRow("beyond the list") << 3 << -1;
  }

  void SavedAdapterIndex() {
    QFETCH(int, saved);
    QFETCH(int, selected);
    TWindowSettings settings;
    settings.Left = 30;
    settings.Top = 40;
    settings.Width = 555;
    settings.Height = 444;
    settings.AdapterIndex = saved;
    QVERIFY(WriteWindowSettings(SettingsPath(), settings));
    TMainForm form(SettingsPath());
    // The client area, as saved.
    QCOMPARE(form.geometry(), QRect(30, 40, 555, 444));
    QCOMPARE(Adapters(form)->currentIndex(), selected);
    QCOMPARE(form.Gander1().AdapterIndex(), selected);
  }

  // Geometry from the file is whatever someone wrote there; the window keeps
  // to a screen and to what it can be, and shows and paints.
  void HostileGeometryKeepsTheWindowOnAScreen_data() {
    constexpr int Max = std::numeric_limits<int32_t>::max();
    constexpr int Min = std::numeric_limits<int32_t>::min();
    QTest::addColumn<TWindowSettings>("saved");
    const auto row = [](const char* name, int left, int top, int width, int height) {
      QTest::newRow(name) << TWindowSettings{left, top, width, height, 220, 0, {}};
    };
    row("huge width", 0, 0, 100000, 480);
    row("huge height", 0, 0, 640, 100000);
    row("past Qt's limit", 0, 0, QWIDGETSIZE_MAX + 1, QWIDGETSIZE_MAX + 1);
    row("INT_MAX size", 0, 0, Max, Max);
    row("INT_MIN size", 0, 0, Min, Min);
    row("negative size", 0, 0, -640, -480);
    row("zero size", 0, 0, 0, 0);
    row("INT_MAX position", Max, Max, 640, 480);
    row("INT_MIN position", Min, Min, 640, 480);
    row("far off position", -100000, 100000, 640, 480);
    row("over the right edge", 700, 500, 640, 480);
    row("everything at once", Min, Max, Max, Min);
    QTest::newRow("INT_MAX list height") << TWindowSettings{0, 0, 640, 480, Max, 0, {}};
    QTest::newRow("INT_MIN list height") << TWindowSettings{0, 0, 640, 480, Min, 0, {}};
  }

  void HostileGeometryKeepsTheWindowOnAScreen() {
    QFETCH(TWindowSettings, saved);
    QVERIFY(WriteWindowSettings(SettingsPath(), saved));
    TMainForm form(SettingsPath());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QRect screen = form.screen()->availableGeometry();
    QVERIFY2(screen.contains(form.frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                   .arg(form.x())
                                                                   .arg(form.y())
                                                                   .arg(form.width())
                                                                   .arg(form.height())));
    const QSize minimum = form.minimumSizeHint();
    QVERIFY(form.width() >= minimum.width() && form.height() >= minimum.height());
    QVERIFY(!form.grab().isNull());
    QVERIFY(List(form)->height() > 0 && List(form)->height() < form.height());
  }

  void ClosingSavesTheSettings() {
    {
      TMainForm form(SettingsPath());
      form.show();
      form.setGeometry(12, 34, 700, 500);
      Adapters(form)->setCurrentIndex(2);
      QVERIFY(form.close());
    }
    const TWindowSettings saved = ReadWindowSettings(SettingsPath());
    // What is saved is what the next start restores.
    QCOMPARE(QRect(saved.Left, saved.Top, saved.Width, saved.Height), QRect(12, 34, 700, 500));
    QCOMPARE(saved.AdapterIndex, 2);
    QVERIFY(saved.ListViewHeight > 0 && saved.ListViewHeight < 500);
    TMainForm again(SettingsPath());
    QCOMPARE(again.geometry(), QRect(12, 34, 700, 500));
    QCOMPARE(again.Gander1().AdapterName(), "lo"s);
  }

  // Checked as typed: a bad expression marks the field and the status line
  // says libpcap's reason; a good one clears both. Idle, the text goes to
  // Gander1 either way, so "&Open" says why it cannot start.
  void FilterIsCheckedAsTyped() {
    TMainForm form(SettingsPath());
    QTest::keyClicks(Filter(form), QStringLiteral("tcp prot 80"));
    QVERIFY(Marked(form));
    const QString status = form.Reason();
    QVERIFY2(status.startsWith(QStringLiteral("Bad filter: ")), qPrintable(status));
    QVERIFY2(status.contains(QStringLiteral("syntax error")), qPrintable(status));
    QCOMPARE(form.Gander1().Filter(), "tcp prot 80"s);

    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QVERIFY(!form.Gander1().Active());
    QVERIFY(form.Reason().startsWith(
        QStringLiteral("Capture did not start: Bad filter \"tcp prot 80\": ")));
    QCOMPARE(FSetup->Driver.Calls().Count("PacketOpenAdapter"), 1);
    QCOMPARE(FSetup->Driver.Calls().LiveAdapters, 0);
    QTest::mouseClick(Button(form, "btnClose"), Qt::LeftButton);

    Filter(form)->clear();
    QTest::keyClicks(Filter(form), QStringLiteral("arp"));
    QVERIFY(!Marked(form));
    QVERIFY(form.Reason().isEmpty());
    QCOMPARE(form.Gander1().Filter(), "arp"s);
    QVERIFY(FSetup->Messages.isEmpty());
  }

  // While capturing, each expression that compiles is installed at once;
  // one that does not leaves the running filter.
  void FilterChangesApplyWhileCapturing() {
    TMainForm form(SettingsPath());
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QVERIFY(form.Gander1().Active());
    const int installs = FSetup->Driver.Calls().Count("PacketSetBpf");
    QTest::keyClicks(Filter(form), QStringLiteral("arp"));
    // "a" and "ar" read as host names libpcap cannot resolve: only "arp"
    // compiles.
    QCOMPARE(form.Gander1().Filter(), "arp"s);
    const int afterArp = FSetup->Driver.Calls().Count("PacketSetBpf");
    QCOMPARE(afterArp, installs + 1);
    Filter(form)->setText(QStringLiteral("arp and"));
    QVERIFY(Marked(form));
    QCOMPARE(form.Gander1().Filter(), "arp"s);
    QCOMPARE(FSetup->Driver.Calls().Count("PacketSetBpf"), afterArp);
    // It needs the adapter's network mask, which the capture has.
    Filter(form)->setText(QStringLiteral("ip broadcast"));
    QVERIFY(!Marked(form));
    QCOMPARE(form.Gander1().Filter(), "ip broadcast"s);
    QCOMPARE(FSetup->Driver.Calls().Count("PacketSetBpf"), afterArp + 1);
    QVERIFY(form.Gander1().Active());
    QVERIFY(FSetup->Messages.isEmpty());
    QTest::mouseClick(Button(form, "btnClose"), Qt::LeftButton);
  }

  void FilterIsSavedAndRestored() {
    {
      TMainForm form(SettingsPath());
      QTest::keyClicks(Filter(form), QStringLiteral("vlan and arp"));
      QVERIFY(form.close());
    }
    QCOMPARE(ReadWindowSettings(SettingsPath()).Filter, "vlan and arp"s);
    TMainForm again(SettingsPath());
    QCOMPARE(Filter(again)->text(), QStringLiteral("vlan and arp"));
    QCOMPARE(again.Gander1().Filter(), "vlan and arp"s);
    QVERIFY(!Marked(again));
  }

  void CloseWhileIdleChangesOnlyTheButtons() {
    TMainForm form(SettingsPath());
    QTest::mouseClick(Button(form, "btnClose"), Qt::LeftButton);
    QVERIFY(Button(form, "btnOpen")->isEnabled());
    QVERIFY(!Button(form, "btnClose")->isEnabled());
    QVERIFY(!form.Gander1().Active());
    QVERIFY(form.Reason().isEmpty());
    QVERIFY(FSetup->Messages.isEmpty());
    QCOMPARE(FSetup->Driver.Calls().Count("PacketOpenAdapter"), 0);
  }

  void OpenThatFailsSaysWhy() {
    FSetup->Driver.FailOpen = true;
    TMainForm form(SettingsPath());
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QVERIFY(!Button(form, "btnOpen")->isEnabled());
    QVERIFY(Button(form, "btnClose")->isEnabled());
    QVERIFY(!form.Gander1().Active());
    const QString status = form.Reason();
    QVERIFY2(!form.Gander1().LastError().empty(), "the component gives a reason");
    QVERIFY2(status.contains(QString::fromStdString(form.Gander1().LastError())),
             qPrintable(status));
    QVERIFY2(!status.contains(QStringLiteral("capture helper")), qPrintable(status));
    QTest::qWait(200);
    QCOMPARE(form.Rows().StoredRows(), size_t{0});
    QVERIFY(FSetup->Messages.isEmpty());

    // "&Close" after the failed open puts the buttons back.
    QTest::mouseClick(Button(form, "btnClose"), Qt::LeftButton);
    QVERIFY(Button(form, "btnOpen")->isEnabled());
  }

  // Told apart by the error number behind the failure, not by its text.
  void PermissionFailureSaysHowToGrant_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("hint");
    QTest::addColumn<bool>("limit");
    QTest::newRow("EPERM") << EPERM << true << false;
    QTest::newRow("EACCES") << EACCES << true << false;
    QTest::newRow("ENODEV") << ENODEV << false << false;
    // The capture helper's bound on a user's captures: where root sets it.
    QTest::newRow("EDQUOT") << EDQUOT << false << true;
  }

  void PermissionFailureSaysHowToGrant() {
    QFETCH(int, code);
    QFETCH(bool, hint);
    QFETCH(bool, limit);
    FSetup->Driver.FailOpen = true;
    FSetup->Driver.OpenErrno = code;
    TMainForm form(SettingsPath());
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QVERIFY(!form.Gander1().Active());
    const QString error = QString::fromStdString(form.Gander1().LastError());
    const QString text = form.Reason();
    QVERIFY2(!error.isEmpty() && text.contains(error), qPrintable(text));
    QCOMPARE(text.contains(QStringLiteral("capture helper")), hint || limit);
    // The group it names is the installed helper's, else the build's:
    // LeastPrivilege_test checks which, with a helper of its own.
    QCOMPARE(text.contains(QStringLiteral("sudo usermod -aG ")), hint);
    QCOMPARE(text.contains(QString::fromStdString(CaptureLimitHint())), limit);
  }

  void RowsShowSourceDestinationAndProtocol() {
    TMainForm form(SettingsPath());
    FSetup->Driver.PushRecords(RecordsOf({Frame(1, 0x0800), Frame(2, 0x86DD)}));
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QVERIFY(form.Gander1().Active());
    QTRY_COMPARE_WITH_TIMEOUT(List(form)->Model()->rowCount(), 2, Patience);
    QCOMPARE(Cell(form, 0, 0), QStringLiteral("020000-000001"));
    QCOMPARE(Cell(form, 0, 1), QStringLiteral("0A1B2C-3D4E5F"));
    QCOMPARE(Cell(form, 0, 2), QStringLiteral("0800"));
    QCOMPARE(Cell(form, 1, 0), QStringLiteral("020000-000002"));
    QCOMPARE(Cell(form, 1, 2), QStringLiteral("86DD"));
    QTest::mouseClick(Button(form, "btnClose"), Qt::LeftButton);
    QVERIFY(!form.Gander1().Active());
    QVERIFY(Button(form, "btnOpen")->isEnabled());
    QVERIFY(!Button(form, "btnClose")->isEnabled());
  }

  void MnemonicsWork() {
    TMainForm form(SettingsPath());
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    FSetup->Driver.PushRecords(RecordsOf({Frame(1, 0x0806)}));
    // A mnemonic clicks its button with a short animation, hence the waits.
    QTest::keyClick(form.windowHandle(), Qt::Key_O, Qt::AltModifier);
    QTRY_VERIFY_WITH_TIMEOUT(form.Gander1().Active(), Patience);
    QTRY_COMPARE_WITH_TIMEOUT(form.Rows().rowCount(), 1, Patience);
    QTest::keyClick(form.windowHandle(), Qt::Key_L, Qt::AltModifier);
    QTRY_COMPARE_WITH_TIMEOUT(form.Rows().rowCount(), 0, Patience);
    QTest::keyClick(form.windowHandle(), Qt::Key_C, Qt::AltModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!form.Gander1().Active(), Patience);
  }

  // What the box shows is what "&Open" captures on: typed text that names an
  // adapter selects it, text that names none selects none.
  void TypedTextSelectsTheAdapterItNames_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("selected");
    QTest::addColumn<QString>("status");
    QTest::newRow("another adapter") << QStringLiteral("eth1") << 1 << QString();
    QTest::newRow("the last one") << QStringLiteral("lo") << 2 << QString();
    QTest::newRow("no such adapter")
        << QStringLiteral("wlan9") << -1
        << QStringLiteral("Capture did not start: no adapter \"wlan9\"");
    QTest::newRow("names are case-sensitive")
        << QStringLiteral("LO") << -1 << QStringLiteral("Capture did not start: no adapter \"LO\"");
    QTest::newRow("emptied") << QString() << -1
                             << QStringLiteral("Capture did not start: no adapter selected");
  }

  void TypedTextSelectsTheAdapterItNames() {
    QFETCH(QString, typed);
    QFETCH(int, selected);
    QFETCH(QString, status);
    TMainForm form(SettingsPath());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.Gander1().AdapterIndex(), 0);
    QLineEdit* edit = Adapters(form)->lineEdit();
    QVERIFY(edit != nullptr);
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, typed);
    QCOMPARE(Adapters(form)->currentText(), typed);
    QCOMPARE(form.Gander1().AdapterIndex(), selected);

    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QVERIFY(!Button(form, "btnOpen")->isEnabled());
    QVERIFY(Button(form, "btnClose")->isEnabled());
    QCOMPARE(form.Reason(), status);
    if (selected >= 0) {
      QVERIFY(form.Gander1().Active());
      QCOMPARE(FSetup->Driver.Calls().OpenedNames,
               std::vector<std::string>{Adapters(form)->itemText(selected).toStdString()});
    } else {
      QVERIFY(!form.Gander1().Active());
      QCOMPARE(FSetup->Driver.Calls().Count("PacketOpenAdapter"), 0);
    }
    QTest::mouseClick(Button(form, "btnClose"), Qt::LeftButton);
    QVERIFY(FSetup->Messages.isEmpty());
  }

  // Choosing an entry after typing puts the selection back in step.
  void ChoosingAfterTypingSelectsTheChosen() {
    TMainForm form(SettingsPath());
    Adapters(form)->setEditText(QStringLiteral("wlan9"));
    QCOMPARE(form.Gander1().AdapterIndex(), -1);
    Adapters(form)->setCurrentIndex(2);
    QCOMPARE(Adapters(form)->currentText(), QStringLiteral("lo"));
    QCOMPARE(form.Gander1().AdapterIndex(), 2);
  }

  void ChangingAdapterWhileCapturingChangesOnlyTheSelection() {
    TMainForm form(SettingsPath());
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QVERIFY(form.Gander1().Active());
    Adapters(form)->setCurrentIndex(1);
    QCOMPARE(form.Gander1().AdapterIndex(), 1);
    QVERIFY(form.Gander1().Active());
    FSetup->Driver.PushRecords(RecordsOf({Frame(7, 0x0800)}));
    QTRY_COMPARE_WITH_TIMEOUT(form.Rows().rowCount(), 1, Patience);
    QCOMPARE(FSetup->Driver.Calls().OpenedNames, std::vector<std::string>{"eth0"});

    QTest::mouseClick(Button(form, "btnClose"), Qt::LeftButton);
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QCOMPARE(FSetup->Driver.Calls().OpenedNames, (std::vector<std::string>{"eth0", "eth1"}));
  }

  // The driver's list changes under the box (eth0, eth1, lo), with eth1
  // chosen or other text typed: the box shows the new list and keeps the
  // choice where it can.
  void AdapterBoxFollowsTheList_data() {
    QTest::addColumn<QString>("typed");  // empty: eth1 chosen from the list
    QTest::addColumn<QString>("names");  // comma-separated
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("selected");
    QTest::newRow("one added before")
        << QString() << QStringLiteral("eth9,eth0,eth1,lo") << QStringLiteral("eth1") << 2;
    QTest::newRow("one removed before")
        << QString() << QStringLiteral("eth1,lo") << QStringLiteral("eth1") << 0;
    QTest::newRow("chosen one removed")
        << QString() << QStringLiteral("eth0,lo") << QString() << -1;
    QTest::newRow("typed name comes")
        << QStringLiteral("eth5") << QStringLiteral("eth0,eth5,lo") << QStringLiteral("eth5") << 1;
    QTest::newRow("typed text stays")
        << QStringLiteral("eth") << QStringLiteral("eth0,lo") << QStringLiteral("eth") << -1;
  }

  void AdapterBoxFollowsTheList() {
    QFETCH(QString, typed);
    QFETCH(QString, names);
    QFETCH(QString, shown);
    QFETCH(int, selected);
    TMainForm form(SettingsPath());
    QComboBox* box = Adapters(form);
    if (typed.isEmpty()) {
      box->setCurrentIndex(1);
    } else {
      box->setEditText(typed);
    }
    const QStringList list = names.split(QLatin1Char(','));
    FSetup->Driver.AdapterNames =
        (list.join(QChar(u'\0')) + QStringLiteral("%1%1").arg(QChar(u'\0'))).toStdU16String();
    form.AdaptersChanged();
    QStringList items;
    for (int i = 0; i < box->count(); ++i) {
      items << box->itemText(i);
    }
    QCOMPARE(items, list);
    QCOMPARE(box->currentText(), shown);
    QCOMPARE(form.Gander1().AdapterIndex(), selected);
    QCOMPARE(QString::fromStdString(form.Gander1().AdapterName()),
             selected >= 0 ? shown : QString());
    QVERIFY(FSetup->Messages.isEmpty());
  }

  // The list read again while capturing leaves the capture alone, even when
  // the captured adapter is no longer listed.
  void AdapterListChangingWhileCapturingLeavesTheCaptureAlone() {
    TMainForm form(SettingsPath());
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QVERIFY(form.Gander1().Active());
    FSetup->Driver.AdapterNames = u"eth1\0lo\0\0"s;
    form.AdaptersChanged();
    QCOMPARE(form.Gander1().AdapterIndex(), -1);
    QVERIFY(form.Gander1().Active());
    QVERIFY(!Button(form, "btnOpen")->isEnabled());
    FSetup->Driver.PushRecords(RecordsOf({Frame(7, 0x0800)}));
    QTRY_COMPARE_WITH_TIMEOUT(form.Rows().rowCount(), 1, Patience);
    QCOMPARE(FSetup->Driver.Calls().OpenedNames, std::vector<std::string>{"eth0"});
  }

  // The captured adapter went away: the buttons are as after "&Close", the
  // status line says why, and the counts of that capture stay.
  void AdapterThatWentAwayEndsCaptureAndSaysSo() {
    TMainForm form(SettingsPath());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    FSetup->Driver.Stats = {3, 0};
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QVERIFY(form.Gander1().Active());
    FSetup->Driver.PushRecords(RecordsOf({Frame(1, 0x0800), Frame(2, 0x0800)}));
    FSetup->Driver.PushFailure(ENODEV);
    QTRY_VERIFY_WITH_TIMEOUT(Button(form, "btnOpen")->isEnabled(), Patience);
    QVERIFY(!Button(form, "btnClose")->isEnabled());
    QVERIFY(!form.Gander1().Active());
    QCOMPARE(form.Reason(), QStringLiteral("Capture ended: Adapter \"eth0\" went away"));
    QTRY_COMPARE_WITH_TIMEOUT(form.Rows().rowCount(), 2, Patience);
    QCOMPARE(CounterText(form, "lblReceived"), QStringLiteral("Received: 3"));
    QVERIFY(FSetup->Messages.isEmpty());

    // Back again, it opens as before.
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QVERIFY(form.Gander1().Active());
    QVERIFY(form.Reason().isEmpty());
  }

  void ClearWhileCapturingKeepsCapturing() {
    TMainForm form(SettingsPath());
    FSetup->Driver.PushRecords(RecordsOf({Frame(1, 0x0800), Frame(2, 0x0800), Frame(3, 0x0800)}));
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(form.Rows().rowCount(), 3, Patience);
    QTest::mouseClick(Button(form, "Button1"), Qt::LeftButton);
    QCOMPARE(List(form)->Model()->rowCount(), 0);
    QVERIFY(form.Gander1().Active());
    FSetup->Driver.PushRecords(RecordsOf({Frame(4, 0x86DD)}));
    QTRY_COMPARE_WITH_TIMEOUT(form.Rows().rowCount(), 1, Patience);
    QCOMPARE(Cell(form, 0, 0), QStringLiteral("020000-000004"));
  }

  void ClosingWhileFramesArrive() {
    auto form = std::make_unique<TMainForm>(SettingsPath());
    form->show();
    QTest::mouseClick(Button(*form, "btnOpen"), Qt::LeftButton);
    QVERIFY(form->Gander1().Active());

    // Frames keep coming until the window is gone; bounded in count.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        FSetup->Driver.PushRecords(RecordsOf({Frame(static_cast<uint8_t>(i), 0x0800)}));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    QTRY_VERIFY_WITH_TIMEOUT(form->Rows().rowCount() > 10, Patience);
    QVERIFY(form->close());
    form.reset();
    stop = true;
    feeder.join();
    QVERIFY(FSetup->Messages.isEmpty());
    QCOMPARE(FSetup->Driver.Calls().LiveAdapters, 0);
  }

  // The driver's counts come from the scripted driver; the rows from the
  // frames it hands out.
  void CountersFollowTheCaptureAndStayAfterClose() {
    TMainForm form(SettingsPath());
    QCOMPARE(CounterText(form, "lblRows"), QStringLiteral("Rows: 0"));
    QCOMPARE(CounterText(form, "lblReceived"), QStringLiteral("Received: 0"));
    QCOMPARE(CounterText(form, "lblDropped"), QStringLiteral("Dropped: 0"));
    QCOMPARE(CounterText(form, "lblRate"), QStringLiteral("Rate: 0 frames/s"));

    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QVERIFY(form.Gander1().Active());
    FSetup->Driver.Stats = {1234567, 89};
    FSetup->Driver.PushRecords(RecordsOf({Frame(1, 0x0800), Frame(2, 0x0800)}));
    QTRY_COMPARE_WITH_TIMEOUT(CounterText(form, "lblRows"), QStringLiteral("Rows: 2"), Patience);
    QTRY_COMPARE_WITH_TIMEOUT(CounterText(form, "lblReceived"),
                              QStringLiteral("Received: 1,234,567"), Patience);
    QCOMPARE(CounterText(form, "lblDropped"), QStringLiteral("Dropped: 89"));
    QTRY_VERIFY_WITH_TIMEOUT(CounterText(form, "lblRate") != QStringLiteral("Rate: 0 frames/s"),
                             Patience);

    FSetup->Driver.Stats = {2000000, 90};
    FSetup->Driver.PushRecords(RecordsOf({Frame(3, 0x0800)}));
    QTRY_COMPARE_WITH_TIMEOUT(CounterText(form, "lblRows"), QStringLiteral("Rows: 3"), Patience);
    QTRY_COMPARE_WITH_TIMEOUT(CounterText(form, "lblReceived"),
                              QStringLiteral("Received: 2,000,000"), Patience);

    // The counts taken as the adapter closes stay, whatever comes later.
    FSetup->Driver.Stats = {2000001, 91};
    QTest::mouseClick(Button(form, "btnClose"), Qt::LeftButton);
    QCOMPARE(CounterText(form, "lblReceived"), QStringLiteral("Received: 2,000,001"));
    QCOMPARE(CounterText(form, "lblDropped"), QStringLiteral("Dropped: 91"));
    QCOMPARE(CounterText(form, "lblRate"), QStringLiteral("Rate: 0 frames/s"));
    FSetup->Driver.Stats = {5, 5};
    QTest::qWait(3 * TCaptureCounters::RefreshInterval.count());
    QCOMPARE(CounterText(form, "lblReceived"), QStringLiteral("Received: 2,000,001"));
    QCOMPARE(CounterText(form, "lblRows"), QStringLiteral("Rows: 3"));

    QTest::mouseClick(Button(form, "Button1"), Qt::LeftButton);
    QCOMPARE(CounterText(form, "lblRows"), QStringLiteral("Rows: 0"));
    QCOMPARE(CounterText(form, "lblReceived"), QStringLiteral("Received: 2,000,001"));
  }

  // The reason Open failed shows until an Open succeeds, the counters beside it.
  void OpenErrorTakesPrecedenceOverTheCounters() {
    TMainForm form(SettingsPath());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const char* const counters[] = {"lblRows", "lblReceived", "lblDropped", "lblRate"};
    for (const char* name : counters) {
      QVERIFY2(Counter(form, name) != nullptr && Counter(form, name)->isVisible(), name);
    }
    QLabel* reason = Counter(form, "lblReason");
    QVERIFY(reason != nullptr && !reason->isVisible());

    FSetup->Driver.FailOpen = true;
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    const QString error = form.Reason();
    QVERIFY(error.startsWith(QStringLiteral("Capture did not start")));
    QTest::mouseClick(Button(form, "btnClose"), Qt::LeftButton);
    QTest::qWait(3 * TCaptureCounters::RefreshInterval.count());
    QCOMPARE(form.Reason(), error);
    // The reason has a line of its own: the counters no longer crowd it out.
    QVERIFY(reason->isVisible());
    QCOMPARE(reason->text(), error);
    for (const char* name : counters) {
      QVERIFY2(Counter(form, name)->isVisible(), name);
    }

    FSetup->Driver.FailOpen = false;
    FSetup->Driver.Stats = {42, 0};
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QVERIFY(form.Gander1().Active());
    QVERIFY(form.Reason().isEmpty());
    QVERIFY(!reason->isVisible());
    for (const char* name : counters) {
      QVERIFY2(Counter(form, name)->isVisible(), name);
    }
    QTRY_COMPARE_WITH_TIMEOUT(CounterText(form, "lblReceived"), QStringLiteral("Received: 42"),
                              Patience);
  }

  // The status bar's first field says what capture is doing, whatever the
  // buttons show.
  void StateSaysWhetherItCaptures() {
    TMainForm form(SettingsPath());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QLabel* state = Counter(form, "lblState");
    QVERIFY(state != nullptr && state->isVisible());
    QCOMPARE(state->text(), QStringLiteral("Not capturing"));
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QCOMPARE(state->text(), QStringLiteral("Capturing on eth0"));
    // Another choice while capturing names what is captured, not what is chosen.
    Adapters(form)->setCurrentIndex(1);
    QCOMPARE(state->text(), QStringLiteral("Capturing on eth0"));
    QTest::mouseClick(Button(form, "btnClose"), Qt::LeftButton);
    QCOMPARE(state->text(), QStringLiteral("Not capturing"));

    // A failed open leaves "&Open" disabled, as specified; the state tells.
    FSetup->Driver.FailOpen = true;
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QVERIFY(!Button(form, "btnOpen")->isEnabled());
    QCOMPARE(state->text(), QStringLiteral("Not capturing"));
    QTest::mouseClick(Button(form, "btnClose"), Qt::LeftButton);

    FSetup->Driver.FailOpen = false;
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QCOMPARE(state->text(), QStringLiteral("Capturing on eth1"));
    FSetup->Driver.PushFailure(ENODEV);
    QTRY_COMPARE_WITH_TIMEOUT(state->text(), QStringLiteral("Capture ended"), Patience);
    QCOMPARE(form.Reason(), QStringLiteral("Capture ended: Adapter \"eth1\" went away"));
    QVERIFY(FSetup->Messages.isEmpty());
  }

  // Keyboard order follows the work: adapter, filter, then the buttons.
  void TabOrderFollowsTheWork() {
    TMainForm form(SettingsPath());
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    Adapters(form)->setFocus();
    QTRY_VERIFY(Adapters(form)->hasFocus());
    const char* const order[] = {"edtFilter", "btnOpen",   "btnClose",
                                 "Button1",   "ListView1", "cbxAdapter"};
    for (const char* name : order) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* focused = QApplication::focusWidget();
      // The box's own line edit has the focus for it.
      while (focused != nullptr && focused->parentWidget() != nullptr &&
             focused->objectName().isEmpty()) {
        focused = focused->parentWidget();
      }
      QVERIFY(focused != nullptr);
      QCOMPARE(focused->objectName(), QString::fromLatin1(name));
    }
  }

  // The whole reason shows, wrapped to the width, down to the minimum width.
  void ReasonShowsWholeAtAnyWidth_data() {
    QTest::addColumn<int>("width");
    QTest::newRow("640") << 640;
    QTest::newRow("minimum") << 0;
  }

  void ReasonShowsWholeAtAnyWidth() {
    QFETCH(int, width);
    FSetup->Driver.FailOpen = true;
    FSetup->Driver.OpenErrno = EPERM;
    TMainForm form(SettingsPath());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.resize(std::max(width, form.minimumSizeHint().width()), 480);
    QTest::mouseClick(Button(form, "btnOpen"), Qt::LeftButton);
    QLabel* reason = Counter(form, "lblReason");
    QVERIFY(reason->isVisible());
    QVERIFY(reason->text().contains(QStringLiteral("sudo usermod -aG ")));
    QVERIFY(reason->text().endsWith(QStringLiteral("log in again")));
    QTRY_VERIFY(reason->height() >= reason->heightForWidth(reason->width()));
    QVERIFY(form.rect().contains(QRect(reason->mapTo(&form, QPoint(0, 0)), reason->size())));
    // More than one line: it wraps rather than running off the window.
    QVERIFY(reason->height() > 2 * reason->fontMetrics().height());
  }

  void HandlerErrorIsShownAndTheProgramGoesOn() {
    bool laterStep = false;
    bool nextHandler = false;
    RunHandler([&] {
      throw EGanderError("No thread to stop");
      laterStep = true;
    });
    RunHandler([&] { nextHandler = true; });
    QCOMPARE(FSetup->Messages, QStringList{QStringLiteral("No thread to stop")});
    QVERIFY(!laterStep);
    QVERIFY(nextHandler);
  }

  void NoAdaptersEndsTheProgramWithAMessage() {
    FSetup->Driver.AdapterNames = u"\0\0"s;
    QCOMPARE(RunMainForm(SettingsPath()), 1);
    QCOMPARE(FSetup->Messages, QStringList{QStringLiteral("No Adpaters")});
  }
};

QTEST_MAIN(TMainFormTest)
#include "MainForm_test.moc"
