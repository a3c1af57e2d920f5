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

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/Application.h"
#include "app/Messages.h"
#include "app/Unit1.h"
#include "tests/app/XDisplay.h"
#include "tests/support/TestNetwork.h"

namespace {

constexpr int Patience = 10000;  // ms; only catches a hang

std::string XProblem;

}  // namespace

class TGanderTestWindowTest : public QObject {
  Q_OBJECT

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
      QTest::qWait(200);  // let the view paint the last batch
      const QPixmap window = form.screen()->grabWindow(form.winId());
      QVERIFY(window.save(QString::fromLocal8Bit(shot), "PNG"));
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
