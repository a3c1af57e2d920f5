// The rate graph: what it keeps, how tall a rate is drawn, and what the
// painted picture shows, judged from its pixels.
#include <QImage>
#include <QTest>

#include <cstdint>
#include <vector>

#include "app/RateGraph.h"

using namespace gander;

namespace {

// Pixels of colour in column x of image.
int PixelsOf(const QImage& image, int x, QRgb colour) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    count += (image.pixel(x, y) & 0xFFFFFF) == colour ? 1 : 0;
  }
  return count;
}

}  // namespace

class TRateGraphTest : public QObject {
  Q_OBJECT

 private slots:
  void HistoryKeepsTheNewest() {
    TRateHistory history(3);
    QCOMPARE(history.Peak(), uint64_t{0});
    for (uint64_t rate : {50u, 10u, 20u, 30u, 5u}) {
      history.Add({rate, rate / 5});
    }
    std::vector<uint64_t> kept;
    for (const TRateSample& sample : history.Samples()) {
      kept.push_back(sample.Received);
    }
    QCOMPARE(kept, (std::vector<uint64_t>{20, 30, 5}));
    // The 50 that went no longer sets the scale.
    QCOMPARE(history.Peak(), uint64_t{30});
    history.Clear();
    QVERIFY(history.Samples().empty());
  }

  void BarHeight_data() {
    QTest::addColumn<qulonglong>("rate");
    QTest::addColumn<qulonglong>("peak");
    QTest::addColumn<int>("height");
    QTest::newRow("nothing") << qulonglong{0} << qulonglong{1000} << 0;
    QTest::newRow("the peak fills it") << qulonglong{1000} << qulonglong{1000} << 14;
    QTest::newRow("half") << qulonglong{500} << qulonglong{1000} << 7;
    QTest::newRow("a trickle still shows") << qulonglong{1} << qulonglong{10000000} << 1;
    QTest::newRow("above the peak stays inside") << qulonglong{5000} << qulonglong{1000} << 14;
    QTest::newRow("largest rates") << qulonglong{UINT64_MAX} << qulonglong{UINT64_MAX} << 14;
  }

  void BarHeight() {
    QFETCH(qulonglong, rate);
    QFETCH(qulonglong, peak);
    QFETCH(int, height);
    QCOMPARE(TRateGraph::BarHeight(rate, peak, 14), height);
  }

  // Two refreshes a column, their highest rates: a short burst keeps its
  // height. A pair stays a pair as samples come, so columns only move left.
  void ColumnsTakeTheHighestRates() {
    TRateGraph graph(5);
    graph.Add({100, 0});
    graph.Add({900, 5});
    graph.Add({300, 1});
    QCOMPARE(graph.Column(0).Received, uint64_t{300});
    QCOMPARE(graph.Column(0).Dropped, uint64_t{1});
    QCOMPARE(graph.Column(1).Received, uint64_t{900});
    QCOMPARE(graph.Column(1).Dropped, uint64_t{5});
    QCOMPARE(graph.Column(2).Received, uint64_t{0});
    graph.Add({200, 0});
    QCOMPARE(graph.Column(0).Received, uint64_t{300});
    QCOMPARE(graph.Column(1).Received, uint64_t{900});
    // Past the capacity the oldest goes: 100 of the first pair, then 900.
    graph.Add({50, 0});
    graph.Add({60, 0});
    QCOMPARE(graph.Column(2).Received, uint64_t{900});
    graph.Add({70, 0});
    QCOMPARE(graph.Column(2).Received, uint64_t{300});
    QCOMPARE(graph.Column(3).Received, uint64_t{0});
    QCOMPARE(graph.Column(-1).Received, uint64_t{0});
  }

  // The picture: a burst full height at the right edge, the drops in red
  // where they were, quiet time empty.
  void PaintsBurstsAndDrops() {
    TRateGraph graph(240);
    QCOMPARE(graph.sizeHint(), QSize(122, 16));
    graph.resize(graph.sizeHint());
    for (int i = 0; i < 20; ++i) {
      graph.Add({0, 0});  // quiet
    }
    graph.Add({2000, 1000});  // a burst that overran the buffer
    graph.Add({2000, 1000});
    graph.Add({4000, 0});  // the newest column: the peak, no drops
    graph.Add({4000, 0});
    const QImage image = graph.grab().toImage();
    const int inner = image.height() - 2;
    const int newest = image.width() - 2;
    QCOMPARE(PixelsOf(image, newest, TRateGraph::ReceivedColour), inner);
    QCOMPARE(PixelsOf(image, newest, TRateGraph::DroppedColour), 0);
    // The drop bar is drawn over its column's received one.
    const int dropped = TRateGraph::BarHeight(1000, 4000, inner);
    QCOMPARE(dropped, 4);  // 3.5 rounded
    QCOMPARE(PixelsOf(image, newest - 1, TRateGraph::DroppedColour), dropped);
    QCOMPARE(PixelsOf(image, newest - 1, TRateGraph::ReceivedColour), inner / 2 - dropped);
    for (int x = 1; x < newest - 1; ++x) {
      QCOMPARE(PixelsOf(image, x, TRateGraph::ReceivedColour), 0);
      QCOMPARE(PixelsOf(image, x, TRateGraph::DroppedColour), 0);
    }
    QVERIFY(graph.toolTip().contains(QStringLiteral("peak 4,000 frames/s")));
  }

  // Squeezed, it shows the newest columns.
  void NarrowShowsTheNewest() {
    TRateGraph graph(240);
    graph.resize(graph.minimumSizeHint());
    QCOMPARE(graph.width(), 32);
    graph.Add({10, 10});
    for (int i = 0; i < 100; ++i) {
      graph.Add({10, 0});
    }
    const QImage image = graph.grab().toImage();
    for (int x = 1; x < image.width() - 1; ++x) {
      QCOMPARE(PixelsOf(image, x, TRateGraph::ReceivedColour), image.height() - 2);
      QCOMPARE(PixelsOf(image, x, TRateGraph::DroppedColour), 0);
    }
  }
};

QTEST_MAIN(TRateGraphTest)
#include "RateGraph_test.moc"
