// The status bar's rate graph: frames the driver received and dropped per
// second over the last minute, one pixel column per SamplesPerColumn
// refreshes of the counters (their highest rates, so no burst is averaged
// away), the newest at the right, so a burst or a run of drops shows at a
// glance. Squeezed narrower than the whole minute, it shows the newest part.
// Drawn with QPainter from the counts the counters already take (Qt Charts
// would add a library for one small picture).
//
// Thread rules: a widget of the UI thread; every call comes from there.
#pragma once

#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <deque>

namespace gander {

// What one refresh saw, in frames per second.
struct TRateSample {
  uint64_t Received = 0;  // the dropped ones included, as the counter shows
  uint64_t Dropped = 0;
};

// The last Capacity samples, oldest first.
class TRateHistory {
 public:
  explicit TRateHistory(size_t capacity) : FCapacity(capacity) {}

  // Adds sample as the newest; the oldest goes once Capacity are kept.
  void Add(TRateSample sample);
  void Clear() {
    FSamples.clear();
    FAdded = 0;
  }
  const std::deque<TRateSample>& Samples() const { return FSamples; }
  size_t Capacity() const { return FCapacity; }
  // The largest rate kept, received or dropped; 0 when none.
  uint64_t Peak() const;
  // Samples added since the start or the last Clear, the ones gone included.
  uint64_t Added() const { return FAdded; }

 private:
  size_t FCapacity;
  uint64_t FAdded = 0;
  std::deque<TRateSample> FSamples;
};

class TRateGraph : public QWidget {
  Q_OBJECT

 public:
  // The colours the graph draws received and dropped frames in.
  static constexpr QRgb ReceivedColour = 0x2e8b57;  // sea green
  static constexpr QRgb DroppedColour = 0xd01c1c;   // red

  static constexpr int SamplesPerColumn = 2;

  // capacity: how many samples make the minute shown.
  explicit TRateGraph(size_t capacity, QWidget* parent = nullptr);

  void Add(TRateSample sample);
  void Clear();
  const TRateHistory& History() const { return FHistory; }

  // How many pixels of height a rate takes against peak: in proportion,
  // and at least one for any frame at all, so a trickle still shows.
  static int BarHeight(uint64_t rate, uint64_t peak, int height);

  // The highest rates of the samples column shows, counted from the right
  // edge (0: the newest). A column holds the same samples from refresh to
  // refresh (they are paired by when they came), so the picture does not
  // flicker as it moves left.
  TRateSample Column(int column) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void UpdateToolTip();

  TRateHistory FHistory;
};

}  // namespace gander
