#include "app/Messages.h"

#include <QMessageBox>

#include <utility>

namespace gander {

namespace {

TShowMessage& CurrentShowMessage() {
  static TShowMessage show;
  return show;
}

}  // namespace

void SetShowMessage(TShowMessage show) {
  CurrentShowMessage() = std::move(show);
}

void ShowMessage(const QString& text) {
  if (const TShowMessage& show = CurrentShowMessage()) {
    show(text);
    return;
  }
  QMessageBox::critical(nullptr, QStringLiteral("GanderTest"), text);
}

}  // namespace gander
