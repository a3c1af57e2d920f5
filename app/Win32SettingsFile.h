// GanderTest.ini on Windows: beside the executable, the platform's own rule
// for the file, read and replaced with the system's file functions. What
// the file holds and how its lines change are app/SettingsText.h's, which
// the Qt window shares.
//
// No state; call from one thread at a time per file (the window calls from
// its UI thread).
#pragma once

#include <string>

#include "app/SettingsText.h"

namespace gander {

// The running executable's directory followed by "GanderTest.ini"; just
// the name (the current directory) when the system cannot say where the
// executable is.
std::wstring SettingsFilePath();

// A missing, unreadable or oversized file, a missing key or a value that
// ParseIniInteger refuses gives that value's default.
TWindowSettings ReadWindowSettings(const std::wstring& path);

// Writes the settings into a copy beside the file and moves the copy over
// it in one step, so a save cut short leaves the old file whole. A file
// marked read-only, or one that is not a plain file, is left alone. Returns
// false when nothing was saved.
bool WriteWindowSettings(const std::wstring& path, const TWindowSettings& s);

}  // namespace gander
