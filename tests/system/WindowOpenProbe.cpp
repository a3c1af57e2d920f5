// The GanderTest window as a user drives it: picks the adapter, presses
// "&Open" and prints the reason line; once capture runs, waits up to 10 s
// for the first row and prints how many rows came. Lets a test run the real
// window as another user, with or without CAP_NET_RAW.
//
// Usage: WindowOpenProbe ADAPTER SETTINGS_FILE
// Exits 0 when rows came, 1 when capture did not start or no row came, 2
// when the window could not be built.
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <exception>

#include "app/Application.h"
#include "app/Unit1.h"

using namespace gander;

namespace {

int WaitForRows(TMainForm& form) {
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&form] {
    if (form.Rows().StoredRows() > 0) {
      QCoreApplication::quit();
    }
  });
  poll.start(20);
  QTimer::singleShot(10000, [] { QCoreApplication::quit(); });
  QApplication::exec();
  std::printf("rows %zu\n", form.Rows().StoredRows());
  return form.Rows().StoredRows() > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc != 3) {
    std::fputs("usage: WindowOpenProbe ADAPTER SETTINGS_FILE\n", stderr);
    return 2;
  }
  TEventLoopHandOff handOff;
  try {
    TMainForm form(QString::fromLocal8Bit(argv[2]));
    auto* adapters = form.findChild<QComboBox*>(QStringLiteral("cbxAdapter"));
    auto* open = form.findChild<QPushButton*>(QStringLiteral("btnOpen"));
    if (adapters == nullptr || open == nullptr) {
      std::fputs("WindowOpenProbe: the window has no cbxAdapter or btnOpen\n", stderr);
      return 2;
    }
    adapters->setCurrentIndex(adapters->findText(QString::fromLocal8Bit(argv[1])));
    open->click();
    std::printf("status %s\n", qPrintable(form.Reason()));
    std::fflush(stdout);
    return form.Gander1().Active() ? WaitForRows(form) : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "WindowOpenProbe: %s\n", error.what());
    return 2;
  }
}
