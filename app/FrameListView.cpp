#include "app/FrameListView.h"

#include <QClipboard>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include <algorithm>
#include <cstring>
#include <memory>

#include "component/FrameText.h"

namespace gander {

namespace {

// A text as wide as the widest cell, to ask the style for a row's height.
const char SampleText[] = "0A1B2C-3D4E5F";

}  // namespace

TFrameListView::TFrameListView(QWidget* parent)
    : QAbstractScrollArea(parent), FHeader(Qt::Horizontal, this) {
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  // As a tree view sets up its header.
  FHeader.setSectionsMovable(true);
  FHeader.setStretchLastSection(true);
  FHeader.setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  connect(&FHeader, &QHeaderView::sectionResized, this, [this] { UpdateGeometries(); });
  connect(&FHeader, &QHeaderView::sectionMoved, viewport(), qOverload<>(&QWidget::update));
  connect(&FHeader, &QHeaderView::sectionCountChanged, this, [this] { UpdateGeometries(); });
  connect(&FHeader, &QHeaderView::geometriesChanged, this, [this] { UpdateGeometries(); });
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this](int value) { FFollow = value >= verticalScrollBar()->maximum(); });
  UpdateRowHeight();
  UpdateGeometries();
}

TFrameListView::~TFrameListView() = default;

void TFrameListView::SetModel(TFrameListModel* model) {
  if (FModel != nullptr) {
    disconnect(FModel, nullptr, this, nullptr);
  }
  FModel = model;
  FHeader.setModel(model);
  if (model != nullptr) {
    // A batch of new rows costs the view a few numbers; the model removes
    // rows only by a reset.
    connect(model, &QAbstractItemModel::rowsInserted, this, &TFrameListView::RowsChanged);
    connect(model, &QAbstractItemModel::modelReset, this, &TFrameListView::ModelReset);
  }
  ModelReset();
}

int TFrameListView::RowCount() const {
  return FModel != nullptr ? FModel->rowCount() : 0;
}

int TFrameListView::PageRows() const {
  return std::max(1, viewport()->height() / FRowHeight);
}

int TFrameListView::RowAt(int y) const {
  if (y < 0) {
    return -1;
  }
  const long long row = static_cast<long long>(verticalScrollBar()->value()) + y / FRowHeight;
  return row < FRows ? static_cast<int>(row) : -1;
}

void TFrameListView::RowsChanged() {
  const int before = FRows;
  FRows = RowCount();
  const int first = verticalScrollBar()->value();
  UpdateScrollRange();
  // Following, the scroll repaints; otherwise only new rows that are on
  // screen need paint.
  if (before <= first + PageRows()) {
    viewport()->update();
  }
}

void TFrameListView::ModelReset() {
  FRows = RowCount();
  FSelection.Clear();
  FAnchorBase.Clear();
  FAnchor = -1;
  FCurrent = -1;
  FDragging = false;
  FFollow = true;
  UpdateScrollRange();
  verticalScrollBar()->setValue(0);
  viewport()->update();
}

void TFrameListView::UpdateRowHeight() {
  QStyleOptionViewItem option = ItemOption();
  option.text = QString::fromLatin1(SampleText);
  // What a styled item delegate asks for a text cell.
  const QSize size = style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this);
  FRowHeight = std::max(1, size.height());
}

void TFrameListView::UpdateGeometries() {
  const int headerHeight = FHeader.isHidden() ? 0 : FHeader.sizeHint().height();
  setViewportMargins(0, headerHeight, 0, 0);
  const QRect area = viewport()->geometry();
  FHeader.setGeometry(area.left(), area.top() - headerHeight, area.width(), headerHeight);
  QScrollBar* horizontal = horizontalScrollBar();
  horizontal->setRange(0, std::max(0, FHeader.length() - area.width()));
  horizontal->setPageStep(area.width());
  horizontal->setSingleStep(std::max(1, FRowHeight));
  UpdateScrollRange();
  viewport()->update();
}

void TFrameListView::UpdateScrollRange() {
  // In rows: the value is the first row on screen.
  QScrollBar* vertical = verticalScrollBar();
  const int page = PageRows();
  vertical->setSingleStep(1);
  vertical->setPageStep(page);
  const bool follow = FFollow;
  vertical->setRange(0, std::max(0, FRows - page));
  if (follow) {
    vertical->setValue(vertical->maximum());
  }
  FFollow = vertical->value() >= vertical->maximum();
}

void TFrameListView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateGeometries();
}

