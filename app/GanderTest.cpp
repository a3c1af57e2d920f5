// GanderTest: the test-bed window of the capture component.
#include <QApplication>

#include "app/Application.h"
#include "app/Settings.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  TEventLoopHandOff handOff;
  return RunMainForm(SettingsFilePath());
}
