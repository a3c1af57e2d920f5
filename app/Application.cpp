#include "app/Application.h"

#include <QApplication>
#include <QMetaObject>

#include <exception>
#include <memory>

#include "app/Messages.h"
#include "app/Unit1.h"
#include "platform/MainThread.h"

namespace gander {

namespace {

void DrainHandOffs() {
  RunHandler([] { CheckSynchronize(); });
}

}  // namespace

TEventLoopHandOff::TEventLoopHandOff() {
  SetWakeMainThread([] {
    // Posting an event is safe from any thread and never blocks.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &DrainHandOffs, Qt::QueuedConnection);
  });
  // Hand-offs queued before the hook was in place.
  QMetaObject::invokeMethod(QCoreApplication::instance(), &DrainHandOffs, Qt::QueuedConnection);
}

TEventLoopHandOff::~TEventLoopHandOff() {
  SetWakeMainThread(nullptr);
}

int RunMainForm(const QString& settingsPath) {
  std::unique_ptr<TMainForm> form;
  try {
    form = std::make_unique<TMainForm>(settingsPath);
  } catch (const std::exception& error) {
    ShowMessage(QString::fromLocal8Bit(error.what()));
    return 1;
  }
  form->show();
  return QApplication::exec();
}

}  // namespace gander
