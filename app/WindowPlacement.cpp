#include "app/WindowPlacement.h"

#include <QWidget>

#include <algorithm>

namespace gander {

namespace {

// A length between the window's minimum and the room there is; the minimum
// wins when it is larger than the room.
int FitLength(int32_t length, int minimum, int room) {
  const int lower = std::max(minimum, 1);
  const int upper = std::max(lower, std::min(room, QWIDGETSIZE_MAX));
  return std::clamp<int>(length, lower, upper);
}

// A start that puts [start, start + length) within [areaStart, areaStart +
// areaLength), or at areaStart when it cannot fit. In 64 bits, since the
// saved start may be anywhere in 32.
int FitStart(int64_t start, int length, int areaStart, int areaLength) {
  const int64_t last = int64_t{areaStart} + areaLength - length;
  return static_cast<int>(
      std::clamp<int64_t>(start, areaStart, std::max<int64_t>(areaStart, last)));
}

}  // namespace

QRect FitWindowToScreens(int32_t left, int32_t top, int32_t width, int32_t height, QSize minimum,
                         QMargins frame, const QList<QRect>& screens) {
  // Without a screen (none attached yet) only Qt's own limit is left.
  QRect area(0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  if (!screens.isEmpty()) {
    const auto holder = std::ranges::find_if(
        screens, [&](const QRect& screen) { return screen.contains(left, top); });
    area = holder != screens.end() ? *holder : screens.front();
  }
  const int frameWidth = frame.left() + frame.right();
  const int frameHeight = frame.top() + frame.bottom();
  const int fittedWidth = FitLength(width, minimum.width(), area.width() - frameWidth);
  const int fittedHeight = FitLength(height, minimum.height(), area.height() - frameHeight);
  // The frame's corner is fitted, then the client area placed inside it.
  const int64_t frameLeft = int64_t{left} - frame.left();
  const int64_t frameTop = int64_t{top} - frame.top();
  return QRect(
      FitStart(frameLeft, fittedWidth + frameWidth, area.left(), area.width()) + frame.left(),
      FitStart(frameTop, fittedHeight + frameHeight, area.top(), area.height()) + frame.top(),
      fittedWidth, fittedHeight);
}

}  // namespace gander
