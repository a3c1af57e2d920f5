// What a test of the window against the scripted driver starts from: the
// driver with adapters eth0, eth1 and lo, a scratch directory for the
// settings file, and the messages the program would show, collected
// instead of shown.
//
// Thread rules: the UI thread; one at a time, since the driver and the
// message hook are the process's.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "tests/support/FakeDriver.h"

namespace gander {

struct TScriptedWindowSetup {
  TScriptedWindowSetup();
  ~TScriptedWindowSetup();
  TScriptedWindowSetup(const TScriptedWindowSetup&) = delete;
  TScriptedWindowSetup& operator=(const TScriptedWindowSetup&) = delete;

  // The settings file the window under test uses.
  QString SettingsPath() const;

  TFakeDriver Driver;
  QTemporaryDir Dir;
  QStringList Messages;
};

}  // namespace gander
