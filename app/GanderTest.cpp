// GanderTest: the test-bed window of the capture component.
#include <QApplication>

#include <cstdio>

#include "app/Application.h"
#include "app/Settings.h"
#include "platform/Privilege.h"

int main(int argc, char** argv) {
  // Before QApplication exists: no plugin it loads (QT_PLUGIN_PATH and the
  // like) may ever run with a capability, and capset acts on this thread
  // alone, so it must come while it is the only one.
  if (!gander::ClearCapabilitiesAtStart("GanderTest", stderr)) {
    return 1;
  }
  if (gander::RunningAsRoot()) {
    std::fputs(
        "GanderTest: warning: running as root; the window needs no privilege, run it as "
        "yourself\n",
        stderr);
  }
  QApplication application(argc, argv);
  gander::TEventLoopHandOff handOff;
  return gander::RunMainForm(gander::SettingsFilePath());
}
