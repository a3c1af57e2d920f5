// GanderTest.ini's text: what the window keeps between runs and how it is
// read from and written into the file's lines. Both windows (Qt's and the
// Win32 one) use these rules; each opens and replaces the file the way its
// platform does (app/Settings.h, app/Win32SettingsFile.h).
//
// The file is INI text: [Coord] Left, Top, Width, Height, ListViewHeight and
// [Option] AdapterIndex, each a 32-bit integer, and [Option] Filter, the
// capture filter's text (one line, blanks around it dropped). Sections and
// keys match without regard to ASCII case and the first one of a name
// counts, as the private-profile functions the file format comes from did.
// Every other line of the file is kept byte for byte by a save.
//
// Standard C++ only; no state. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gander {

struct TWindowSettings {
  int32_t Left = 0, Top = 0, Width = 640, Height = 480, ListViewHeight = 220, AdapterIndex = 0;
  std::string Filter;  // empty: every frame
};

// A settings file is a few hundred bytes; anything far larger is not ours to
// rewrite, and reading it whole must stay bounded.
inline constexpr size_t MaxSettingsFileSize = size_t{1} << 20;

// The settings a file's text holds: a missing key or a value that
// ParseIniInteger refuses gives that value's default.
TWindowSettings ReadSettingsText(std::string_view text);

// oldText (empty for a new file) with the six integers written as decimal
// text and the filter (its line breaks made blanks, so it stays one value;
// not at all when it is empty and the text has none), every other line as
// it was.
std::string UpdateSettingsText(std::string_view oldText, const TWindowSettings& s);

// Value text to integer: leading spaces skipped; "-" or "+" then decimal
// digits; or "$", "x", "X", "0x", "0X" then one to eight hexadecimal digits
// taken as a 32-bit pattern; or decimal digits. Anything else, and a decimal
// value outside int32_t, gives defaultValue.
int32_t ParseIniInteger(std::string_view text, int32_t defaultValue);

}  // namespace gander
