// The window on a real X server (Xvfb) with the real driver: rows appear
// for frames sent over the private test network. Skips, saying why, when
// there is no Xvfb or no test network.
//
// With GANDER_SCREENSHOT=FILE.png set it also saves the window, as the X
// server shows it, to that file (docs/GanderTest.png comes from here).
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLocale>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/Application.h"
#include "app/CaptureCounters.h"
#include "app/Messages.h"
#include "app/RateGraph.h"
#include "app/Unit1.h"
#include "tests/app/XDisplay.h"
#include "tests/support/TestNetwork.h"

using namespace gander;

namespace {

constexpr int Patience = 10000;  // ms; only catches a hang

std::string XProblem;

}  // namespace

class TGanderTestWindowTest : public QObject {
  Q_OBJECT

 private:
  // Frames at rates that rise and fall, a refresh of the counters apart,
  // for most of the graph's minute, and the window saved as the X server
  // shows it while the last burst runs: the rate graph with its bursts, as
  // the README shows it. Bounded in count (under 200,000 frames) and time
  // (40 s, only when a screenshot is asked for).
  static void SendBurstsAndSave(TMainForm& form, const TFrameSender& sender, const QString& file) {
    const uint8_t payload[] = {'b', 'u', 'r', 's', 't'};
    struct TBurst {
      int Centre, HalfWidth, Peak;  // refreshes, refreshes, frames a refresh
    };
    const TBurst bursts[] = {
        {20, 6, 3000}, {55, 10, 5000}, {90, 4, 6000}, {125, 8, 2500}, {158, 8, 5500}};
    constexpr int Refreshes = 160;
    uint16_t sequence = 0;
    for (int step = 0; step < Refreshes; ++step) {
      int count = 30;  // the usual trickle
      for (const TBurst& burst : bursts) {
        const int distance = std::abs(step - burst.Centre);
        count += distance < burst.HalfWidth
                     ? burst.Peak * (burst.HalfWidth - distance) / burst.HalfWidth
                     : 0;
      }
      for (int i = 0; i < count; ++i) {
        const uint16_t type = ++sequence % 3 == 0 ? 0x86DD : 0x0800;
        sender.TrySend(EthernetFrame(TestCaptureMac, TestPeerMac, type, payload));
      }
      QTest::qWait(static_cast<int>(TCaptureCounters::RefreshInterval.count()));
    }
    const QPixmap window = form.screen()->grabWindow(form.winId());
    // The graph on the screen holds the bursts just sent.
    auto* graph = form.findChild<TRateGraph*>();
    QVERIFY(graph != nullptr);
    const QImage shown =
        window.toImage().copy(QRect(graph->mapTo(&form, QPoint(0, 0)), graph->size()));
    int received = 0;
    for (int y = 0; y < shown.height(); ++y) {
      for (int x = 0; x < shown.width(); ++x) {
        received += (shown.pixel(x, y) & 0xFFFFFF) == TRateGraph::ReceivedColour ? 1 : 0;
      }
    }
    QVERIFY2(received > shown.height(), "the graph shows the bursts on the screen");
    QVERIFY(window.save(file, "PNG"));
  }

 private slots:
  void RowsAppearForFramesOnTheWire() {
    if (!XProblem.empty()) {
      QSKIP(qPrintable(QString::fromStdString("no X server: " + XProblem)));
    }
    if (!TestNetworkReady()) {
      QSKIP(qPrintable(QString::fromStdString("no private test network: " + TestNetworkProblem())));
    }
    TEventLoopHandOff handOff;
    QStringList messages;
    SetShowMessage([&](const QString& text) { messages << text; });
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    TMainForm form(dir.filePath(QStringLiteral("GanderTest.ini")));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* adapters = form.findChild<QComboBox*>(QStringLiteral("cbxAdapter"));
    const int capture = adapters->findText(QString::fromLatin1(TestCaptureInterface));
    QVERIFY(capture >= 0);
    adapters->setCurrentIndex(capture);
    QTest::mouseClick(form.findChild<QPushButton*>(QStringLiteral("btnOpen")), Qt::LeftButton);
    QVERIFY2(form.Gander1().Active(), form.Gander1().LastError().c_str());

    TFrameSender sender(TestPeerInterface);
    const uint8_t payload[] = {'g', 'a', 'n', 'd', 'e', 'r'};
    const uint16_t types[] = {0x0800, 0x86DD, 0x0806, 0x88B5};
    std::vector<QString> expected;
    for (int i = 0; i < 12; ++i) {
      const bool broadcast = i % 3 == 0;
      const uint16_t type = types[i % 4];
      sender.Send(
          EthernetFrame(broadcast ? BroadcastMac : TestCaptureMac, TestPeerMac, type, payload));
      expected.push_back(
          QStringLiteral("%1 %2 %3")
              .arg(QStringLiteral("02474E-440002"),
                   broadcast ? QStringLiteral("FFFFFF-FFFFFF") : QStringLiteral("02474E-440001"))
              .arg(type, 4, 16, QLatin1Char('0'))
              .toUpper());
    }
    TFrameListModel& rows = form.Rows();
    QTRY_COMPARE_WITH_TIMEOUT(rows.rowCount(), static_cast<int>(expected.size()), Patience);
    for (int row = 0; row < rows.rowCount(); ++row) {
      const QString seen =
          QStringLiteral("%1 %2 %3")
              .arg(rows.index(row, 0).data().toString(), rows.index(row, 1).data().toString(),
                   rows.index(row, 2).data().toString());
      QCOMPARE(seen, expected[static_cast<size_t>(row)]);
    }

    // The driver's live count, asked while the capture thread waits in a
    // receive; at least the frames sent (the kernel may add its own).
    auto* received = form.findChild<QLabel*>(QStringLiteral("lblReceived"));
    QVERIFY(received != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(
        QLocale().toULongLong(received->text().section(QLatin1Char(' '), 1)) >= expected.size(),
        Patience);

    if (const char* shot = std::getenv("GANDER_SCREENSHOT")) {
      SendBurstsAndSave(form, sender, QString::fromLocal8Bit(shot));
    }
    form.close();
    QVERIFY(messages.isEmpty());
    SetShowMessage(nullptr);
  }
};

int main(int argc, char** argv) {
  // Before any thread exists: a user namespace cannot be entered later.
  if (!EnterTestNetwork()) {
    std::fprintf(stderr, "no private test network: %s\n", TestNetworkProblem().c_str());
  }
  TXvfb xvfb;
  if (xvfb.Running()) {
    setenv("DISPLAY", xvfb.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  } else {
    XProblem = xvfb.Problem();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication application(argc, argv);
  TGanderTestWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "GanderTestWindow_test.moc"
