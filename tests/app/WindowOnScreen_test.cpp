// The window on a real X server with a real window manager (Xvfb and
// openbox), judged by what the X server says: where the client area and the
// frame are, and what the screen shows. Skips, saying why, without Xvfb or
// openbox. The scripted driver stands in for the adapters, so that a refused
// open can be made at will.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/Application.h"
#include "app/Messages.h"
#include "app/Settings.h"
#include "app/Unit1.h"
#include "tests/app/ScriptedWindow.h"
#include "tests/app/XDisplay.h"
#include "tests/support/FakeDriver.h"

using namespace gander;

namespace {

using namespace std::string_literals;

constexpr int Patience = 10000;  // ms; only catches a hang

std::string XDisplayName;
std::string XProblem;  // why there is no X server with a window manager

QString Text(const QRect& r) {
  return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Pixels that differ between two images of one size.
int DifferingPixels(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) {
    return a.width() * a.height() + 1;
  }
  int differing = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      differing += (a.pixel(x, y) & 0xFFFFFF) != (b.pixel(x, y) & 0xFFFFFF) ? 1 : 0;
    }
  }
  return differing;
}

// How many colours image holds.
int Colours(const QImage& image) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      seen.insert(image.pixel(x, y));
    }
  }
  return static_cast<int>(seen.size());
}

// Horizontal bands of rows that hold a dark (text) pixel: lines of text.
int TextLines(const QImage& image) {
  int lines = 0;
  bool inLine = false;
  for (int y = 0; y < image.height(); ++y) {
    bool dark = false;
    for (int x = 0; x < image.width() && !dark; ++x) {
      dark = qGray(image.pixel(x, y)) < 100;
    }
    lines += dark && !inLine ? 1 : 0;
    inLine = dark;
  }
  return lines;
}

}  // namespace

class TWindowOnScreenTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TXConnection> FX;
  std::unique_ptr<TEventLoopHandOff> FHandOff;
  std::unique_ptr<TScriptedWindowSetup> FSetup;

  QString SettingsPath() const { return FSetup->SettingsPath(); }

  // A settings file that places the window's client area at place.
  bool SaveGeometry(const QRect& place) const {
    TWindowSettings settings;
    settings.Left = place.x();
    settings.Top = place.y();
    settings.Width = place.width();
    settings.Height = place.height();
    return WriteWindowSettings(SettingsPath(), settings);
  }

  // Shows the window and waits until the X server has it where Qt put it,
  // framed by the window manager and painted.
  bool ShowAndSettle(TMainForm& form) {
    form.show();
    if (!QTest::qWaitForWindowExposed(&form, Patience)) {
      return false;
    }
    const auto inStep = [&] {
      const auto client = FX->ClientOnScreen(static_cast<uint32_t>(form.winId()));
      const auto frame = FX->FrameOnScreen(static_cast<uint32_t>(form.winId()));
      return client && frame && *client == form.geometry() && *frame != *client;
    };
    if (!QTest::qWaitFor(inStep, Patience)) {
      return false;
    }
    // The last paint reaches the server.
    QTest::qWait(200);
    return inStep();
  }

  // The client area as the screen shows it.
  QImage ShownClientArea(const TMainForm& form) const {
    const auto client = FX->ClientOnScreen(static_cast<uint32_t>(form.winId()));
    return client ? FX->Screen().copy(*client) : QImage();
  }

  // Whether the screen shows the window as Qt painted it.
  static bool ScreenShowsThePaintedWindow(const QImage& shown, TMainForm& form) {
    const QImage painted = form.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int differing = DifferingPixels(shown, painted);
    if (differing != 0) {
      qWarning("%d pixels of %dx%d differ", differing, shown.width(), shown.height());
    }
    return differing == 0;
  }

  static QRect InForm(const TMainForm& form, const QWidget* widget) {
    return QRect(widget->mapTo(&form, QPoint(0, 0)), widget->size());
  }

 private slots:
  void initTestCase() {
    if (!XProblem.empty()) {
      QSKIP(qPrintable(QString::fromStdString(XProblem)));
    }
    FX = std::make_unique<TXConnection>(XDisplayName);
    QVERIFY(FX->Connected());
    FHandOff = std::make_unique<TEventLoopHandOff>();
  }
  void cleanupTestCase() {
    FHandOff.reset();
    FX.reset();
  }

  void init() {
    FSetup = std::make_unique<TScriptedWindowSetup>();
    QVERIFY(FSetup->Dir.isValid());
  }

  void cleanup() {
    const QStringList messages = FSetup->Messages;
    FSetup.reset();
    QCOMPARE(messages, QStringList());
  }

  // Without a settings file the window goes to the corner, its frame and
  // title bar on the screen too.
  void FirstStartShowsTheWholeWindow() {
    TMainForm form(SettingsPath());
    QVERIFY(ShowAndSettle(form));
    const QRect frame = *FX->FrameOnScreen(static_cast<uint32_t>(form.winId()));
    const QRect client = *FX->ClientOnScreen(static_cast<uint32_t>(form.winId()));
    const QRect screen(0, 0, 800, 600);
    QVERIFY2(screen.contains(frame), qPrintable(Text(frame)));
    QVERIFY2(frame.top() < client.top(), "a title bar above the client area");
    QCOMPARE(frame.topLeft(), QPoint(0, 0));
    QCOMPARE(client.size(), QSize(640, 480));
    // The title bar is drawn on the screen: the rows above the client area
    // are not the empty screen.
    const QImage screenImage = FX->Screen();
    const QRgb empty = screenImage.pixel(799, 599);
    const QImage titleBar =
        screenImage.copy(frame.left(), frame.top(), frame.width(), client.top() - frame.top());
    int notEmpty = 0;
    for (int x = 0; x < titleBar.width(); ++x) {
      notEmpty += titleBar.pixel(x, titleBar.height() / 2) != empty ? 1 : 0;
    }
    QVERIFY2(notEmpty > titleBar.width() / 2, "the title bar is painted");
    QVERIFY(ScreenShowsThePaintedWindow(ShownClientArea(form), form));
  }

  // Each start restores what the last one saved, so the window does not
  // move: from a saved place and from a first start alike.
  void TenReopensLeaveItWhereItWas_data() {
    QTest::addColumn<bool>("saved");
    QTest::newRow("saved at 100,120") << true;
    QTest::newRow("first start") << false;
  }

  void TenReopensLeaveItWhereItWas() {
    QFETCH(bool, saved);
    if (saved) {
      QVERIFY(SaveGeometry(QRect(100, 120, 520, 360)));
    }
    std::optional<QRect> first;
    for (int start = 0; start < 10; ++start) {
      TMainForm form(SettingsPath());
      QVERIFY(ShowAndSettle(form));
      const QRect client = *FX->ClientOnScreen(static_cast<uint32_t>(form.winId()));
      if (!first) {
        first = client;
        if (saved) {
          QCOMPARE(client, QRect(100, 120, 520, 360));
        }
      }
      QVERIFY2(client == *first, qPrintable(QStringLiteral("start %1: %2, first %3")
                                                .arg(start + 1)
                                                .arg(Text(client), Text(*first))));
      QVERIFY(form.close());
      const TWindowSettings stored = ReadWindowSettings(SettingsPath());
      QCOMPARE(QRect(stored.Left, stored.Top, stored.Width, stored.Height), client);
    }
  }

  // At the smallest size the window takes, every control is inside it and
  // drawn on the screen.
  void EveryControlShowsAtTheMinimumSize() {
    TMainForm form(SettingsPath());
    QVERIFY(ShowAndSettle(form));
    const QSize minimum = form.minimumSizeHint();
    form.resize(minimum);
    QVERIFY(QTest::qWaitFor(
        [&] {
          const auto client = FX->ClientOnScreen(static_cast<uint32_t>(form.winId()));
          return client && client->size() == minimum;
        },
        Patience));
    QTest::qWait(200);
    const QImage shown = ShownClientArea(form);
    QCOMPARE(shown.size(), minimum);
    QVERIFY(ScreenShowsThePaintedWindow(shown, form));
    const char* const controls[] = {"cbxAdapter", "btnOpen",   "btnClose", "Button1", "lblFilter",
                                    "edtFilter",  "ListView1", "lblState", "lblRows", "lblReceived",
                                    "lblDropped", "lblRate",   "RateGraph"};
    for (const char* name : controls) {
      const auto* control = form.findChild<QWidget*>(QString::fromLatin1(name));
      QVERIFY2(control != nullptr && control->isVisible(), name);
      const QRect place = InForm(form, control);
      QVERIFY2(form.rect().contains(place), qPrintable(QStringLiteral("%1 at %2 in %3x%4")
                                                           .arg(QString::fromLatin1(name))
                                                           .arg(Text(place))
                                                           .arg(minimum.width())
                                                           .arg(minimum.height())));
      // Drawn: not one flat colour where it is.
      QVERIFY2(Colours(shown.copy(place)) > 1, name);
    }
  }

  // Refused for want of permission at 640 wide: every line of the reason,
  // the usermod command and "log in again" with it, is on the screen.
  void TheWholeReasonShowsAt640() {
    FSetup->Driver.FailOpen = true;
    FSetup->Driver.OpenErrno = EPERM;
    QVERIFY(SaveGeometry(QRect(40, 60, 640, 480)));
    TMainForm form(SettingsPath());
    QVERIFY(ShowAndSettle(form));
    QTest::mouseClick(form.findChild<QPushButton*>(QStringLiteral("btnOpen")), Qt::LeftButton);
    auto* reason = form.findChild<QLabel*>(QStringLiteral("lblReason"));
    QVERIFY(reason != nullptr);
    QVERIFY(reason->text().contains(QStringLiteral("sudo usermod -aG ")));
    QVERIFY(reason->text().endsWith(QStringLiteral("then log in again")));
    QTRY_VERIFY_WITH_TIMEOUT(reason->isVisible(), Patience);
    QTest::qWait(300);
    QCOMPARE(form.geometry().size(), QSize(640, 480));

    const QRect place = InForm(form, reason);
    QVERIFY2(form.rect().contains(place), qPrintable(Text(place)));
    // The lines the text needs at this width fit the label...
    const QRect textRoom = reason->contentsRect();
    const QRect needed = reason->fontMetrics().boundingRect(
        textRoom, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, reason->text());
    QVERIFY2(
        needed.height() <= textRoom.height(),
        qPrintable(QStringLiteral("needs %1, has %2").arg(needed.height()).arg(textRoom.height())));
    const int lines = needed.height() / reason->fontMetrics().lineSpacing();
    QVERIFY(lines >= 2);
    // ...and the screen shows every one of them, none cut off, once the
    // window manager and the X server have drawn what the window painted (a
    // loaded machine takes its time): a fresh screenshot each try. At least
    // as many: the first run in a fresh tree has shown the label's text in
    // more, narrower lines than its font's metrics give, never in fewer.
    const auto linesShown = [&] {
      const QImage shown = ShownClientArea(form);
      return ScreenShowsThePaintedWindow(shown, form) ? TextLines(shown.copy(place)) : -1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(linesShown() >= lines, Patience);
  }
};

int main(int argc, char** argv) {
  TXvfb xvfb;
  std::unique_ptr<TWindowManager> manager;
  if (xvfb.Running()) {
    XDisplayName = xvfb.Display();
    manager = std::make_unique<TWindowManager>(XDisplayName);
    if (!manager->Running()) {
      XProblem = "no window manager: " + manager->Problem();
    }
  } else {
    XProblem = "no X server: " + xvfb.Problem();
  }
  if (XProblem.empty()) {
    setenv("DISPLAY", XDisplayName.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  } else {
    std::fprintf(stderr, "%s\n", XProblem.c_str());
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication application(argc, argv);
  // A steady text cursor: the screen and Qt's own picture, taken a moment
  // apart, must not differ by a blink.
  QApplication::setCursorFlashTime(0);
  TWindowOnScreenTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "WindowOnScreen_test.moc"
