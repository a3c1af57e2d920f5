// The rows of ListView1: one per captured frame, kept as the frame's 14
// Ethernet header bytes, shown as source, destination and protocol texts.
//
// Appending is cheap and does not tell the view at once: rows added since
// the last announcement are announced together by a timer (BatchInterval),
// so a view stays responsive while frames arrive as fast as they can and
// the list grows to millions of rows. rowCount() counts announced rows only.
//
// Thread rules: a QObject of the UI thread; every call comes from there.
#pragma once

#include <QAbstractTableModel>
#include <QTimer>

#include <chrono>
#include <cstdint>

#include "app/FrameColumns.h"
#include "app/FrameRowStore.h"

namespace gander {

class TFrameListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // The shared columns (app/FrameColumns.h), under the model's name.
  enum TColumn {
    ColumnSource = gander::ColumnSource,
    ColumnDestination = gander::ColumnDestination,
    ColumnProtocol = gander::ColumnProtocol,
    ColumnCount = gander::ColumnCount
  };
  static constexpr std::chrono::milliseconds BatchInterval{50};

  explicit TFrameListModel(QObject* parent = nullptr);

  // Keeps a row for the frame whose header starts at header (14 bytes); the
  // view hears of it with the next batch.
  void Append(const uint8_t* header);
  // Removes every row, announced or not, at once.
  void Clear();
  // Announces the rows appended since the last announcement now.
  void Flush();

  // Rows kept, announced or not.
  size_t StoredRows() const { return FRows.Size(); }
  const TFrameHeaderBytes& Row(size_t row) const { return FRows[row]; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  // The texts of one column for a header, as the list shows them.
  static QString ColumnText(const TFrameHeaderBytes& row, int column);

 private:
  TFrameRowStore FRows;
  size_t FAnnounced = 0;
  QTimer FBatchTimer;
};

}  // namespace gander
