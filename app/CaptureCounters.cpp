#include "app/CaptureCounters.h"

#include <QLabel>
#include <QLocale>
#include <QStatusBar>

#include "app/RateGraph.h"
#include "app/StatusText.h"

#include <utility>

namespace gander {

namespace {

QLabel* AddCounterLabel(QStatusBar* statusBar, const char* name, const QString& toolTip) {
  auto* label = new QLabel(statusBar);
  label->setObjectName(QString::fromLatin1(name));
  label->setToolTip(toolTip);
  statusBar->addWidget(label);
  return label;
}

}  // namespace

TCaptureCounters::TCaptureCounters(QStatusBar* statusBar, TCountSource source)
    : FSource(std::move(source)),
      FRows(AddCounterLabel(statusBar, "lblRows", QStringLiteral("Rows in the list"))),
      FReceived(AddCounterLabel(statusBar, "lblReceived",
                                QStringLiteral("Frames the driver received, the dropped ones "
                                               "included"))),
      FDropped(AddCounterLabel(statusBar, "lblDropped",
                               QStringLiteral("Frames the driver dropped: its buffer was full"))),
      FRate(AddCounterLabel(statusBar, "lblRate",
                            QStringLiteral("Frames the driver received per second, over the "
                                           "last refresh"))),
      FGraph(new TRateGraph(GraphSamples, statusBar)) {
  statusBar->addWidget(FGraph);
  FTimer.setInterval(RefreshInterval);
  connect(&FTimer, &QTimer::timeout, this, &TCaptureCounters::Tick);
  Refresh();
}

void TCaptureCounters::Start() {
  const TCaptureCounts counts = FSource();
  FLastReceived = counts.Received;
  FLastDropped = counts.Dropped;
  FSince.start();
  FRateNow = 0;
  FGraph->Clear();
  Show(counts);
  FTimer.start();
}

void TCaptureCounters::Stop() {
  FTimer.stop();
  FRateNow = 0;
  Refresh();
}

void TCaptureCounters::Refresh() {
  Show(FSource());
}

void TCaptureCounters::Tick() {
  const TCaptureCounts counts = FSource();
  if (!counts.Capturing) {
    // Capture ended without "&Close", e.g. after a handler error.
    Stop();
    return;
  }
  const std::chrono::nanoseconds elapsed(FSince.nsecsElapsed());
  FRateNow = FramesPerSecond(FLastReceived, counts.Received, elapsed);
  FGraph->Add({FRateNow, FramesPerSecond(FLastDropped, counts.Dropped, elapsed)});
  FLastReceived = counts.Received;
  FLastDropped = counts.Dropped;
  FSince.restart();
  Show(counts);
}

void TCaptureCounters::Show(const TCaptureCounts& counts) {
  const QLocale locale;
  FRows->setText(QStringLiteral("Rows: ") + FormatCount(counts.Rows, locale));
  FReceived->setText(QStringLiteral("Received: ") + FormatCount(counts.Received, locale));
  FDropped->setText(QStringLiteral("Dropped: ") + FormatCount(counts.Dropped, locale));
  FRate->setText(QStringLiteral("Rate: ") + FormatCount(FRateNow, locale) +
                 QStringLiteral(" frames/s"));
}

QString TCaptureCounters::FormatCount(uint64_t count, const QLocale& locale) {
  QLocale grouping = locale;
  grouping.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
  return grouping.toString(static_cast<qulonglong>(count));
}

uint64_t TCaptureCounters::FramesPerSecond(uint64_t before, uint64_t after,
                                           std::chrono::nanoseconds elapsed) {
  return gander::FramesPerSecond(before, after, elapsed);
}

}  // namespace gander
