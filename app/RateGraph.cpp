/*
 * Keeps a bounded queue of rate samples and paints it as one-pixel columns. Adding or clearing
 * changes the history first, then rebuilds the tooltip from its peak and schedules a repaint.
 * Painting reads the history back column by column and scales both rates to one shared peak, so
 * green and red bars stay comparable.
 */
#include "app/RateGraph.h"

#include <QColor>
#include <QLocale>
#include <QPainter>

#include <algorithm>

namespace gander {

namespace {

constexpr int GraphHeight = 16;

}  // namespace

void TRateHistory::Add(TRateSample sample) {
  // A zero capacity keeps nothing; without this return the full check below would pop from an
  // empty deque.
  if (FCapacity == 0) {
    return;
  }
  if (FSamples.size() == FCapacity) {
    FSamples.pop_front();
  }
  FSamples.push_back(sample);
  ++FAdded;
}

uint64_t TRateHistory::Peak() const {
  uint64_t peak = 0;
  for (const TRateSample& sample : FSamples) {
    peak = std::max({peak, sample.Received, sample.Dropped});
  }
  return peak;
}

TRateGraph::TRateGraph(size_t capacity, QWidget* parent) : QWidget(parent), FHistory(capacity) {
  setObjectName(QStringLiteral("RateGraph"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  UpdateToolTip();
}

void TRateGraph::Add(TRateSample sample) {
  FHistory.Add(sample);
  UpdateToolTip();
  update();
}

void TRateGraph::Clear() {
  FHistory.Clear();
  UpdateToolTip();
  update();
}

int TRateGraph::BarHeight(uint64_t rate, uint64_t peak, int height) {
  if (rate == 0 || peak == 0 || height <= 0) {
    return 0;
  }
  const double share = static_cast<double>(std::min(rate, peak)) / static_cast<double>(peak);
  // Adding 0.5 rounds to the nearest pixel, and the clamp lifts tiny rates: at height 14 and peak
  // 100, rate 50 gives 7, while rate 1 gives 0.64, cut to 0 and raised to 1.
  return std::clamp(static_cast<int>(share * height + 0.5), 1, height);
}

TRateSample TRateGraph::Column(int column) const {
  const auto& samples = FHistory.Samples();
  TRateSample highest;
  if (samples.empty() || column < 0) {
    return highest;
  }
  // Samples by the count of all added: the first kept is number oldest.
  const uint64_t added = FHistory.Added();
  const uint64_t oldest = added - samples.size();
  // Samples are kept here, so added is at least 1 and the subtraction cannot wrap. With 5 added,
  // the newest bucket is 4 / 2 = 2 and holds number 4 alone until number 5 joins it.
  const uint64_t newestBucket = (added - 1) / SamplesPerColumn;
  if (static_cast<uint64_t>(column) > newestBucket) {
    return highest;
  }
  const uint64_t first = (newestBucket - column) * SamplesPerColumn;
  // The capacity may have pushed out part of a bucket, and an index below oldest would wrap. With
  // 61 added and 60 kept, oldest is 1, so bucket 0 reads number 1 only.
  for (uint64_t number = std::max(first, oldest);
       number < first + SamplesPerColumn && number < added; ++number) {
    const TRateSample& sample = samples[number - oldest];
    highest.Received = std::max(highest.Received, sample.Received);
    highest.Dropped = std::max(highest.Dropped, sample.Dropped);
  }
  return highest;
}

QSize TRateGraph::sizeHint() const {
  // The whole minute, with the frame's pixel on each side.
  const int columns =
      static_cast<int>((FHistory.Capacity() + SamplesPerColumn - 1) / SamplesPerColumn);
  return QSize(columns + 2, GraphHeight);
}

QSize TRateGraph::minimumSizeHint() const {
  return QSize(std::min(sizeHint().width(), 32), GraphHeight);
}

void TRateGraph::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = rect().adjusted(1, 1, -1, -1);
  painter.fillRect(rect(), palette().color(QPalette::Mid));
  painter.fillRect(area, palette().color(QPalette::Base));
  const uint64_t peak = FHistory.Peak();
  // The newest at the right edge, older ones to its left; columns past the
  // kept samples are empty.
  for (int column = 0; column < area.width(); ++column) {
    const TRateSample sample = Column(column);
    const int x = area.right() - column;
    const int received = BarHeight(sample.Received, peak, area.height());
    const int dropped = BarHeight(sample.Dropped, peak, area.height());
    painter.fillRect(QRect(x, area.bottom() - received + 1, 1, received), QColor(ReceivedColour));
    // Drawn after the green, over the same pixels: Received includes the dropped frames, so red
    // covers its lower part.
    painter.fillRect(QRect(x, area.bottom() - dropped + 1, 1, dropped), QColor(DroppedColour));
  }
}

void TRateGraph::UpdateToolTip() {
  const QLocale locale;
  setToolTip(QStringLiteral("Frames per second over the last minute: received (green), "
                            "dropped (red); peak %1 frames/s")
                 .arg(locale.toString(static_cast<qulonglong>(FHistory.Peak()))));
}

}  // namespace gander
