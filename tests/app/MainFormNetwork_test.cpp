// The main window over the real driver in the private test network, on the
// offscreen platform: the adapter box follows interfaces as the kernel adds
// and deletes them, a capture goes on meanwhile, and a capture whose
// interface is deleted ends with the reason in the status line.
#include <QComboBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>
#include <string>

#include "app/Application.h"
#include "app/Messages.h"
#include "app/Unit1.h"
#include "tests/support/TestNetwork.h"

using namespace gander;

namespace {

constexpr int Patience = 10000;  // ms; only catches a hang

QPushButton* Button(TMainForm& form, const char* name) {
  return form.findChild<QPushButton*>(QString::fromLatin1(name));
}

QComboBox* Adapters(TMainForm& form) {
  return form.findChild<QComboBox*>(QStringLiteral("cbxAdapter"));
}

bool Listed(TMainForm& form, const QString& name) {
  return Adapters(form)->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0;
}

}  // namespace

class TMainFormNetworkTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TEventLoopHandOff> FHandOff;
  std::unique_ptr<QTemporaryDir> FDir;
  QStringList FMessages;

  // A window with the test's capture interface chosen, capturing on it
  // when asked.
  std::unique_ptr<TMainForm> MakeForm(bool capturing) {
    auto form = std::make_unique<TMainForm>(FDir->filePath(QStringLiteral("GanderTest.ini")));
    form->show();
    QComboBox* box = Adapters(*form);
    box->setCurrentIndex(box->findText(QString::fromLatin1(TestCaptureInterface)));
    if (capturing) {
      QTest::mouseClick(Button(*form, "btnOpen"), Qt::LeftButton);
    }
    return form;
  }

  // Sends one frame to the captured interface and waits for its row.
  static bool SendAndSee(TMainForm& form) {
    const int rows = form.Rows().rowCount();
    TFrameSender peer(TestPeerInterface);
    const uint8_t payload[] = {'g', 'a', 'n', 'd', 'e', 'r'};
    peer.Send(EthernetFrame(BroadcastMac, TestPeerMac, 0x88B5, payload));
    return QTest::qWaitFor([&] { return form.Rows().rowCount() > rows; }, Patience);
  }

 private slots:
  void initTestCase() {
    if (!TestNetworkReady()) {
      QSKIP(qPrintable(QString::fromStdString("no private test network: " + TestNetworkProblem())));
    }
    FHandOff = std::make_unique<TEventLoopHandOff>();
    SetShowMessage([this](const QString& text) { FMessages << text; });
  }
  void cleanupTestCase() {
    SetShowMessage(nullptr);
    FHandOff.reset();
  }
  void init() {
    FDir = std::make_unique<QTemporaryDir>();
    QVERIFY(FDir->isValid());
    FMessages.clear();
  }

  void InterfacesComingAndGoingShowInTheBoxAndKeepTheChoice_data() {
    QTest::addColumn<bool>("capturing");
    QTest::newRow("idle") << false;
    QTest::newRow("capturing") << true;
  }

  void InterfacesComingAndGoingShowInTheBoxAndKeepTheChoice() {
    QFETCH(bool, capturing);
    auto form = MakeForm(capturing);
    const QString chosen = QString::fromLatin1(TestCaptureInterface);
    QCOMPARE(form->Gander1().Active(), capturing);
    {
      TSpareLink link("gndbox0");
      QTRY_VERIFY_WITH_TIMEOUT(Listed(*form, QString::fromStdString(link.Name())), Patience);
      QCOMPARE(Adapters(*form)->currentText(), chosen);
      QCOMPARE(QString::fromStdString(form->Gander1().AdapterName()), chosen);
      if (capturing) {
        QVERIFY(form->Gander1().Active());
        QVERIFY(SendAndSee(*form));
      }
    }
    QTRY_VERIFY_WITH_TIMEOUT(!Listed(*form, QStringLiteral("gndbox0")), Patience);
    QCOMPARE(Adapters(*form)->currentText(), chosen);
    QCOMPARE(Adapters(*form)->itemText(form->Gander1().AdapterIndex()), chosen);
    if (capturing) {
      QVERIFY(form->Gander1().Active());
      QVERIFY(SendAndSee(*form));
      QCOMPARE(form->Gander1().LastError(), std::string());
    }
    QVERIFY(FMessages.isEmpty());
  }

  void DeletingTheCapturedInterfaceEndsCaptureAndSaysWhy() {
    auto form = MakeForm(false);
    TSpareLink link("gndbox1");
    QTRY_VERIFY_WITH_TIMEOUT(Listed(*form, QString::fromStdString(link.Name())), Patience);
    Adapters(*form)->setCurrentIndex(
        Adapters(*form)->findText(QString::fromStdString(link.Name())));
    QTest::mouseClick(Button(*form, "btnOpen"), Qt::LeftButton);
    QVERIFY2(form->Gander1().Active(), form->Gander1().LastError().c_str());

    link.Delete();
    QTRY_VERIFY_WITH_TIMEOUT(Button(*form, "btnOpen")->isEnabled(), Patience);
    QVERIFY(!Button(*form, "btnClose")->isEnabled());
    QVERIFY(!form->Gander1().Active());
    QCOMPARE(form->Reason(), QStringLiteral("Capture ended: Adapter \"gndbox1\" went away"));
    QTRY_VERIFY_WITH_TIMEOUT(!Listed(*form, QString::fromStdString(link.Name())), Patience);
    QCOMPARE(form->Gander1().AdapterIndex(), -1);
    QCOMPARE(Adapters(*form)->currentText(), QString());
    QVERIFY(FMessages.isEmpty());
  }
};

int main(int argc, char** argv) {
  // Before any thread exists: a user namespace cannot be entered later.
  if (!EnterTestNetwork()) {
    std::fprintf(stderr, "no private test network: %s\n", TestNetworkProblem().c_str());
  }
  QApplication application(argc, argv);
  TMainFormNetworkTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "MainFormNetwork_test.moc"
