// GanderTest.ini on Linux: where the Qt window keeps it, and reading and
// replacing it there. What the file holds and how its lines are read and
// written are app/SettingsText.h's, which the Win32 window shares.
//
// These functions keep no state; call them from any one thread at a time per
// file (the window calls them on the UI thread).
#pragma once

#include <QString>

#include "app/SettingsText.h"

namespace gander {

// Where the window keeps GanderTest.ini: beside the running executable when
// the user may write that directory (the build tree, a copy of one's own);
// otherwise, as for an installed program in a root-owned bin/, where no save
// could ever land, in the user's configuration directory. That directory
// is made (mode 0700) when missing, so the first save has somewhere to go.
QString SettingsFilePath();
// The choice itself: executableDir + "GanderTest.ini" when IsWritableDir
// says so, else xdgConfigHome + "GanderTest.ini" when it is an absolute path
// (the XDG rule: a relative one is ignored), else home + ".config/GanderTest.ini".
QString ChooseSettingsFilePath(const QString& executableDir, const QString& xdgConfigHome,
                               const QString& home);
// Makes the directory path lies in, and those above it, when missing; the
// last one only its owner's (0700). Whether it is there now.
bool MakeSettingsDirectory(const QString& path);
// Whether a save may create or replace files in directory: it exists, it
// has a write bit set, and this process may write it.
bool IsWritableDir(const QString& directory);

// A missing or unreadable file, a missing key or a value that ParseIniInteger
// refuses gives that value's default. A symbolic link at path is followed.
TWindowSettings ReadWindowSettings(const QString& path);

// Writes the six integers as decimal text and the filter (its line breaks
// made blanks, so it stays one value; not at all when it is empty and the
// file has none) into a copy of the file and puts the
// copy in the file's place in one step, so an interrupted save leaves the old
// file whole. A file or directory that is read-only (for root too: no write
// bit set at all) is left alone. So is a symbolic link at path, dangling or
// not: someone put it there on purpose, so the save neither writes the file
// it names (which could be any file its owner may write) nor replaces the
// link with a file of its own. Returns false when nothing was saved.
bool WriteWindowSettings(const QString& path, const TWindowSettings& s);

}  // namespace gander
