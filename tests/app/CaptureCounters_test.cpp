// The status bar's counters over a scripted count source: number texts in
// more than one locale, the rate arithmetic at its edges, and refreshing
// that stops when capture ends on its own.
#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QStatusBar>
#include <QTest>

#include <chrono>
#include <cstdint>
#include <limits>

#include "app/CaptureCounters.h"
#include "app/RateGraph.h"

using namespace gander;

using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::chrono::nanoseconds)

class TCaptureCountersTest : public QObject {
  Q_OBJECT

 private:
  static QString Text(QMainWindow& window, const char* name) {
    return window.findChild<QLabel*>(QString::fromLatin1(name))->text();
  }

 private slots:
  void FormatCountGroupsThousands_data() {
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<qulonglong>("count");
    QTest::addColumn<QString>("text");
    // The C locale leaves the separator out unless told otherwise.
    QTest::newRow("C, zero") << QLocale::c() << qulonglong{0} << "0";
    QTest::newRow("C, three digits") << QLocale::c() << qulonglong{999} << "999";
    QTest::newRow("C, millions") << QLocale::c() << qulonglong{1234567} << "1,234,567";
    QTest::newRow("C, largest") << QLocale::c() << qulonglong{std::numeric_limits<uint64_t>::max()}
                                << "18,446,744,073,709,551,615";
    QTest::newRow("German") << QLocale(QLocale::German, QLocale::Germany) << qulonglong{1234567}
                            << "1.234.567";
  }

  void FormatCountGroupsThousands() {
    QFETCH(QLocale, locale);
    QFETCH(qulonglong, count);
    QFETCH(QString, text);
    QCOMPARE(TCaptureCounters::FormatCount(count, locale), text);
  }

  void FramesPerSecond_data() {
    constexpr uint64_t Max = std::numeric_limits<uint64_t>::max();
    QTest::addColumn<qulonglong>("before");
    QTest::addColumn<qulonglong>("after");
    QTest::addColumn<std::chrono::nanoseconds>("elapsed");
    QTest::addColumn<qulonglong>("rate");
    const auto row = [](const char* name, uint64_t before, uint64_t after,
                        std::chrono::nanoseconds elapsed, uint64_t rate) {
      QTest::newRow(name) << qulonglong{before} << qulonglong{after} << elapsed << qulonglong{rate};
    };
    row("a quarter second", 1000, 2000, 250ms, 4000);
    row("nothing new", 5000, 5000, 250ms, 0);
    row("rounded down", 0, 1, 3s, 0);
    row("rounded up", 0, 2, 3s, 1);
    row("count went down", 10, 5, 250ms, 0);
    row("no time passed", 0, 10, 0ns, 0);
    row("beyond what the rate can hold", 0, Max, 1ns, Max);
  }

  void FramesPerSecond() {
    QFETCH(qulonglong, before);
    QFETCH(qulonglong, after);
    QFETCH(std::chrono::nanoseconds, elapsed);
    QFETCH(qulonglong, rate);
    QCOMPARE(qulonglong{TCaptureCounters::FramesPerSecond(before, after, elapsed)}, rate);
  }

  void RefreshingStopsWhenCaptureEndsOnItsOwn() {
    QLocale::setDefault(QLocale::c());
    QMainWindow window;
    TCaptureCounts counts{7, 1000, 3, true};
    bool growing = false;  // each reading then finds 1,000 frames more
    TCaptureCounters counters(window.statusBar(), [&] {
      const TCaptureCounts now = counts;
      counts.Received += growing ? 1000 : 0;
      return now;
    });
    QCOMPARE(Text(window, "lblRows"), QStringLiteral("Rows: 7"));
    QCOMPARE(Text(window, "lblReceived"), QStringLiteral("Received: 1,000"));
    QCOMPARE(Text(window, "lblDropped"), QStringLiteral("Dropped: 3"));
    QCOMPARE(Text(window, "lblRate"), QStringLiteral("Rate: 0 frames/s"));

    counters.Start();
    growing = true;
    QTRY_VERIFY(Text(window, "lblRate") != QStringLiteral("Rate: 0 frames/s"));
    QVERIFY(Text(window, "lblReceived") != QStringLiteral("Received: 1,000"));

    growing = false;
    counts = {9, 5000, 5, false};
    QTRY_COMPARE(Text(window, "lblReceived"), QStringLiteral("Received: 5,000"));
    QCOMPARE(Text(window, "lblRate"), QStringLiteral("Rate: 0 frames/s"));
    counts = {10, 6000, 6, false};
    QTest::qWait(3 * TCaptureCounters::RefreshInterval.count());
    QCOMPARE(Text(window, "lblReceived"), QStringLiteral("Received: 5,000"));
    QCOMPARE(Text(window, "lblRows"), QStringLiteral("Rows: 9"));
  }

  // Each refresh adds the received and dropped rates it saw to the graph;
  // the graph keeps its minute after the capture and starts afresh with
  // the next one.
  void GraphTakesEachRefreshsRates() {
    QMainWindow window;
    TCaptureCounts counts{0, 0, 0, true};
    TCaptureCounters counters(window.statusBar(), [&] {
      const TCaptureCounts now = counts;
      counts.Received += 1000;
      counts.Dropped += 100;
      return now;
    });
    auto* graph = window.findChild<TRateGraph*>();
    QVERIFY(graph != nullptr);
    QCOMPARE(graph->History().Capacity(), size_t{240});
    counters.Start();
    QTRY_VERIFY(graph->History().Samples().size() >= 2);
    for (const TRateSample& sample : graph->History().Samples()) {
      QVERIFY(sample.Received > 0);
      // A tenth of the frames dropped, give or take the timer's rounding.
      QVERIFY(sample.Dropped > 0 && sample.Dropped < sample.Received);
    }
    counters.Stop();
    const size_t kept = graph->History().Samples().size();
    QTest::qWait(2 * TCaptureCounters::RefreshInterval.count());
    QCOMPARE(graph->History().Samples().size(), kept);
    counters.Start();
    QVERIFY(graph->History().Samples().empty());
    counters.Stop();
  }
};

QTEST_MAIN(TCaptureCountersTest)
#include "CaptureCounters_test.moc"
