// Where a restored window goes: on the screen its saved corner lies on, cut
// to that screen and moved onto it, whatever 32-bit values the file held.
#include "app/WindowPlacement.h"

#include <gtest/gtest.h>

#include <QWidget>
#include <limits>
#include <ostream>
#include <string>

namespace gander {

namespace {

// A wide primary screen with a panel along its top, and a smaller screen to
// its right.
const QRect Primary(0, 32, 1920, 1048);
const QRect Second(1920, 0, 1280, 1024);
const QList<QRect> TwoScreens{Primary, Second};
const QSize Minimum(70, 130);

struct TPlaceCase {
  std::string FName;
  QRect FSaved;
  QMargins FFrame;
  QRect FExpected;
};

void PrintTo(const TPlaceCase& c, std::ostream* out) {
  *out << c.FName;
}

class TFitTest : public testing::TestWithParam<TPlaceCase> {};

TEST_P(TFitTest, OnTwoScreens) {
  const TPlaceCase& c = GetParam();
  const QRect place = FitWindowToScreens(c.FSaved.x(), c.FSaved.y(), c.FSaved.width(),
                                         c.FSaved.height(), Minimum, c.FFrame, TwoScreens);
  EXPECT_EQ(place, c.FExpected) << place.x() << "," << place.y() << " " << place.width() << "x"
                                << place.height();
}

const TPlaceCase FitCases[] = {
    {"FitsAsSaved", {100, 200, 640, 480}, {}, {100, 200, 640, 480}},
    {"FitsOnTheSecondScreen", {2000, 100, 1000, 800}, {}, {2000, 100, 1000, 800}},
    {"CutToTheSecondScreen", {2000, 100, 3000, 3000}, {}, {1920, 0, 1280, 1024}},
    {"MovedBackOverTheRightEdge", {3000, 500, 640, 480}, {}, {2560, 500, 640, 480}},
    {"UnderThePanelGoesBelowIt", {100, 0, 640, 480}, {}, {100, 32, 640, 480}},
    {"OffEveryScreenGoesToThePrimary", {-5000, 5000, 640, 480}, {}, {0, 600, 640, 480}},
    {"BelowTheSmallerScreenGoesToThePrimary", {2000, 1050, 640, 480}, {}, {1280, 600, 640, 480}},
    {"RaisedToTheMinimum", {100, 200, -5, 0}, {}, {100, 200, 70, 130}},
    // The rectangles are client areas: the frame goes around them.
    {"FrameFitsToo", {0, 32, 1920, 1048}, {2, 30, 2, 2}, {2, 62, 1916, 1016}},
    {"FramedWindowMovedOn", {1800, 900, 640, 480}, {2, 30, 2, 2}, {1278, 598, 640, 480}},
    {"FirstStartShowsTheTitleBar", {0, 0, 640, 480}, {1, 20, 1, 1}, {1, 52, 640, 480}},
    {"FramedAndOnScreenStaysExactly", {1, 52, 640, 480}, {1, 20, 1, 1}, {1, 52, 640, 480}},
};

INSTANTIATE_TEST_SUITE_P(Screens, TFitTest, testing::ValuesIn(FitCases),
                         [](const auto& info) { return info.param.FName; });

// Every mix of hostile values ends up whole on one screen, frame included,
// and no smaller than the minimum.
TEST(FitWindowToScreens, HostileValuesEndOnAScreen) {
  constexpr int32_t Max = std::numeric_limits<int32_t>::max();
  constexpr int32_t Min = std::numeric_limits<int32_t>::min();
  const int32_t values[] = {Min, -100000, -1, 0, 1, 1919, 1920, 100000, QWIDGETSIZE_MAX + 1, Max};
  for (int32_t left : values) {
    for (int32_t top : values) {
      for (int32_t width : values) {
        for (int32_t height : values) {
          const QMargins frame(1, 20, 1, 1);
          const QRect place =
              FitWindowToScreens(left, top, width, height, Minimum, frame, TwoScreens);
          const QRect framed = place.marginsAdded(frame);
          EXPECT_TRUE(Primary.contains(framed) || Second.contains(framed))
              << left << "," << top << " " << width << "x" << height;
          EXPECT_GE(place.width(), Minimum.width());
          EXPECT_GE(place.height(), Minimum.height());
        }
      }
    }
  }
}

TEST(FitWindowToScreens, MinimumLargerThanTheScreenWins) {
  const QRect small(0, 0, 800, 600);
  EXPECT_EQ(FitWindowToScreens(300, 300, 640, 480, QSize(900, 700), {}, {small}),
            QRect(0, 0, 900, 700));
}

TEST(FitWindowToScreens, WithoutScreensQtsLimitHolds) {
  constexpr int32_t Max = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(FitWindowToScreens(Max, Max, Max, Max, Minimum, {}, {}),
            QRect(0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  EXPECT_EQ(FitWindowToScreens(-1, -1, 640, 480, Minimum, {}, {}), QRect(0, 0, 640, 480));
}

}  // namespace

}  // namespace gander
