// The list model alone: rows are announced in batches with the right
// inclusive range, Clear empties at once even with rows pending, and the
// column texts come from the right header bytes.
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include <array>
#include <cstdint>

#include "app/FrameListModel.h"

using namespace gander;

namespace {

// A header whose destination and source carry the sequence number.
TFrameHeaderBytes Header(uint8_t sequence, uint8_t typeHigh = 0x08, uint8_t typeLow = 0x00) {
  return {0x0A, 0x1B, 0x2C, 0x3D, 0x4E,     sequence, 0x02,
          0x00, 0x00, 0x00, 0x00, sequence, typeHigh, typeLow};
}

void AppendRows(TFrameListModel& model, uint8_t first, int count) {
  for (int i = 0; i < count; ++i) {
    const TFrameHeaderBytes header = Header(static_cast<uint8_t>(first + i));
    model.Append(header.data());
  }
}

// Reaches indexes a view could hold although the model no longer offers them.
class TProbedModel : public TFrameListModel {
 public:
  using TFrameListModel::createIndex;
};

}  // namespace

class TFrameListModelTest : public QObject {
  Q_OBJECT

 private slots:
  void AppendedRowsAreAnnouncedTogetherLater() {
    TFrameListModel model;
    // Checks every announcement against what the model then reports.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    AppendRows(model, 0, 3);
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.StoredRows(), size_t{3});

    QVERIFY(inserted.wait(5000));
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(inserted[0][1].toInt(), 0);
    QCOMPARE(inserted[0][2].toInt(), 2);  // inclusive
    QCOMPARE(model.rowCount(), 3);

    AppendRows(model, 3, 2);
    QVERIFY(inserted.wait(5000));
    QCOMPARE(inserted.count(), 2);
    QCOMPARE(inserted[1][1].toInt(), 3);
    QCOMPARE(inserted[1][2].toInt(), 4);
    QCOMPARE(model.rowCount(), 5);
    QCOMPARE(model.index(4, TFrameListModel::ColumnSource).data().toString(),
             QStringLiteral("020000-000004"));
  }

  void FlushWithNothingNewAnnouncesNothing() {
    TFrameListModel model;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    model.Flush();
    AppendRows(model, 0, 1);
    model.Flush();
    model.Flush();
    QCOMPARE(inserted.count(), 1);
  }

  void ClearEmptiesAtOnceAlsoWithRowsPending() {
    TFrameListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    AppendRows(model, 0, 4);
    model.Flush();
    AppendRows(model, 4, 3);  // pending
    model.Clear();
    QCOMPARE(reset.count(), 1);
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.StoredRows(), size_t{0});

    // The pending batch is gone with the rows: nothing is announced for it.
    QTest::qWait(3 * TFrameListModel::BatchInterval.count());
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(model.rowCount(), 0);

    // Rows after a clear start again at row 0.
    AppendRows(model, 9, 2);
    QVERIFY(inserted.wait(5000));
    QCOMPARE(inserted.last()[1].toInt(), 0);
    QCOMPARE(inserted.last()[2].toInt(), 1);
    QCOMPARE(model.index(0, TFrameListModel::ColumnDestination).data().toString(),
             QStringLiteral("0A1B2C-3D4E09"));
  }

  void ColumnTexts_data() {
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("protocol");
    QTest::newRow("IPv4") << QByteArray::fromHex("ffffffffffff0a1b2c3d4e5f0800") << "0A1B2C-3D4E5F"
                          << "FFFFFF-FFFFFF"
                          << "0800";
    QTest::newRow("IPv6") << QByteArray::fromHex(
                                 "333300000001020000000001"
                                 "86dd")
                          << "020000-000001"
                          << "333300-000001"
                          << "86DD";
    QTest::newRow("zero type") << QByteArray::fromHex("0000000000000000000000000000")
                               << "000000-000000"
                               << "000000-000000"
                               << "0000";
    QTest::newRow("all ones") << QByteArray::fromHex("0102030405060708090a0b0cffff")
                              << "070809-0A0B0C"
                              << "010203-040506"
                              << "FFFF";
  }

  void ColumnTexts() {
    QFETCH(QByteArray, header);
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(QString, protocol);
    QCOMPARE(header.size(), 14);
    TFrameListModel model;
    model.Append(reinterpret_cast<const uint8_t*>(header.constData()));
    model.Flush();
    QCOMPARE(model.index(0, TFrameListModel::ColumnSource).data().toString(), source);
    QCOMPARE(model.index(0, TFrameListModel::ColumnDestination).data().toString(), destination);
    QCOMPARE(model.index(0, TFrameListModel::ColumnProtocol).data().toString(), protocol);
  }

  void HeadersAndOutOfRangeIndexes() {
    TProbedModel model;
    QCOMPARE(model.columnCount(), 3);
    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Source"));
    QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Destination"));
    QCOMPARE(model.headerData(2, Qt::Horizontal).toString(), QStringLiteral("Protocol"));
    QVERIFY(!model.headerData(3, Qt::Horizontal).isValid());
    AppendRows(model, 0, 1);
    // Stored but not yet announced: a view must not see it.
    QVERIFY(!model.data(model.createIndex(0, 0)).isValid());
    model.Flush();
    QVERIFY(model.index(0, 0).data().isValid());
    QVERIFY(!model.index(1, 0).isValid());
    QVERIFY(!model.data(model.createIndex(0, 0), Qt::EditRole).isValid());
    // A table has no children.
    QCOMPARE(model.rowCount(model.index(0, 0)), 0);
  }
};

QTEST_GUILESS_MAIN(TFrameListModelTest)
#include "FrameListModel_test.moc"
