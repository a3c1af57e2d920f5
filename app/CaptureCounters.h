// The status bar's live counters: rows in the list, frames the driver
// received and dropped, the rate of received frames, and a graph of the
// received and dropped rates over the last minute. They refresh every
// RefreshInterval while capture runs and keep their last counts (and the
// graph its minute) after it; a new capture starts the graph afresh.
//
// Thread rules: a QObject of the UI thread; every call comes from there, and
// the count source is called there too.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

class QLabel;
class QLocale;
class QStatusBar;

namespace gander {

class TRateGraph;

// What the counters show, read at each refresh.
struct TCaptureCounts {
  uint64_t Rows = 0;
  uint64_t Received = 0;  // by the driver, the dropped ones included
  uint64_t Dropped = 0;
  bool Capturing = false;  // refreshing stops once this turns false
};

class TCaptureCounters : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds RefreshInterval{250};
  // The refreshes the graph shows: a minute's.
  static constexpr size_t GraphSamples = std::chrono::minutes(1) / RefreshInterval;
  using TCountSource = std::function<TCaptureCounts()>;

  // Adds the labels to statusBar, which owns them, and shows the counts
  // source gives now.
  TCaptureCounters(QStatusBar* statusBar, TCountSource source);

  // Capture has started: refreshes now and every RefreshInterval; the rate
  // counts from here.
  void Start();
  // Capture has ended: refreshes once more with the final counts, which
  // stay; the rate shows 0.
  void Stop();
  // Shows the current counts now, the rate as it was (e.g. after the list
  // was cleared).
  void Refresh();

  // count with the locale's thousands separator, even in the C locale,
  // whose default leaves it out.
  static QString FormatCount(uint64_t count, const QLocale& locale);
  // Frames per second between two readings of a count taken elapsed apart,
  // rounded; 0 when the count went down (a failed reading) or no time passed.
  static uint64_t FramesPerSecond(uint64_t before, uint64_t after,
                                  std::chrono::nanoseconds elapsed);

 private:
  void Tick();
  void Show(const TCaptureCounts& counts);

  TCountSource FSource;
  QLabel* FRows;
  QLabel* FReceived;
  QLabel* FDropped;
  QLabel* FRate;
  TRateGraph* FGraph;
  QTimer FTimer;
  QElapsedTimer FSince;  // since the reading FLastReceived came from
  uint64_t FLastReceived = 0;
  uint64_t FLastDropped = 0;
  uint64_t FRateNow = 0;
};

}  // namespace gander
