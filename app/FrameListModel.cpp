#include "app/FrameListModel.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <span>

#include "app/FrameColumns.h"

namespace gander {

TFrameListModel::TFrameListModel(QObject* parent) : QAbstractTableModel(parent) {
  FBatchTimer.setSingleShot(true);
  FBatchTimer.setInterval(BatchInterval);
  connect(&FBatchTimer, &QTimer::timeout, this, &TFrameListModel::Flush);
}

void TFrameListModel::Append(const uint8_t* header) {
  TFrameHeaderBytes row;
  std::memcpy(row.data(), header, row.size());
  FRows.Append(row);
  if (!FBatchTimer.isActive()) {
    FBatchTimer.start();
  }
}

void TFrameListModel::Clear() {
  FBatchTimer.stop();
  beginResetModel();
  FRows.Clear();
  FAnnounced = 0;
  endResetModel();
}

void TFrameListModel::Flush() {
  FBatchTimer.stop();
  // A view counts rows in int; rows beyond that stay stored but unshown.
  const size_t shown = std::min(FRows.Size(), static_cast<size_t>(INT_MAX));
  if (shown <= FAnnounced) {
    return;
  }
  // The last row is inclusive.
  beginInsertRows(QModelIndex(), static_cast<int>(FAnnounced), static_cast<int>(shown - 1));
  FAnnounced = shown;
  endInsertRows();
}

int TFrameListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(FAnnounced);
}

int TFrameListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QString TFrameListModel::ColumnText(const TFrameHeaderBytes& row, int column) {
  std::array<char, FrameColumnTextLength> buffer;
  const std::string_view text = FrameColumnText(row, column, buffer);
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QVariant TFrameListModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.parent().isValid() || index.row() < 0 ||
      static_cast<size_t>(index.row()) >= FAnnounced) {
    return {};
  }
  return ColumnText(FRows[static_cast<size_t>(index.row())], index.column());
}

QVariant TFrameListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
    return {};
  }
  if (section < 0 || section >= ColumnCount) {
    return {};
  }
  const std::string_view title = FrameColumnTitles[section];
  return QString::fromLatin1(title.data(), static_cast<qsizetype>(title.size()));
}

}  // namespace gander