void TFrameListView::scrollContentsBy(int, int) {
  FHeader.setOffset(horizontalScrollBar()->value());
  viewport()->update();
}

void TFrameListView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    UpdateRowHeight();
    UpdateGeometries();
  }
  QAbstractScrollArea::changeEvent(event);
}

QStyleOptionViewItem TFrameListView::ItemOption() const {
  QStyleOptionViewItem option;
  option.initFrom(this);
  // The focus shows as one rect around the current row.
  option.state &= ~QStyle::State_HasFocus;
  option.widget = this;
  option.font = font();
  option.fontMetrics = fontMetrics();
  option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
  option.textElideMode = Qt::ElideRight;
  option.features = QStyleOptionViewItem::HasDisplay;
  option.showDecorationSelected =
      style()->styleHint(QStyle::SH_ItemView_ShowDecorationSelected, nullptr, this) != 0;
  return option;
}

QList<TFrameListView::TCell> TFrameListView::CellsToPaint(const QRect& region) const {
  QList<TCell> cells;
  if (FModel == nullptr || FRows == 0 || region.isEmpty()) {
    return cells;
  }
  const int first = verticalScrollBar()->value();
  const int top = std::max(0, region.top()) / FRowHeight;
  const int bottom = std::max(0, region.bottom()) / FRowHeight;
  const int lastRow = static_cast<int>(
      std::min(static_cast<long long>(FRows) - 1, static_cast<long long>(first) + bottom));
  for (int row = first + top; row <= lastRow; ++row) {
    const int y = (row - first) * FRowHeight;
    const TFrameHeaderBytes& bytes = FModel->Row(static_cast<size_t>(row));
    for (int visual = 0; visual < FHeader.count(); ++visual) {
      const int column = FHeader.logicalIndex(visual);
      const int width = FHeader.sectionSize(column);
      const int x = FHeader.sectionViewportPosition(column);
      if (FHeader.isSectionHidden(column) || width <= 0 || x > region.right() ||
          x + width <= region.left()) {
        continue;
      }
      cells.append({row, column, QRect(x, y, width, FRowHeight),
                    TFrameListModel::ColumnText(bytes, column)});
    }
  }
  return cells;
}

void TFrameListView::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  const QStyleOptionViewItem base = ItemOption();
  const int lastVisual = FHeader.count() - 1;
  for (const TCell& cell : CellsToPaint(event->rect())) {
    QStyleOptionViewItem option = base;
    option.rect = cell.Rect;
    option.text = cell.Text;
    const int visual = FHeader.visualIndex(cell.Column);
    option.viewItemPosition = visual == 0            ? QStyleOptionViewItem::Beginning
                              : visual == lastVisual ? QStyleOptionViewItem::End
                                                     : QStyleOptionViewItem::Middle;
    if (FSelection.Contains(cell.Row)) {
      option.state |= QStyle::State_Selected;
    }
    style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &option, &painter, this);
    style()->drawControl(QStyle::CE_ItemViewItem, &option, &painter, this);
  }
  PaintFocus(painter);
}

void TFrameListView::PaintFocus(QPainter& painter) const {
  const int first = verticalScrollBar()->value();
  if (!hasFocus() || FCurrent < first || FCurrent >= first + PageRows() + 1) {
    return;
  }
  // Around the whole row, as a tree view that shows focus on all columns.
  QStyleOptionFocusRect option;
  option.initFrom(this);
  option.state |= QStyle::State_KeyboardFocusChange;
  const QPalette::ColorGroup group =
      (option.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
  option.backgroundColor = palette().color(
      group, FSelection.Contains(FCurrent) ? QPalette::Highlight : QPalette::Window);
  option.rect =
      QRect(-FHeader.offset(), (FCurrent - first) * FRowHeight, FHeader.length(), FRowHeight);
  style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

void TFrameListView::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  viewport()->update();
}

void TFrameListView::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  viewport()->update();
}

void TFrameListView::ScrollTo(int row) {
  QScrollBar* vertical = verticalScrollBar();
  const int first = vertical->value();
  const int page = PageRows();
  if (row < first) {
    vertical->setValue(row);
  } else if (row >= first + page) {
    vertical->setValue(row - page + 1);
  }
}

void TFrameListView::ExtendTo(int row) {
  FSelection = FAnchorBase;
  FSelection.Select(std::min(FAnchor, row), std::max(FAnchor, row));
}

