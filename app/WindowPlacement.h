// Where the window goes when it is restored from GanderTest.ini: the file
// holds whatever someone wrote there, and a window far larger than a screen
// (or past the largest size Qt takes) cannot even be painted, while one off
// every screen cannot be reached.
//
// Thread rules: none; a pure function of its arguments.
#pragma once

#include <QList>
#include <QMargins>
#include <QRect>
#include <QSize>
#include <cstdint>

namespace gander {

// The saved geometry kept within one screen's available area: the screen the
// saved corner lies on, or the first screen (the primary) when it lies on
// none. The size is cut so that it and the frame fit that area and raised to
// minimum (at least 1 x 1); the position then moves only as far as needed to
// put the whole framed window, title bar included, on the area. A minimum
// larger than the area wins over the area. With no screens the area is the
// largest window Qt takes, at 0, 0. Any int32_t values are safe.
//
// As with QWidget::geometry, the saved rectangle and the result are the
// client area, inside the frame: the frame's size is known only once a
// window manager has put one around the window, while the client area is
// what Qt sets and reads back exactly, so what is saved is what is restored.
QRect FitWindowToScreens(int32_t left, int32_t top, int32_t width, int32_t height, QSize minimum,
                         QMargins frame, const QList<QRect>& screens);

}  // namespace gander
