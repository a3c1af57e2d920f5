/*
 * Installs the scripted adapters and message hook for a window test, and removes the hook
 * afterwards.
 */
#include "tests/app/ScriptedWindow.h"

#include <string>

#include "app/Messages.h"

namespace gander {

TScriptedWindowSetup::TScriptedWindowSetup() {
  using namespace std::string_literals;
  // The s suffix keeps the text past the first NUL.
  Driver.AdapterNames = u"eth0\0eth1\0lo\0\0"s;
  SetShowMessage([this](const QString& text) { Messages << text; });
}

TScriptedWindowSetup::~TScriptedWindowSetup() {
  // The hook captures this, so it must go before Messages does.
  SetShowMessage(nullptr);
}

QString TScriptedWindowSetup::SettingsPath() const {
  return Dir.filePath(QStringLiteral("GanderTest.ini"));
}

}  // namespace gander
