// GanderTest on Windows: the test-bed window of the capture component.
#include <windows.h>

#include <commctrl.h>

#include <exception>

#include "app/Win32MainForm.h"
#include "app/Win32SettingsFile.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  try {
    gander::TMainForm form(instance, gander::SettingsFilePath());
    form.Show(showCommand);
    return form.Run();
  } catch (const std::exception& error) {
    // Raised while the window was made, e.g. "No Adpaters": shown, and the
    // program ends.
    MessageBoxA(nullptr, error.what(), "GanderTest", MB_OK | MB_ICONERROR);
    return 1;
  }
}