void TFrameListView::MoveCurrent(int row, Qt::KeyboardModifiers modifiers) {
  FCurrent = row;
  if ((modifiers & Qt::ShiftModifier) && FAnchor >= 0) {
    ExtendTo(row);
  } else if (!(modifiers & Qt::ControlModifier)) {
    FSelection.Clear();
    FSelection.Select(row, row);
    FAnchorBase.Clear();
    FAnchor = row;
  }
  ScrollTo(row);
  viewport()->update();
}

void TFrameListView::SelectAll() {
  if (FRows == 0) {
    return;
  }
  FSelection.Clear();
  FSelection.Select(0, FRows - 1);
  viewport()->update();
}

QByteArray TFrameListView::SelectedText() const {
  QByteArray text;
  if (FModel == nullptr) {
    return text;
  }
  text.resize(static_cast<qsizetype>(FSelection.RowCount() * FrameLineLength));
  char* out = text.data();
  TFrameLine line;
  for (const TRowRange& range : FSelection.Ranges()) {
    for (int row = range.First; row <= range.Last; ++row) {
      ETHERNET_HDR header;
      std::memcpy(&header, FModel->Row(static_cast<size_t>(row)).data(), sizeof header);
      FormatFrameLine(header, line);
      std::memcpy(out, line.data(), line.size());
      out += line.size();
      if (row == range.Last) {
        break;  // INT_MAX has no row after it
      }
    }
  }
  return text;
}

void TFrameListView::CopySelection() const {
  if (FSelection.Empty() || FModel == nullptr) {
    return;
  }
  // The bytes as they are: no 16-bit copy of a text that may be large.
  auto data = std::make_unique<QMimeData>();
  data->setData(QStringLiteral("text/plain"), SelectedText());
  QGuiApplication::clipboard()->setMimeData(data.release());
}

void TFrameListView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::SelectAll)) {
    SelectAll();
    return;
  }
  if (event->matches(QKeySequence::Copy)) {
    CopySelection();
    return;
  }
  const Qt::KeyboardModifiers modifiers = event->modifiers();
  // With no current row, a step goes to the first row, as in Qt's views.
  const auto step = [this](long long rows) { return FCurrent < 0 ? 0 : FCurrent + rows; };
  long long target = 0;
  switch (event->key()) {
    case Qt::Key_Up:
      target = step(-1);
      break;
    case Qt::Key_Down:
      target = step(1);
      break;
    case Qt::Key_PageUp:
      target = step(-PageRows());
      break;
    case Qt::Key_PageDown:
      target = step(PageRows());
      break;
    case Qt::Key_Home:
      target = 0;
      break;
    case Qt::Key_End:
      target = FRows - 1;
      break;
    case Qt::Key_Space:
      if (modifiers & Qt::ControlModifier && FCurrent >= 0) {
        FSelection.Toggle(FCurrent);
        FAnchorBase = FSelection;
        FAnchor = FCurrent;
        viewport()->update();
        return;
      }
      event->ignore();
      return;
    default:
      event->ignore();
      return;
  }
  if (FRows > 0) {
    MoveCurrent(static_cast<int>(std::clamp<long long>(target, 0, FRows - 1)), modifiers);
  }
}

void TFrameListView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QAbstractScrollArea::mousePressEvent(event);
    return;
  }
  const int row = RowAt(event->position().toPoint().y());
  const Qt::KeyboardModifiers modifiers = event->modifiers();
  FDragging = row >= 0;
  if (row < 0) {
    // Below the last row: as in Qt's views, a plain click selects nothing.
    if (!(modifiers & (Qt::ShiftModifier | Qt::ControlModifier))) {
      FSelection.Clear();
      viewport()->update();
    }
    return;
  }
  if ((modifiers & Qt::ControlModifier) && !(modifiers & Qt::ShiftModifier)) {
    FSelection.Toggle(row);
    FAnchorBase = FSelection;
    FAnchor = row;
    FCurrent = row;
    viewport()->update();
    return;
  }
  MoveCurrent(row, modifiers);
}

void TFrameListView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    FDragging = false;
    return;
  }
  QAbstractScrollArea::mouseReleaseEvent(event);
}

void TFrameListView::mouseMoveEvent(QMouseEvent* event) {
  if (!FDragging || !(event->buttons() & Qt::LeftButton) || FAnchor < 0) {
    QAbstractScrollArea::mouseMoveEvent(event);
    return;
  }
  const int y = std::clamp(event->position().toPoint().y(), 0, viewport()->height() - 1);
  const int row = RowAt(y);
  const int target = row >= 0 ? row : FRows - 1;
  FCurrent = target;
  ExtendTo(target);
  ScrollTo(target);
  viewport()->update();
}

}  // namespace gander
